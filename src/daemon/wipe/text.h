#pragma once
// Small text helpers for reading tool output and judging account data. White
// space is Unicode white space (not only ASCII), so a name padded with, say, a
// no-break space is still recognised; bytes that are not valid UTF-8 are never
// white space.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::wipe::text {

// s without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);

// The fields of s separated by runs of white space.
std::vector<std::string_view> Fields(std::string_view s);

// Lower-cases s for comparison with ASCII names and paths: ASCII letters, and
// the two non-ASCII letters whose lower case is an ASCII letter (U+0130 → "i",
// the Kelvin sign U+212A → "k"), so that no spelling of a protected name slips
// past. Every other byte is kept as it is.
std::string LowerForMatch(std::string_view s);

// A signed decimal integer: an optional sign and at least one digit, nothing
// else, within 64 bits.
std::optional<int64_t> ParseInt(std::string_view s);

// Number of Unicode code points (each byte that is not valid UTF-8 counts as
// one).
size_t RuneCount(std::string_view s);

// The first n code points of s; bytes that are not valid UTF-8 among them
// become U+FFFD.
std::string FirstRunes(std::string_view s, size_t n);

// Every occurrence of from in s replaced by to (from must not be empty).
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

}  // namespace tavrin::wipe::text
