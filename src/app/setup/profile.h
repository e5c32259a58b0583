#pragma once
// The enrollment file as the app previews it: the record, its checks and the
// sentences for the person at the computer. The daemon checks the file again,
// more strictly, when it imports it; this preview is a convenience, not the
// security boundary.

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace tavrin::app::setup {

struct Profile {
  std::string format;
  int64_t version = 0;
  std::string baseURL;
  std::string workspace;
  std::string deviceName;
  int64_t deviceID = 0;
  std::string platform;
  std::string role;
  std::string enrollmentToken;
  std::string expiresAt;
};

// The preview's own refusals.
enum class SetupError { kInvalid, kExpired };
const char* Describe(SetupError e);

// For files that cannot be read or are not the record at all.
inline constexpr const char* kUnreadableSentence = "Choose an enrollment JSON downloaded from Tavrin.";
inline constexpr int64_t kMaxEnrollmentFileSize = 65536;

// All ten keys, each of its JSON type; other keys are ignored. Fails (without
// a sentence of its own) for anything else.
tl::expected<Profile, std::string> DecodeProfile(std::string_view bytes);

// The checks of a decoded record, in their documented order.
tl::expected<void, SetupError> CheckProfile(const Profile& p, const QDateTime& now);

// Whether a base address is a plain HTTPS origin: scheme "https" written in
// lower case, a host, no user, password, query or fragment (an empty one
// counts), and a path that is empty or "/".
bool IsPlainHttpsOrigin(const std::string& baseURL);

struct Preview {
  Profile profile;
  QByteArray bytes;  // exactly the bytes that were checked
};

// Reads and checks the file at path. Refuses anything but a regular file
// (symbolic links included) of at most 65,536 bytes before reading it. On
// failure returns the sentence to show.
tl::expected<Preview, QString> LoadEnrollmentFile(const QString& path, const QDateTime& now);

}  // namespace tavrin::app::setup
