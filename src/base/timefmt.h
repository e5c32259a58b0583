#pragma once
// RFC 3339 timestamps. Time values are nanoseconds since the Unix epoch; the
// zero time (no time recorded) formats as "0001-01-01T00:00:00Z".

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrin {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The zero time: nothing recorded yet.
inline constexpr Time kZeroTime = Time::min();
inline bool IsZero(Time t) { return t == kZeroTime; }

Time Now();
Time FromUnix(int64_t seconds, int64_t nanos = 0);
int64_t UnixSeconds(Time t);

// "2025-01-31T14:05:09.5Z": UTC, up to nine fractional digits, trailing zeros
// (and the dot) dropped.
std::string FormatRFC3339Nano(Time t);
// "2025-01-31T14:05:09Z": whole seconds, UTC.
std::string FormatRFC3339(Time t);
// The same instant written with a fixed offset from UTC in seconds
// ("+01:00"); offset 0 is written "Z".
std::string FormatRFC3339NanoOffset(Time t, int offsetSeconds);
// The local time zone's offset at t (from the system's zone rules).
int LocalOffsetSeconds(Time t);

// Accepts RFC 3339 with optional fractional seconds (up to nine digits) and a
// "Z" or "+hh:mm"/"-hh:mm" offset; "0001-01-01T00:00:00Z" gives kZeroTime.
Result<Time> ParseRFC3339(std::string_view s);

}  // namespace tavrin
