#pragma once
// Text taken from the machine (tool output, file names) before it goes on the
// wire: bounded in length and made valid UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin::diagnostics {

inline constexpr size_t kMaxText = 255;

// The first maxCodePoints code points of s. Every byte that does not start a
// valid UTF-8 sequence becomes U+FFFD (one replacement per such byte) and
// counts as one code point.
std::string CutText(std::string_view s, size_t maxCodePoints = kMaxText);

// s without leading and trailing white space (space, tab, CR, LF, VT, FF).
std::string_view TrimSpace(std::string_view s);

}  // namespace tavrin::diagnostics
