/*
 * Tests the signer from the outside. They check key derivation and signatures against fixed
 * Ed25519 vectors, and round-trip a key through its Base64 seed text. They pin the exact canonical
 * bytes of both layouts and which layout each command version gets. Finally, the system openssl
 * tool verifies a signed command, so a fault shared by the signer and the daemon's verifier would
 * still be caught.
 */
#include "tools/signer/signer.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/proc.h"
#include "testing/testsupport.h"

namespace tavrin::signer {
namespace {

// Decodes a hex literal, for use only with the well-formed constants in this file.
Bytes hex(std::string_view s) { return DecodeHex(s).value(); }

// RFC 8032 section 7.1, tests 1 to 3: the signer is deterministic Ed25519.
TEST(SignerTest, Rfc8032Vectors) {
  // Every field is hex text. An empty msg decodes to an empty message, which is the first vector's
  // case.
  struct Case {
    const char* seed;
    const char* pub;
    const char* msg;
    const char* sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
       "b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0"
       "f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f76098"
       "4dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    auto kp = KeyPair::FromSeed(hex(c.seed));
    ASSERT_TRUE(kp) << kp.error().Message();
    EXPECT_EQ(HexLower(kp->PublicKey()), c.pub);
    Bytes msg = hex(c.msg);
    // SignBytes takes a string_view, so the raw message bytes are viewed as chars; for the empty
    // vector this is a zero-length view.
    auto sig = kp->SignBytes(std::string_view(reinterpret_cast<const char*>(msg.data()), msg.size()));
    ASSERT_TRUE(sig);
    EXPECT_EQ(HexLower(*sig), c.sig);
  }
}

// The same seed must give the same public key and key ID. Two Generate calls must differ. A
// 31-byte seed and non-Base64 text must both be refused.
TEST(SignerTest, KeyPairRoundTripsThroughSeedText) {
  auto a = KeyPair::Generate().value();
  auto b = KeyPair::FromSeedB64(a.SeedB64()).value();
  EXPECT_EQ(a.PublicKeyB64(), b.PublicKeyB64());
  EXPECT_EQ(a.KeyID(), b.KeyID());
  EXPECT_EQ(a.KeyID().size(), 16u);
  EXPECT_NE(a.PublicKeyB64(), KeyPair::Generate().value().PublicKeyB64());
  EXPECT_FALSE(KeyPair::FromSeed(Bytes(31, 1)));
  EXPECT_FALSE(KeyPair::FromSeedB64("not base64!"));
}

TEST(SignerTest, CanonicalBytesOfBothLayouts) {
  // Message is set but must not appear in either layout. DeviceID -42 checks that a negative id is
  // written in signed decimal.
  command::Command c{.Version = 2, .PayloadB64 = "e30=", .CommandUUID = "u-1", .Action = "lock",
                     .DeviceID = -42, .Message = "ignored", .IssuedAt = 1700000000};
  EXPECT_EQ(CanonicalBytes(c, Layout::V2),
            "tavrin-mdm-command-v2\nu-1\nlock\n-42\n1700000000\ne30=");
  EXPECT_EQ(CanonicalBytes(c, Layout::V1), "tavrin-mdm-command-v1\nu-1\nlock\n-42\n1700000000");
  EXPECT_EQ(LayoutFor(c), Layout::V2);
  c.Version = 1;
  EXPECT_EQ(LayoutFor(c), Layout::V1);
  // Any version other than 2 falls back to V1, here 1 and 0.
  c.Version = 0;
  EXPECT_EQ(LayoutFor(c), Layout::V1);
}

// The system openssl tool, an implementation independent of ours, accepts
// what the signer produces for a command.
TEST(SignerTest, OpensslToolVerifiesSignedCommand) {
  // Skips rather than fails on machines without an executable openssl at this path.
  if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl tool not installed";
  testing::TempDir dir;
  auto kp = KeyPair::Generate().value();
  command::Command c{.Version = 2, .PayloadB64 = "eyJwaW4iOiIxMjM0In0=", .CommandUUID = "c-9",
                     .Action = "managed_lock", .DeviceID = 12, .IssuedAt = 1760000000};
  // Version is 2, so Sign uses V2, which matches the bytes written to the msg file below.
  ASSERT_TRUE(kp.Sign(c));
  EXPECT_EQ(c.KeyID, kp.KeyID());
  // An Ed25519 SubjectPublicKeyInfo is a fixed DER prefix and the raw key.
  Bytes spki = hex("302a300506032b6570032100");
  // The raw 32-byte public key follows the fixed prefix.
  spki.insert(spki.end(), kp.PublicKey().begin(), kp.PublicKey().end());
  Bytes sig = DecodeBase64Std(c.Signature).value();
  testing::WriteFile(dir / "pub.der", std::string(spki.begin(), spki.end()));
  testing::WriteFile(dir / "sig", std::string(sig.begin(), sig.end()));
  testing::WriteFile(dir / "msg", CanonicalBytes(c, Layout::V2));
  proc::Options opts;
  // -rawin hands openssl the whole message, as Ed25519 signs the message itself rather than a
  // digest.
  opts.argv = {"/usr/bin/openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey",
               dir / "pub.der", "-rawin", "-in", dir / "msg", "-sigfile", dir / "sig"};
  auto r = proc::Run(Context::Background(), opts);
  // On failure the tool's stdout and stderr are printed.
  EXPECT_TRUE(r.ok()) << r.out << r.err;
}

}  // namespace
}  // namespace tavrin::signer
