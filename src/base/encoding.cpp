/*
 * Implements strict Base64 in two alphabets, lowercase hex and Go-style quoting over UTF-8. A
 * single encoder and a single decoder take the alphabet and a padding flag, and the public Base64
 * functions only choose those two arguments. decodeRune is shared by ValidUTF8 and Quote: it
 * returns 0 on invalid bytes, and Quote then escapes one byte and moves on. printable decides
 * which valid code points Quote copies unchanged.
 */
#include "base/encoding.h"

#include <array>

#include <fmt/format.h>

namespace tavrin {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Same as kStd except the last two characters, so the output is safe in URLs.
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each group of 3 bytes becomes four 6-bit indices. Example: "fo" is 0x66 0x6F, giving v =
// 0x666F00 and indices 25, 38, 60, which map to "Zm8", plus "=" when padded.
std::string encode(const uint8_t* p, size_t n, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  // A 1-byte tail yields 2 characters and a 2-byte tail yields 3. The low bits read from v are
  // zero because the missing bytes were never shifted in.
  size_t rest = n - i;
  if (rest == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

Result<Bytes> decode(std::string_view text, const char* alphabet, bool pad) {
  std::array<int, 256> rev;
  rev.fill(-1);
  // Every byte outside the alphabet stays -1, so '=' inside the data is rejected as an illegal
  // character.
  for (int i = 0; i < 64; ++i) rev[static_cast<uint8_t>(alphabet[i])] = i;

  size_t dataLen = text.size();
  if (pad) {
    // The padded form must be a multiple of 4. At most two trailing '=' are stripped, and a third
    // '=' then fails as a bad character.
    if (text.size() % 4 != 0) return Fail("illegal base64 data: bad length");
    if (dataLen > 0 && text[dataLen - 1] == '=') --dataLen;
    if (dataLen > 0 && text[dataLen - 1] == '=') --dataLen;
  } else if (text.size() % 4 == 1) {
    return Fail("illegal base64 data: bad length");
  }
  Bytes out;
  out.reserve(dataLen * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < dataLen; ++i) {
    int v = rev[static_cast<uint8_t>(text[i])];
    if (v < 0) return Fail(fmt::format("illegal base64 data at input byte {}", i));
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    // One byte is emitted whenever 8 bits have gathered, and only the leftover bits are kept in
    // acc.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (dataLen % 4 == 1) return Fail("illegal base64 data: bad length");
  // Leftover bits must be zero. Example: "Zm9=" leaves 1 after emitting "fo", so it fails, while
  // "Zm8=" leaves 0 and passes.
  if (acc != 0) return Fail("illegal base64 data: non-zero trailing bits");
  return out;
}

// Decodes one UTF-8 sequence at s[i]; returns its length and code point, or 0
// when the bytes there are not valid UTF-8.
size_t decodeRune(std::string_view s, size_t i, uint32_t& cp) {
  // Callers pass i < s.size(). Continuation bytes are read only after the length check below.
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  uint8_t c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  uint32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string is invalid.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // Rejects overlong forms, where the value fits a shorter sequence (C0 AF gives 0x2F < 0x80),
  // values above 0x10FFFF and UTF-16 surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// A conservative notion of "printable": letters, marks, numbers, punctuation,
// symbols and the ASCII space; other spaces, controls, format characters and
// unassigned private areas are escaped.
bool printable(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0xA0) return false;
  if (cp == 0xAD) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202F) return false;
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp >= 0xFFF0 && cp <= 0xFFFF) return false;
  // Rejects the last two code points of every plane, such as 0xFFFE and 0x1FFFF.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  // Everything from 0xF0000 up is escaped.
  if (cp >= 0xF0000) return false;
  return true;
}

}  // namespace

// The string_view and Bytes overloads encode the same bytes. Only the alphabet and padding differ
// between the Std and URLRaw forms.
std::string Base64Std(std::string_view d) {
  return encode(reinterpret_cast<const uint8_t*>(d.data()), d.size(), kStd, true);
}
std::string Base64Std(const Bytes& d) { return encode(d.data(), d.size(), kStd, true); }
std::string Base64URLRaw(std::string_view d) {
  return encode(reinterpret_cast<const uint8_t*>(d.data()), d.size(), kURL, false);
}
std::string Base64URLRaw(const Bytes& d) { return encode(d.data(), d.size(), kURL, false); }
Result<Bytes> DecodeBase64Std(std::string_view t) { return decode(t, kStd, true); }
Result<Bytes> DecodeBase64URLRaw(std::string_view t) { return decode(t, kURL, false); }

std::string HexLower(const uint8_t* data, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // The high nibble comes first. Example: 0xAB becomes "ab".
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

Result<Bytes> DecodeHex(std::string_view t) {
  if (t.size() % 2 != 0) return Fail("encoding/hex: odd length hex string");
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(t.size() / 2);
  for (size_t i = 0; i < t.size(); i += 2) {
    // Each pair of characters makes one byte, with the first as the high nibble.
    int hi = val(t[i]), lo = val(t[i + 1]);
    if (hi < 0 || lo < 0) return Fail("encoding/hex: invalid byte");
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    // Stops at the first invalid sequence. An empty string is valid.
    size_t n = decodeRune(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = decodeRune(s, i, cp);
    // An invalid byte becomes \xNN and the scan resumes at the next byte, so one bad byte never
    // swallows valid text after it.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(cp)) {
          out.append(s.substr(i, n));
        } else if (cp < 0x80) {
          out += fmt::format("\\x{:02x}", cp);
        } else if (cp < 0x10000) {
          out += fmt::format("\\u{:04x}", cp);
        } else {
          out += fmt::format("\\U{:08x}", cp);
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace tavrin
