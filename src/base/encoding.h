#pragma once
// Strict Base64 (standard with padding, URL-safe without), hexadecimal, and
// Go-style %q quoting.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrin {

using Bytes = std::vector<uint8_t>;

std::string Base64Std(std::string_view data);
std::string Base64Std(const Bytes& data);
std::string Base64URLRaw(std::string_view data);
std::string Base64URLRaw(const Bytes& data);

// Strict decoders: any character outside the alphabet, wrong or missing
// padding, padding in the raw form, or non-zero trailing bits is an error.
Result<Bytes> DecodeBase64Std(std::string_view text);
Result<Bytes> DecodeBase64URLRaw(std::string_view text);

std::string HexLower(const uint8_t* data, size_t n);
inline std::string HexLower(const Bytes& b) { return HexLower(b.data(), b.size()); }
inline std::string HexLower(std::string_view s) {
  return HexLower(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
// Accepts upper and lower case; odd length or other characters fail.
Result<Bytes> DecodeHex(std::string_view text);

// A double-quoted string with backslash escapes, printable Unicode kept as is,
// control and non-printable characters as \x, \u or \U escapes, and invalid
// UTF-8 bytes as \x escapes.
std::string Quote(std::string_view s);

// Whether s is valid UTF-8 (no surrogates, no overlong forms).
bool ValidUTF8(std::string_view s);

}  // namespace tavrin
