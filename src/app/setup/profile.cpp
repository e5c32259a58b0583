/*
 * Turns an enrollment file into a checked Preview. LoadEnrollmentFile refuses by file kind and
 * size, reads at most one byte past the limit, then DecodeProfile extracts the ten keys and
 * CheckProfile applies the field checks in order, using IsPlainHttpsOrigin for the address and a
 * grapheme count for the token. Unreadable or undecodable input yields kUnreadableSentence; a
 * failed check yields Describe of its SetupError.
 */
#include "app/setup/profile.h"

#include <QFile>
#include <QFileInfo>
#include <QTextBoundaryFinder>
#include <QUrl>

#include "app/shell/agentstatus.h"
#include "base/json.h"

namespace tavrin::app::setup {

namespace {

// Returns false for a missing key, a null value or a value Decode rejects; in DecodeProfile's &&
// chain the first false skips the remaining keys.
template <class T>
bool take(const json::Json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  return static_cast<bool>(json::Decode(*it, out));
}

// The length as a person counts it: user-perceived characters.
qsizetype graphemeCount(const std::string& s) {
  QString text = QString::fromStdString(s);
  QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, text);
  // Counts the boundaries after the start; "e" plus a combining accent is two code points but
  // counts as 1.
  qsizetype n = 0;
  while (f.toNextBoundary() != -1) ++n;
  return n;
}

}  // namespace

// kInvalid breaks out to the general sentence after the switch.
const char* Describe(SetupError e) {
  switch (e) {
    case SetupError::kExpired:
      return "This file has expired. Download a new enrollment file from Tavrin.";
    case SetupError::kInvalid:
      break;
  }
  return "Choose a macOS enrollment JSON downloaded from Tavrin.";
}

tl::expected<Profile, std::string> DecodeProfile(std::string_view bytes) {
  auto parsed = json::Parse(bytes);
  if (!parsed) return tl::unexpected(parsed.error().Message());
  const json::Json& j = *parsed;
  if (!j.is_object()) return tl::unexpected(std::string("not a JSON object"));
  Profile p;
  bool ok = take(j, "format", p.format) && take(j, "version", p.version) &&
            take(j, "base_url", p.baseURL) && take(j, "workspace", p.workspace) &&
            take(j, "device_name", p.deviceName) && take(j, "device_id", p.deviceID) &&
            take(j, "platform", p.platform) && take(j, "role", p.role) &&
            take(j, "enrollment_token", p.enrollmentToken) && take(j, "expires_at", p.expiresAt);
  if (!ok) return tl::unexpected(std::string("a key is missing or of the wrong type"));
  return p;
}

bool IsPlainHttpsOrigin(const std::string& baseURL) {
  QString text = QString::fromStdString(baseURL);
  QUrl url(text, QUrl::StrictMode);
  if (!url.isValid()) return false;
  // QUrl folds the scheme to lower case; the written form must already be.
  if (!text.startsWith(QLatin1String("https:")) || url.scheme() != QLatin1String("https")) {
    return false;
  }
  if (url.host().isEmpty()) return false;
  // An "@" in the authority means a user part, even an empty one.
  QString rest = text.mid(6);
  if (rest.startsWith(QLatin1String("//"))) {
    QString authority = rest.mid(2);
    qsizetype end = authority.size();
    for (QChar c : {QChar('/'), QChar('?'), QChar('#')}) {
      qsizetype i = authority.indexOf(c);
      if (i >= 0 && i < end) end = i;
    }
    if (authority.left(end).contains(QLatin1Char('@'))) return false;
  }
  if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()) return false;
  QString path = url.path(QUrl::FullyEncoded);
  return path.isEmpty() || path == QLatin1String("/");
}

tl::expected<void, SetupError> CheckProfile(const Profile& p, const QDateTime& now) {
  auto invalid = tl::unexpected(SetupError::kInvalid);
  // The checks run in this order and stop at the first failure, so an expired file with any other
  // fault gets the kInvalid sentence.
  if (p.format != "co.velmaro.agent-enrollment") return invalid;
  if (p.version != 1) return invalid;
  if (p.role != "helper") return invalid;
  if (p.platform != "macos") return invalid;
  if (p.deviceID < 1) return invalid;
  if (!IsPlainHttpsOrigin(p.baseURL)) return invalid;
  // At least 32 user-perceived characters; 40 't' characters pass.
  if (graphemeCount(p.enrollmentToken) < 32) return invalid;
  auto expires = shell::Timestamp(p.expiresAt);
  if (!expires) return invalid;
  // An expiry equal to now counts as expired.
  if (!(*expires > now)) return tl::unexpected(SetupError::kExpired);
  return {};
}

tl::expected<Preview, QString> LoadEnrollmentFile(const QString& path, const QDateTime& now) {
  auto refuse = [](const char* sentence) { return tl::unexpected(QString::fromUtf8(sentence)); };
  QFileInfo info(path);
  // A symbolic link is refused even when it points to a valid file; a size of 65,537 or more is
  // refused before reading.
  if (info.isSymLink() || !info.isFile() || info.size() > kMaxEnrollmentFileSize) {
    return refuse(Describe(SetupError::kInvalid));
  }
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return refuse(kUnreadableSentence);
  // The file may have grown since its size was asked; never read past the limit.
  QByteArray bytes = f.read(kMaxEnrollmentFileSize + 1);
  if (bytes.size() > kMaxEnrollmentFileSize) return refuse(Describe(SetupError::kInvalid));
  // A read error is checked after the size, so an oversized file gets the invalid sentence even if
  // reading also failed.
  if (f.error() != QFileDevice::NoError) return refuse(kUnreadableSentence);
  auto profile = DecodeProfile(std::string_view(bytes.constData(), size_t(bytes.size())));
  if (!profile) return refuse(kUnreadableSentence);
  auto checked = CheckProfile(*profile, now);
  if (!checked) return refuse(Describe(checked.error()));
  // The Preview keeps exactly the bytes that were decoded and checked, so the copy and digest made
  // from them match what was shown.
  return Preview{std::move(*profile), bytes};
}

}  // namespace tavrin::app::setup
