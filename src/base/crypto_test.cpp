/*
 * Checks the SHA-256 helpers against fixed answers, streamed against one-shot hashing, random
 * output, constant-time comparison and one PBKDF2 vector.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

namespace tavrin::crypto {
namespace {

TEST(Crypto, Sha256KnownAnswers) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Stream s;
  s.Update("a", 1);
  s.Update("bc", 2);
  Digest d = s.Final();
  // Feeding "a" then "bc" to the stream must give the same digest as hashing "abc" in one call.
  EXPECT_EQ(HexLower(d.data(), d.size()), Sha256Hex("abc"));
}

TEST(Crypto, RandomAndCompare) {
  auto a = RandomBytes(32).value();
  auto b = RandomBytes(32).value();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(ConstantTimeEqual("token", "token"));
  EXPECT_FALSE(ConstantTimeEqual("token", "tokem"));
  // A length mismatch is unequal even when one string is a prefix of the other.
  EXPECT_FALSE(ConstantTimeEqual("token", "token2"));
}

TEST(Crypto, Pbkdf2Rfc7914) {
  // The published PBKDF2-HMAC-SHA256 case: P="passwd", S="salt", c=1, dkLen=64.
  Bytes salt = {'s', 'a', 'l', 't'};
  auto k = Pbkdf2Sha256("passwd", salt, 1, 64).value();
  // Only the first 32 hex characters, the first 16 of the 64 derived bytes, are compared.
  EXPECT_EQ(HexLower(k).substr(0, 32), "55ac046e56e3089fec1691c22544b605");
}

}  // namespace
}  // namespace tavrin::crypto
