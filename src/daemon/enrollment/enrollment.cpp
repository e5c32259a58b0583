/*
 * Validates and queues an enrollment file. Read opens the path, refuses anything that is not a
 * regular file, reads at most one byte past the size limit and passes the bytes to Parse. Parse
 * runs its checks in a fixed order and stops at the first failure with a sentence for the user;
 * ValidBaseURL is one of those checks. Queue calls Read and stores the bytes only when they parse
 * and their SHA-256 equals the digest the caller reviewed.
 */
#include "enrollment/enrollment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <curl/curl.h>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/json.h"
#include "command/verifier.h"
#include "statefile/statefile.h"

namespace tavrin::enrollment {
namespace {

// Tests compare these messages verbatim.
constexpr const char* kTooLarge = "Enrollment file is too large.";
constexpr const char* kNotEnrollment = "Choose the enrollment JSON downloaded from Tavrin.";
constexpr const char* kInvalidJSON = "The enrollment file contains invalid JSON.";
constexpr const char* kNotTavrin = "This is not a Tavrin Agent enrollment file.";
constexpr const char* kOtherOS = "This enrollment file is for a different operating system.";
constexpr const char* kNotHTTPS = "The workspace must use a secure HTTPS address.";
constexpr const char* kMissing = "The enrollment file is missing its device or token.";
constexpr const char* kExpired = "This enrollment file has expired. Download a new one from Tavrin.";
constexpr const char* kBadKey = "The enrollment signing key is invalid.";
constexpr const char* kCannotOpen = "The enrollment file could not be opened.";
constexpr const char* kNotRegular = "Choose a regular JSON file.";
constexpr const char* kChanged = "The file changed after it was selected. Choose it again.";

// Only the four JSON white-space characters.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Finds where the first JSON value in text ends, so that a broken first value
// and junk after a good one get their own messages. Returns npos when the
// first value never ends.
size_t firstValueEnd(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  if (i == text.size()) return std::string_view::npos;
  char c = text[i];
  // Counts both bracket kinds alike and skips string contents without checking that the brackets
  // match; json::Parse judges the cut-out value.
  if (c == '{' || c == '[') {
    int depth = 0;
    bool inString = false;
    for (; i < text.size(); ++i) {
      char ch = text[i];
      if (inString) {
        // Skips the escaped character so that \" does not end the string.
        if (ch == '\\') ++i;
        else if (ch == '"') inString = false;
        continue;
      }
      if (ch == '"') inString = true;
      else if (ch == '{' || ch == '[') ++depth;
      else if (ch == '}' || ch == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  if (c == '"') {
    for (++i; i < text.size(); ++i) {
      if (text[i] == '\\') ++i;
      else if (text[i] == '"') return i + 1;
    }
    return std::string_view::npos;
  }
  // A bare scalar runs to the next delimiter.
  while (i < text.size() && !isSpace(text[i]) && text[i] != '{' && text[i] != '[' &&
         text[i] != '"' && text[i] != ',' && text[i] != ']' && text[i] != '}') {
    ++i;
  }
  return i;
}

// Maps each JSON key to its Profile field. A value of the wrong type, such as a string version or
// an unreadable expires_at, fails the decode.
Status decodeProfile(const json::Json& j, Profile& p) {
  return json::Fields(j, "Profile")("format", p.Format)("version", p.Version)("base_url", p.BaseURL)(
             "workspace", p.Workspace)("device_name", p.DeviceName)("device_id", p.DeviceID)(
             "platform", p.Platform)("role", p.Role)("enrollment_token", p.Token)(
             "expires_at", p.ExpiresAt)("command_public_key", p.PublicKey)("key_id", p.KeyID)
      .status();
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Returns empty when the part is absent or unreadable, so callers treat absent and empty alike.
std::string urlPart(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

}  // namespace

bool ValidBaseURL(const std::string& text) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return false;
  // Non-supported schemes are allowed through the parser so the scheme rule
  // below decides; no guessing of a missing scheme.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return false;
  }
  std::string scheme = urlPart(u.get(), CURLUPART_SCHEME);
  for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme != "https") return false;
  if (urlPart(u.get(), CURLUPART_HOST).empty()) return false;
  if (!urlPart(u.get(), CURLUPART_USER).empty() || !urlPart(u.get(), CURLUPART_PASSWORD).empty()) {
    return false;
  }
  // libcurl drops an empty user part ("https://@host"), so look for it in the text.
  auto schemeEnd = text.find("://");
  if (schemeEnd != std::string::npos) {
    auto authorityEnd = text.find_first_of("/?#", schemeEnd + 3);
    if (text.substr(schemeEnd + 3, authorityEnd - (schemeEnd + 3)).find('@') != std::string::npos) {
      return false;
    }
  }
  // Searches the raw text, so even an empty query or fragment is refused.
  if (text.find('?') != std::string::npos || text.find('#') != std::string::npos) return false;
  std::string path = urlPart(u.get(), CURLUPART_PATH);
  // Only an empty path or a single "/" passes, so "/api" fails.
  return path.empty() || path == "/";
}

Result<Profile> Parse(std::string_view data, const std::string& platform, Time now) {
  // Read reads at most one byte past the limit, enough for this check to catch an oversize file.
  if (data.size() > kMaxFileBytes) return Fail(kTooLarge);
  // Parsing the first value alone separates two failures. A bad first value reads as the wrong
  // file; anything but white space after a good one reads as invalid JSON.
  size_t end = firstValueEnd(data);
  if (end == std::string_view::npos) return Fail(kNotEnrollment);
  Profile p;
  auto j = json::Parse(data.substr(0, end));
  if (!j || !j->is_object() || !decodeProfile(*j, p)) return Fail(kNotEnrollment);
  for (size_t i = end; i < data.size(); ++i) {
    if (!isSpace(data[i])) return Fail(kInvalidJSON);
  }
  if (p.Format != kFormat || p.Version != 1 || p.Role != "helper") return Fail(kNotTavrin);
  if (p.Platform != platform) return Fail(kOtherOS);
  if (!ValidBaseURL(p.BaseURL)) return Fail(kNotHTTPS);
  while (!p.BaseURL.empty() && p.BaseURL.back() == '/') p.BaseURL.pop_back();
  if (p.Token.size() < 32 || p.Token.size() > 256 || p.DeviceID < 1) return Fail(kMissing);
  // A missing expiry decodes to zero and fails here, and an expiry equal to now counts as expired.
  if (IsZero(p.ExpiresAt) || !(p.ExpiresAt > now)) return Fail(kExpired);
  // With no key, key_id goes unchecked. With a key, the verifier's key id must match exactly.
  if (!p.PublicKey.empty()) {
    auto v = command::NewVerifier(p.PublicKey);
    if (!v || v->KeyID() != p.KeyID) return Fail(kBadKey);
  }
  return p;
}

ReadResult Read(const std::string& path, const std::string& platform) {
  ReadResult r{Fail(kCannotOpen), {}};
  // O_NONBLOCK stops open from waiting on a FIFO, which fstat then refuses. Links are followed.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return r;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    r.profile = Fail(kNotRegular);
    return r;
  }
  std::string buf;
  char chunk[16384];
  // Stops at limit plus one byte, so Parse can tell a file at the limit from a larger one.
  while (buf.size() < kMaxFileBytes + 1) {
    ssize_t n = ::read(fd.get(), chunk, std::min(sizeof chunk, kMaxFileBytes + 1 - buf.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      r.profile = Fail(Error::System(errno, "read " + path));
      return r;
    }
    if (n == 0) break;
    buf.append(chunk, static_cast<size_t>(n));
  }
  // Bytes are kept even when Parse fails.
  r.bytes = std::move(buf);
  r.profile = Parse(r.bytes, platform, Now());
  return r;
}

Status Queue(const std::string& path, const std::string& expectedSHA256, const std::string& stateDir,
             const std::string& platform) {
  ReadResult r = Read(path, platform);
  if (!r.profile) return Fail(r.profile.error());
  // Hashes the bytes just read, so a file swapped after review no longer matches, and those same
  // bytes are what gets written.
  std::string digest = crypto::Sha256Hex(r.bytes);
  // An empty digest never matches, and the comparison is exact, so uppercase hex fails.
  if (expectedSHA256.empty() || expectedSHA256 != digest) return Fail(kChanged);
  return statefile::WriteAtomic(fs::Join(stateDir, kPendingFile), r.bytes, 0600);
}

}  // namespace tavrin::enrollment
