/*
 * Thin wrappers over OpenSSL for SHA-256 (one-shot and streamed), secure random bytes,
 * constant-time comparison and PBKDF2-HMAC-SHA256 key derivation. Sha256Hex goes through Sha256,
 * and the stream keeps one OpenSSL digest context from construction to destruction. Random bytes
 * and key derivation report OpenSSL failures as Result errors.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace tavrin::crypto {

Digest Sha256(std::string_view data) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return d;
}

std::string Sha256Hex(std::string_view data) {
  Digest d = Sha256(data);
  return HexLower(d.data(), d.size());
}

// The context is held as void* and cast back to EVP_MD_CTX* in each method. It is set up for
// SHA-256 once, so Update calls append until Final.
Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256Stream::Update(const void* data, size_t n) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n);
}
Digest Sha256Stream::Final() {
  Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &len);
  return d;
}

Result<Bytes> RandomBytes(size_t n) {
  Bytes b(n);
  // A zero-length request returns an empty buffer without touching the random source.
  if (n > 0 && RAND_bytes(b.data(), static_cast<int>(n)) != 1) {
    return Fail("crypto/rand: random source failed");
  }
  return b;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Lengths are compared openly, so only the content comparison takes time independent of the
  // data.
  if (a.size() != b.size()) return false;
  // Two empty strings are equal without calling CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<Bytes> Pbkdf2Sha256(std::string_view password, const Bytes& salt, int iterations,
                           size_t keyLen) {
  Bytes out(keyLen);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(keyLen), out.data()) != 1) {
    return Fail("pbkdf2: derivation failed");
  }
  return out;
}

}  // namespace tavrin::crypto
