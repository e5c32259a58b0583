#pragma once
// The enrollment file an administrator downloads for one device: its format,
// validation (each failure is a sentence for the person at the computer),
// and the queueing of a reviewed file for the running daemon.

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/timefmt.h"

namespace tavrin::enrollment {

inline constexpr size_t kMaxFileBytes = 65536;
inline constexpr const char* kFormat = "co.velmaro.agent-enrollment";
inline constexpr const char* kPendingFile = "pending-enrollment.json";

struct Profile {
  std::string Format;
  int64_t Version = 0;
  std::string BaseURL;  // without trailing "/"
  std::string Workspace;
  std::string DeviceName;
  int64_t DeviceID = 0;
  std::string Platform;
  std::string Role;
  std::string Token;  // a credential: never log it
  Time ExpiresAt = kZeroTime;
  std::string PublicKey;
  std::string KeyID;
};

// Validates the file's bytes for the given platform at time now; the first
// failing check gives the error.
[[nodiscard]] Result<Profile> Parse(std::string_view data, const std::string& platform, Time now);

struct ReadResult {
  Result<Profile> profile;
  std::string bytes;  // what was read, also when validation failed
};

// Opens path (following links), requires a regular file, reads at most
// 65,537 bytes and parses them at the current time.
ReadResult Read(const std::string& path, const std::string& platform);

// Reads the file and, when its SHA-256 equals expectedSHA256 (lowercase hex,
// exact), writes its bytes to <stateDir>/pending-enrollment.json (0600).
[[nodiscard]] Status Queue(const std::string& path, const std::string& expectedSHA256,
                           const std::string& stateDir, const std::string& platform);

// Whether text is an acceptable server base address (https, host, optional
// port, no user information, query, fragment, nor path beyond "/").
bool ValidBaseURL(const std::string& text);

}  // namespace tavrin::enrollment
