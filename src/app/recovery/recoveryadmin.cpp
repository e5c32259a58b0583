/*
 * Reads one JSON request from a file descriptor, decodes and checks it, then creates a local
 * administrator through a LocalDirectory, answering only with exit status 0 or 1. The bytes pass
 * through ReadLimited, DecodeInput and ValidInput before the directory is opened. Each failure
 * returns 1 at once, so no later step runs. The directory steps confirm the name and UID are free,
 * create the record, set the password, add the user to the admin group, synchronize, verify the
 * password and membership, and create the home folder last. RunCreateRecoveryAdmin passes the real
 * effective user, standard input and the system directory into this.
 */
#include "app/recovery/recoveryadmin.h"

#include <unistd.h>

#include <cerrno>

#include <QString>
#include <QTextBoundaryFinder>
#include <QUuid>
#include <re2/re2.h>

#include "app/modes.h"
#include "base/json.h"

namespace tavrin::app::recovery {

namespace {

constexpr const char* kAdminGroup = "admin";

// Fails when the key is absent; otherwise json::Decode decides, so a wrong type or a null is its
// error.
Status requiredField(const json::Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return Fail(std::string("request: missing ") + key);
  return json::Decode(*it, out);
}

}  // namespace

Result<Input> DecodeInput(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  const json::Json& obj = *parsed;
  if (!obj.is_object()) return Fail("request: not an object");
  Input in;
  if (Status st = requiredField(obj, "username", in.username); !st) return Fail(st.error());
  if (Status st = requiredField(obj, "password", in.password); !st) return Fail(st.error());
  // The UID is looked up and decoded on its own into the int64 field rather than into a string
  // like the other two.
  auto uid = obj.find("uid");
  if (uid == obj.end()) return Fail("request: missing uid");
  if (Status st = json::Decode(*uid, in.uid); !st) return Fail(st.error());
  return in;
}

size_t GraphemeCount(std::string_view utf8) {
  // Decodes the bytes to UTF-16 so Qt's grapheme rules apply. For "e" plus a combining accent the
  // only boundary after the start is at 2, which gives 1.
  const QString s = QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s);
  size_t n = 0;
  // Every boundary after the start closes one cluster.
  while (finder.toNextBoundary() > 0) ++n;
  return n;
}

bool ValidInput(const Input& in) {
  // Compiled once on first use. The pattern carries its own anchors, so PartialMatch must cover
  // the whole name, and RE2's $ does not match before a trailing line feed.
  static const RE2 pattern(kNamePattern);
  if (!RE2::PartialMatch(in.username, pattern)) return false;
  const size_t chars = GraphemeCount(in.password);
  // Both bounds are inclusive: 12 and 128 clusters pass, 11 and 129 fail.
  if (chars < 12 || chars > 128) return false;
  return in.uid >= kFirstUID;
}

Result<std::string> ReadLimited(int fd, size_t limit) {
  std::string data;
  char buf[4096];
  for (;;) {
    // Reads in 4096-byte chunks; a read interrupted by a signal is retried instead of failing.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::System(errno, "read request"));
    }
    if (n == 0) return data;
    data.append(buf, size_t(n));
    // Checked after each chunk, so at most the limit plus one chunk is held. With limit 2047, 2047
    // bytes succeed and 2048 fail.
    if (data.size() > limit) return Fail("request too large");
  }
}

int CreateRecoveryAdmin(uid_t effectiveUser, int inputFd, platform::LocalDirectory& dir) {
  constexpr int kFailed = 1;
  // Refused before standard input is read, so a run without root touches neither the request nor
  // the directory.
  if (effectiveUser != 0) return kFailed;

  auto text = ReadLimited(inputFd, kMaxRequestBytes);
  if (!text) return kFailed;
  auto decoded = DecodeInput(*text);
  if (!decoded) return kFailed;
  const Input& in = *decoded;
  if (!ValidInput(in)) return kFailed;

  if (!dir.Open()) return kFailed;
  auto byName = dir.UserExistsByName(in.username);
  // An error from the lookup and an existing name both stop the run.
  if (!byName || *byName) return kFailed;
  auto byUID = dir.UserExistsByUID(in.uid);
  if (!byUID || *byUID) return kFailed;

  // A fresh random UUID for each account, written in upper case without braces.
  const std::string guid =
      QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
  const platform::Attributes attributes = {
      {platform::kAttrUniqueID, std::to_string(in.uid)},
      {platform::kAttrPrimaryGroupID, "20"},
      {platform::kAttrHome, "/Users/" + in.username},
      {platform::kAttrShell, "/bin/zsh"},
      {platform::kAttrFullName, kFullName},
      {platform::kAttrGUID, guid},
  };
  // From here on nothing is rolled back: the daemon re-checks the account
  // and stops the wipe on any failure.
  if (!dir.CreateUser(in.username, attributes)) return kFailed;
  if (!dir.SetPassword(in.username, in.password)) return kFailed;
  if (!dir.LookupGroup(kAdminGroup)) return kFailed;
  if (!dir.AddMember(kAdminGroup, in.username)) return kFailed;
  if (!dir.SynchronizeUser(in.username)) return kFailed;
  if (!dir.SynchronizeGroup(kAdminGroup)) return kFailed;
  // Verification comes after both synchronizations, and a false answer fails the same way as an
  // error.
  auto opens = dir.VerifyPassword(in.username, in.password);
  if (!opens || !*opens) return kFailed;
  auto member = dir.IsMember(kAdminGroup, in.username);
  if (!member || !*member) return kFailed;
  // Created last, so a home folder exists only when every step and check before it succeeded.
  if (!dir.CreateHomeFolder(in.username)) return kFailed;
  return 0;
}

}  // namespace tavrin::app::recovery

namespace tavrin::app {

int RunCreateRecoveryAdmin(int, char**) {
  auto directory = platform::SystemLocalDirectory();
  // The arguments are ignored; the directory object lives until the mode returns.
  return recovery::CreateRecoveryAdmin(::geteuid(), STDIN_FILENO, *directory);
}

}  // namespace tavrin::app
