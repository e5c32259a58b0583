/*
 * Decodes UTF-8 one code point at a time so trimming, splitting, lower-casing and counting step
 * over whole characters. An invalid byte always advances by one and is never white space, so
 * malformed input is kept rather than dropped. TrimSpace, Fields, LowerForMatch, RuneCount and
 * FirstRunes share decodeAt; ParseInt and ReplaceAll work on plain bytes.
 */
#include "wipe/text.h"

#include <limits>

namespace tavrin::wipe::text {
namespace {

// Lies above U+10FFFF, so no valid decode can produce it; FirstRunes turns it into U+FFFD.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one code point at s[i]; *len is its length in bytes (1 for an
// invalid byte, which yields kInvalid).
char32_t decodeAt(std::string_view s, size_t i, size_t* len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  *len = 1;
  if (c < 0x80) return c;
  size_t need;
  char32_t cp;
  char32_t min;
  // Lead bytes C0 and C1 are rejected because they could only start an overlong two-byte form; F5
  // and above would exceed U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return kInvalid;
  }
  // The continuation bytes sit at i+1 through i+need, so a sequence cut off by the end of s is
  // invalid.
  if (i + need >= s.size()) return kInvalid;
  for (size_t k = 1; k <= need; ++k) {
    if ((b(k) & 0xC0) != 0x80) return kInvalid;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 decodes to 0, below min 0x800), values past U+10FFFF and
  // UTF-16 surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
  *len = need + 1;
  return cp;
}

bool isSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n;
    if (!isSpace(decodeAt(s, start, &n))) break;
    start += n;
  }
  // Trailing white space: walk forward and remember where the last
  // non-space code point ended.
  size_t end = start;
  // Example: " \t a b \r\n" gives start 3; the walk sets end to 6 after 'b', and the trailing
  // spaces never move it, so the result is "a b".
  for (size_t i = start; i < s.size();) {
    size_t n;
    bool space = isSpace(decodeAt(s, i, &n));
    i += n;
    if (!space) end = i;
  }
  return s.substr(start, end - start);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t fieldStart = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    size_t n;
    bool space = isSpace(decodeAt(s, i, &n));
    if (space && fieldStart != std::string_view::npos) {
      out.push_back(s.substr(fieldStart, i - fieldStart));
      fieldStart = std::string_view::npos;
    } else if (!space && fieldStart == std::string_view::npos) {
      fieldStart = i;
    }
    i += n;
  }
  // A field running to the end of s has no closing space, so it is emitted here.
  if (fieldStart != std::string_view::npos) out.push_back(s.substr(fieldStart));
  return out;
}

std::string LowerForMatch(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t c = decodeAt(s, i, &n);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == 0x130) {
      out.push_back('i');
    } else if (c == 0x212A) {
      out.push_back('k');
    } else {
      // Copies the original bytes, so invalid bytes and all other characters pass through
      // unchanged.
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that the minimum value fits.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    int d = ch - '0';
    // (kMin + d) / 10 truncates toward zero, giving the smallest v for which v * 10 - d still
    // fits. For the last digit 8 of "-9223372036854775808", v is -922337203685477580, equal to the
    // bound, so v becomes INT64_MIN.
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    // INT64_MIN has no positive counterpart, so "9223372036854775808" fails here.
    if (v == kMin) return std::nullopt;
    return -v;
  }
  return v;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    size_t n;
    decodeAt(s, i, &n);
    i += n;
  }
  return count;
}

std::string FirstRunes(std::string_view s, size_t limit) {
  std::string out;
  size_t count = 0;
  for (size_t i = 0; i < s.size() && count < limit; ++count) {
    size_t n;
    char32_t c = decodeAt(s, i, &n);
    appendUTF8(out, c == kInvalid ? char32_t{0xFFFD} : c);
    i += n;
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  // An empty from would match at every position without advancing, so s is returned unchanged.
  if (from.empty()) return std::string(s);
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    // Resuming after the match means replacements are never rescanned and overlapping matches are
    // not counted: "aaa" with from "aa" is replaced once.
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace tavrin::wipe::text
