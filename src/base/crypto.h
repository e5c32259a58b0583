#pragma once
// Small wrappers over OpenSSL 3 for digests, randomness and comparisons.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"

namespace tavrin::crypto {

using Digest = std::array<uint8_t, 32>;

Digest Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);

// Incremental SHA-256 for streamed data.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(const void* data, size_t n);
  Digest Final();

 private:
  void* ctx_;
};

// Bytes from the operating system's cryptographically secure source.
Result<Bytes> RandomBytes(size_t n);

// Equal length and equal content, in time independent of the content.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

Result<Bytes> Pbkdf2Sha256(std::string_view password, const Bytes& salt, int iterations,
                           size_t keyLen);

}  // namespace tavrin::crypto
