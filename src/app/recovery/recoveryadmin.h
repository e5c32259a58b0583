#pragma once
// The recovery administrator mode: run as root by the daemon before a wipe
// that may delete administrators, it reads one request from standard input
// and creates a fresh local administrator through the local directory. It
// answers only with its exit status (0 created and verified, 1 anything
// else) and prints nothing; the password never leaves memory except towards
// the directory.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/platform/localdirectory.h"
#include "base/error.h"

namespace tavrin::app::recovery {

// Standard input beyond this many bytes is refused before decoding.
inline constexpr size_t kMaxRequestBytes = 2047;
inline constexpr int64_t kFirstUID = 501;
inline constexpr const char* kNamePattern = "^tavrin-r-[a-f0-9]{12}$";
inline constexpr const char* kFullName = "Tavrin Recovery Administrator";

struct Input {
  std::string username;
  std::string password;
  int64_t uid = 0;
};

// One JSON object with a string "username", a string "password" and an
// integer "uid"; all three are required, other keys are ignored, and a wrong
// type, a null, trailing data or anything but an object is an error.
[[nodiscard]] Result<Input> DecodeInput(std::string_view text);

// User-perceived characters (extended grapheme clusters) in UTF-8 text.
size_t GraphemeCount(std::string_view utf8);

// The name matches the pattern, the password has 12 to 128 characters and
// the UID is at least 501.
bool ValidInput(const Input& in);

// Reads fd to its end; an error when it holds more than limit bytes (reading
// stops there) or cannot be read.
[[nodiscard]] Result<std::string> ReadLimited(int fd, size_t limit);

// The whole mode with its collaborators passed in: the effective user id,
// the request's file descriptor and the directory. Returns 0 or 1.
int CreateRecoveryAdmin(uid_t effectiveUser, int inputFd, platform::LocalDirectory& directory);

}  // namespace tavrin::app::recovery
