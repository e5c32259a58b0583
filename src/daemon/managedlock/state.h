#pragma once
// The managed lock's persistent record (managed-lock.json), the PIN rule, the
// PIN hash and the wait after wrong attempts. Pure functions; the Manager
// owns the file.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace tavrin::managedlock {

inline constexpr const char* kStateFileName = "managed-lock.json";
inline constexpr int kPINIterations = 200000;
inline constexpr size_t kSaltSize = 32;
inline constexpr size_t kHashSize = 32;
inline constexpr size_t kMaxMessageBytes = 2000;
inline constexpr size_t kMaxPINBytes = 12;

inline constexpr const char* kInvalidState =
    "invalid managed lock state; administrator recovery required";

struct State {
  bool Locked = false;
  std::string CommandUUID;
  std::string Message;
  Time ChangedAt = kZeroTime;
  Bytes Salt;
  Bytes Hash;
  int64_t Failures = 0;
  Time RetryAfter = kZeroTime;

  bool operator==(const State&) const = default;
};

// Exactly as stored: compact JSON, keys in the record's order, empty message,
// salt and hash and a zero failure count left out, changed_at in UTC and
// retry_after in the computer's local time with its offset.
std::string MarshalState(const State& s);

// A stored record. Anything that is not a JSON object with "locked" and
// "changed_at", that does not decode, that is locked without a 32-byte salt
// and hash and a lock id, or that has a negative failure count fails with
// kInvalidState (the reason is kept as the wrapped cause).
[[nodiscard]] Result<State> ParseState(std::string_view text);

// 6 to 12 ASCII digits and nothing else.
bool ValidPIN(std::string_view pin);

// PBKDF2-HMAC-SHA256 of the PIN with the salt, kPINIterations, 32 bytes.
[[nodiscard]] Result<Bytes> DerivePIN(std::string_view pin, const Bytes& salt);

// The wait after the n-th wrong attempt: 2^min(n, 9) seconds, at most 300.
std::chrono::seconds Backoff(int64_t failures);

}  // namespace tavrin::managedlock
