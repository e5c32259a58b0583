/*
 * Makes machine text fit for the wire. CutText walks the input one UTF-8 sequence at a time via
 * validSequence. It copies each valid sequence and replaces each bad byte with U+FFFD until the
 * code-point limit is reached. TrimSpace strips ASCII white space from both ends and returns a
 * view into its argument, so that argument must outlive the result.
 */
#include "diagnostics/text.h"

#include <cstdint>

namespace tavrin::diagnostics {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
size_t validSequence(std::string_view s, size_t i) {
  // Bytes past the end read as -1, so a sequence cut short by the end of s fails its continuation
  // check.
  auto at = [&](size_t k) -> int { return i + k < s.size() ? static_cast<uint8_t>(s[i + k]) : -1; };
  auto cont = [&](size_t k, int lo = 0x80, int hi = 0xBF) {
    int c = at(k);
    return c >= lo && c <= hi;
  };
  int c = at(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  // A second byte of at least 0xA0 after 0xE0 refuses overlong forms; 0xF0 with 0x90 and 0xF4 with
  // 0x8F do the same for four-byte sequences and the top of the code range.
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;  // no surrogates
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string CutText(std::string_view s, size_t maxCodePoints) {
  std::string out;
  out.reserve(std::min(s.size(), maxCodePoints * 4));
  size_t count = 0;
  // count rises once per pass, whether a sequence was copied or replaced. For example, "\xE2\x82"
  // is invalid at byte 0 (the third byte is missing) and again at byte 1, giving two replacements.
  for (size_t i = 0; i < s.size() && count < maxCodePoints; ++count) {
    size_t n = validSequence(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += 1;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace tavrin::diagnostics
