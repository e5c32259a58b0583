/*
 * Tests the command verifier: key-ID derivation, parsing of the pinned key text, acceptance and
 * refusal of signed commands in the order Verify checks them, raw Ed25519 checks against published
 * vectors, one verifier shared by several threads, and the freshness window. Signatures come from
 * three sources: fixed strings made once outside the daemon, the openssl command-line tool when it
 * is installed, and the signer tool's KeyPair. This means the daemon's canonical bytes are checked
 * against more than its own signer. The helpers at the top build one command of each layout and
 * reduce a Status to its refusal text, which is empty on success.
 */
#include "command/verifier.h"

#include <unistd.h>

#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/proc.h"
#include "testing/testsupport.h"
#include "tools/signer/signer.h"

namespace tavrin::command {
namespace {

using signer::KeyPair;
using signer::Layout;

// Unwraps with value(), so every literal passed here must be valid hex.
Bytes hex(std::string_view s) { return DecodeHex(s).value(); }
// Copies raw bytes into a std::string so they can be used as a message or written to a file.
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// RFC 8032 section 7.1, test 1.
constexpr const char* kRfcSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kRfcPubB64 = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
constexpr const char* kRfcKeyID = "21fe31dfa154a261";

// A version-2 command, the only layout in which PayloadB64 may be non-empty; Signature, KeyID and
// Message are left for each test to fill.
Command v2Command() {
  Command c;
  c.Version = 2;
  c.PayloadB64 = "eyJwaW4iOiIxMjM0In0=";
  c.CommandUUID = "5f1c0b7e-2d4a-4c1e-9a57-0b6d3f2e8c11";
  c.Action = "managed_lock";
  c.DeviceID = 42;
  c.IssuedAt = 1765700000;
  return c;
}

// A version-1 command with no payload and a negative DeviceID, so the signed bytes must carry a
// negative device number.
Command v1Command() {
  Command c;
  c.Version = 1;
  c.CommandUUID = "0c3f5e2a-7b1d-4e8f-a6c9-3d2b1a0f9e87";
  c.Action = "lock";
  c.DeviceID = -7;
  c.IssuedAt = 1765700000;
  return c;
}

// Every Verify expectation compares against this text: the refusal code, or "" when the command
// was accepted.
std::string code(const Status& s) { return s ? std::string() : s.error().Message(); }

// Reaches the same key ID in two ways, from raw bytes through KeyIDFor and from Base64 text
// through NewVerifier.
TEST(KeyIDTest, FirstEightDigestBytesInLowercaseHex) {
  EXPECT_EQ(KeyIDFor(hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")),
            kRfcKeyID);
  auto v = NewVerifier(kRfcPubB64);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Configured());
  EXPECT_EQ(v->KeyID(), kRfcKeyID);
  EXPECT_EQ(HexLower(v->PublicKey()),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

// Only the exact standard Base64 of 32 bytes, with white space only around it, is accepted; every
// refusal, whatever its cause, carries the one message the header documents.
TEST(NewVerifierTest, KeyText) {
  const std::string pub = kRfcPubB64;
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {pub, true},
      {"  " + pub + " \n\t", true},
      {"", false},
      {" \n ", false},
      {"REPLACE_WITH_ERP_COMMAND_PUBLIC_KEY", false},
      {" REPLACE_WITH_ERP_COMMAND_PUBLIC_KEY\n", false},
      {pub.substr(0, pub.size() - 1), false},                    // padding missing
      {"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo=", false},  // URL-safe alphabet
      {Base64Std(Bytes(31, 7)), false},
      {Base64Std(Bytes(33, 7)), false},
      {Base64Std(Bytes(64, 7)), false},
      {"11qYAYKxCrfVS/7Ty WQHOg7hcvPapiMlrwIaaPcHURo=", false},  // space inside
  };
  for (const auto& c : cases) {
    // Quoted so that the blank and white-space-only cases can be told apart in failure output.
    SCOPED_TRACE(Quote(c.text));
    auto v = NewVerifier(c.text);
    EXPECT_EQ(bool(v), c.ok);
    // Every accepted row holds the same key, so each must give the same ID.
    if (c.ok) {
      EXPECT_EQ(v->KeyID(), kRfcKeyID);
    } else {
      EXPECT_EQ(v.error().Message(), "command public key not configured");
    }
  }
  // A default-constructed verifier holds nothing: it is not configured and its ID is empty.
  Verifier none;
  EXPECT_FALSE(none.Configured());
  EXPECT_EQ(none.KeyID(), "");
}

// Fixed key, fixed commands, signatures made once by the openssl tool: the
// daemon's bytes must stay exactly what the server signs.
TEST(VerifyTest, GoldenSignaturesFromIndependentSigner) {
  auto v = NewVerifier(kRfcPubB64).value();
  Command c2 = v2Command();
  // A fixed signature over CanonicalBytes of v2Command under the test key; any change to the
  // canonical byte layout makes this fail.
  c2.Signature = "z4ODSO00EL8+OxI/K73snOxYLocyTu4p414DBFSekbZiEjfG/4tqzNEyxRoLE6b9XsJAga84E5uJfwwcE0RLAQ==";
  c2.KeyID = kRfcKeyID;
  EXPECT_EQ(code(v.Verify(c2)), "");
  Command c1 = v1Command();
  c1.Signature = "n3RSBD0bBqsJTlN6gSFIBCYHBI5nB81LD8AhSBS+i7dHUZgT3yA742tnNC6JfXJI1eo+C/YwToUZyG9n3FEJDg==";
  c1.KeyID = kRfcKeyID;
  EXPECT_EQ(code(v.Verify(c1)), "");
  c1.Version = 0;  // absent version: same layout
  EXPECT_EQ(code(v.Verify(c1)), "");
}

// A fresh key each run, signed by the openssl tool over our canonical bytes;
// then every signed field changed on its own must fail, and the unsigned
// message may change freely.
TEST(VerifyTest, OpensslToolSignaturesAndSingleFieldChanges) {
  // Skips instead of failing, so this independent check runs only where the tool is installed.
  if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl tool not installed";
  testing::TempDir dir;
  auto kp = KeyPair::Generate().value();
  auto v = NewVerifier(kp.PublicKeyB64()).value();
  // A fixed DER prefix; with the seed appended, it forms the private-key file that openssl reads
  // with -keyform DER.
  Bytes pkcs8 = hex("302e020100300506032b657004220420");
  Bytes seed = DecodeBase64Std(kp.SeedB64()).value();
  pkcs8.insert(pkcs8.end(), seed.begin(), seed.end());
  testing::WriteFile(dir / "key.der", str(pkcs8), 0600);

  // pkeyutl with -rawin signs the whole file as plain Ed25519; the 64-byte check catches tool
  // output that is not a bare signature.
  auto opensslSign = [&](const std::string& msg) {
    testing::WriteFile(dir / "msg", msg);
    proc::Options o;
    o.argv = {"/usr/bin/openssl", "pkeyutl", "-sign", "-keyform", "DER", "-inkey", dir / "key.der",
              "-rawin", "-in", dir / "msg"};
    auto r = proc::Run(Context::Background(), o);
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(r.out.size(), 64u);
    return Base64Std(r.out);
  };

  // base is a copy, so the signature and key ID set below belong to one layout only.
  for (Command base : {v2Command(), v1Command()}) {
    SCOPED_TRACE(base.Version);
    base.Signature = opensslSign(CanonicalBytes(base));
    base.KeyID = kp.KeyID();
    ASSERT_EQ(code(v.Verify(base)), "");

    // Message is not part of CanonicalBytes, so changing it leaves the signature valid.
    Command m = base;
    m.Message = "a different note";
    EXPECT_EQ(code(v.Verify(m)), "");

    // Each change alters one signed field while the key ID still matches, so only the final
    // signature step can refuse. The trailing-space row shows that signed fields are not trimmed,
    // unlike the signature and key ID.
    struct Change {
      const char* name;
      std::function<void(Command&)> apply;
    } changes[] = {
        {"uuid", [](Command& c) { c.CommandUUID += "0"; }},
        {"action", [](Command& c) { c.Action = "wipe_full"; }},
        {"device_id", [](Command& c) { c.DeviceID += 1; }},
        {"issued_at", [](Command& c) { c.IssuedAt -= 1; }},
        {"uuid trailing space", [](Command& c) { c.CommandUUID += " "; }},
    };
    for (const auto& ch : changes) {
      SCOPED_TRACE(ch.name);
      Command c = base;
      ch.apply(c);
      EXPECT_EQ(code(v.Verify(c)), "invalid_signature");
    }
    // Only version 2 may carry a payload; this payload differs from the signed one in one
    // character.
    if (base.Version == 2) {
      Command c = base;
      c.PayloadB64 = "eyJwaW4iOiIxMjM1In0=";
      EXPECT_EQ(code(v.Verify(c)), "invalid_signature");
    }
    // A signer that ends the bytes with a newline signed something else.
    Command nl = base;
    // The key ID matches and the signature is well-formed Base64 of 64 bytes, so the refusal comes
    // from the signature check alone.
    nl.Signature = opensslSign(CanonicalBytes(base) + "\n");
    EXPECT_EQ(code(v.Verify(nl)), "invalid_signature");
  }
}

// The same field values, signed under one layout and presented under the other, must fail, so a
// signature cannot be moved between versions.
TEST(VerifyTest, LayoutSwapFails) {
  auto kp = KeyPair::Generate().value();
  auto v = NewVerifier(kp.PublicKeyB64()).value();
  Command c = v2Command();
  c.PayloadB64.clear();  // an empty payload is allowed in both layouts

  // Signed as a first-layout command, presented as version 2.
  Command asV2 = kp.Signed(c, Layout::V1).value();
  // Presented as version 2, so the signature is checked against layout-2 bytes.
  EXPECT_EQ(code(v.Verify(asV2)), "invalid_signature");
  // Signed under the second layout, presented as version 1 and as version 0.
  for (int64_t version : {1, 0}) {
    Command asV1 = kp.Signed(c, Layout::V2).value();
    // The version is changed after signing; with the payload empty the shape check passes and only
    // the signature step can refuse.
    asV1.Version = version;
    EXPECT_EQ(code(v.Verify(asV1)), "invalid_signature");
  }
  // The right layouts verify.
  EXPECT_EQ(code(v.Verify(kp.Signed(c).value())), "");
  c.Version = 1;
  EXPECT_EQ(code(v.Verify(kp.Signed(c).value())), "");
}

// Each row has one or more faults; the code is that of the earliest check.
TEST(VerifyTest, RefusalsInOrder) {
  // other gives a genuine signature and key ID made under a different key.
  auto kp = KeyPair::Generate().value();
  auto other = KeyPair::Generate().value();
  const Verifier keyed = NewVerifier(kp.PublicKeyB64()).value();
  const Verifier empty;
  // Selects the keyed verifier, the default-constructed one, or the free Verify with nullptr.
  enum Which { kKeyed, kEmpty, kAbsent };

  // Signs a version-2 command with the given payload, so rows differ only in payload length.
  auto signedV2 = [&](std::string payload) {
    Command c = v2Command();
    c.PayloadB64 = std::move(payload);
    return kp.Signed(c).value();
  };
  const Command good = signedV2("eyJwaW4iOiIxMjM0In0=");
  // Well-formed Base64 of the wrong length, so these reach step 5 and fail on length, not on
  // alphabet.
  const std::string sig63 = Base64Std(Bytes(63, 1));
  const std::string sig65 = Base64Std(Bytes(65, 1));

  // The payload rows pin the 16,384-byte limit from both sides: 16,385 is refused as shape even by
  // an empty verifier, while 16,384 goes on to the key check. In the "wrong key id, garbage
  // signature" row, KeyID "x" fails step 4 before the "!!" signature is ever decoded at step 5.
  struct Case {
    const char* name;
    Which verifier;
    std::function<Command()> make;
    const char* want;
  } cases[] = {
      // 1. shape, judged before any key
      {"v1 with payload, no key", kAbsent,
       [&] { Command c = kp.Signed(v1Command()).value(); c.PayloadB64 = "e30="; return c; },
       "invalid_signature"},
      {"v0 with payload, keyed", kKeyed,
       [&] { Command c = v1Command(); c.Version = 0; c.PayloadB64 = " "; return kp.Signed(c, Layout::V1).value(); },
       "invalid_signature"},
      {"version 3", kAbsent, [&] { Command c = good; c.Version = 3; return c; }, "invalid_signature"},
      {"version -1", kKeyed, [&] { Command c = good; c.Version = -1; c.PayloadB64.clear(); return c; },
       "invalid_signature"},
      {"payload 16385 bytes", kEmpty, [&] { return signedV2(std::string(16385, 'A')); },
       "invalid_signature"},
      // 2. a key
      {"no verifier", kAbsent, [&] { return good; }, "command_key_not_configured"},
      {"empty verifier", kEmpty, [&] { return good; }, "command_key_not_configured"},
      {"empty verifier, no signature", kEmpty,
       [&] { Command c = good; c.Signature.clear(); c.KeyID.clear(); return c; },
       "command_key_not_configured"},
      {"payload 16384 bytes, no key", kAbsent, [&] { return signedV2(std::string(16384, 'A')); },
       "command_key_not_configured"},
      // 3. a signature
      {"blank signature", kKeyed, [&] { Command c = good; c.Signature = " \n\t"; return c; },
       "signature_required"},
      {"no signature, wrong key id", kKeyed,
       [&] { Command c = good; c.Signature.clear(); c.KeyID = "0000000000000000"; return c; },
       "signature_required"},
      // 4. the key id
      {"empty key id", kKeyed, [&] { Command c = good; c.KeyID.clear(); return c; }, "key_id_mismatch"},
      {"other key's id", kKeyed, [&] { return other.Signed(v2Command()).value(); }, "key_id_mismatch"},
      {"key id prefix", kKeyed, [&] { Command c = good; c.KeyID.pop_back(); return c; },
       "key_id_mismatch"},
      {"wrong key id, garbage signature", kKeyed,
       [&] { Command c = good; c.KeyID = "x"; c.Signature = "!!"; return c; }, "key_id_mismatch"},
      // 5. the signature's encoding
      {"not base64", kKeyed, [&] { Command c = good; c.Signature = "!!!!"; return c; },
       "invalid_signature"},
      {"63 bytes", kKeyed, [&] { Command c = good; c.Signature = sig63; return c; }, "invalid_signature"},
      {"65 bytes", kKeyed, [&] { Command c = good; c.Signature = sig65; return c; }, "invalid_signature"},
      {"padding dropped", kKeyed,
       [&] { Command c = good; c.Signature.resize(c.Signature.size() - 2); return c; },
       "invalid_signature"},
      {"space inside", kKeyed, [&] { Command c = good; c.Signature.insert(10, " "); return c; },
       "invalid_signature"},
      // 6. the signature itself
      {"signed by another key, our key id", kKeyed,
       [&] { Command c = other.Signed(v2Command()).value(); c.KeyID = kp.KeyID(); return c; },
       "invalid_signature"},
      {"all-zero signature", kKeyed,
       [&] { Command c = good; c.Signature = Base64Std(Bytes(64, 0)); return c; }, "invalid_signature"},
      // accepted
      {"good", kKeyed, [&] { return good; }, ""},
      {"payload 16384 bytes", kKeyed, [&] { return signedV2(std::string(16384, 'A')); }, ""},
      {"uppercase key id", kKeyed,
       [&] { Command c = good; for (auto& ch : c.KeyID) ch = static_cast<char>(std::toupper(ch)); return c; },
       ""},
      {"key id and signature with white space around", kKeyed,
       [&] { Command c = good; c.KeyID = " " + c.KeyID + "\n"; c.Signature = "\n  " + c.Signature + " \r\n"; return c; },
       ""},
      {"version 0 without payload", kKeyed,
       [&] { Command c = v1Command(); c.Version = 0; return kp.Signed(c).value(); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Command cmd = c.make();
    // kAbsent goes through the free Verify, which must still run the shape checks before reporting
    // the missing key.
    Status s = c.verifier == kKeyed  ? keyed.Verify(cmd)
               : c.verifier == kEmpty ? empty.Verify(cmd)
                                      : Verify(nullptr, cmd);
    EXPECT_EQ(code(s), c.want);
  }
}

// Adding the group order L to S gives the same point equation but a
// non-canonical encoding; RFC 8032 requires S < L, so it must be refused.
TEST(VerifyTest, NonCanonicalScalarRefused) {
  auto kp = KeyPair::Generate().value();
  auto v = NewVerifier(kp.PublicKeyB64()).value();
  Command c = kp.Signed(v2Command()).value();
  ASSERT_EQ(code(v.Verify(c)), "");
  // Bytes 32 to 63 of the signature hold S, little-endian.
  Bytes sig = DecodeBase64Std(c.Signature).value();
  // L = 2^252 + 27742317777372353535851937790883648493, little-endian.
  const Bytes l = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // Adds L to S one byte at a time; for example, byte sum S[0] + 0xed + 0 keeps its low 8 bits and
  // passes sum >> 8 (0 or 1) on as the carry.
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    unsigned sum = sig[32 + i] + l[i] + carry;
    sig[32 + i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);  // S < L < 2^253, so S + L fits
  c.Signature = Base64Std(sig);
  // S + L satisfies the same point equation, so only the S < L rule can refuse it.
  EXPECT_EQ(code(v.Verify(c)), "invalid_signature");
}

// Each vector must verify, and flipping the low bit of the first signature byte must make it fail.
TEST(VerifyRawTest, Rfc8032Vectors) {
  struct Case {
    const char* pub;
    const char* msg;
    const char* sig;
  } cases[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
       "b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0"
       "f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f76098"
       "4dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pub);
    auto v = NewVerifier(Base64Std(hex(c.pub))).value();
    Bytes sig = hex(c.sig);
    EXPECT_TRUE(v.VerifyRaw(str(hex(c.msg)), sig));
    sig[0] ^= 1;
    EXPECT_FALSE(v.VerifyRaw(str(hex(c.msg)), sig));
  }
  // A verifier with no key refuses even a valid vector signature.
  EXPECT_FALSE(Verifier().VerifyRaw("", hex(cases[0].sig)));
}

TEST(VerifyRawTest, Wycheproof) {
  TAVRIN_REQUIRE_SHARED(shared);
  std::string text = testing::ReadFile(shared + "/vectors/wycheproof/ed25519_test.json");
  auto doc = json::Parse(text);
  ASSERT_TRUE(doc) << doc.error().Message();
  int checked = 0;
  for (const auto& group : (*doc)["testGroups"]) {
    Bytes pk = hex(group["publicKey"]["pk"].get<std::string>());
    // A key that NewVerifier refuses leaves v empty, so every test in that group counts as
    // rejected.
    auto v = NewVerifier(Base64Std(pk));
    for (const auto& t : group["tests"]) {
      const int id = t["tcId"].get<int>();
      const bool wantValid = t["result"].get<std::string>() == "valid";
      auto sig = DecodeHex(t["sig"].get<std::string>());
      // got is true only when the key parsed, the signature hex decoded and VerifyRaw accepted; a
      // failure at any step counts as rejection.
      bool got = v && sig && v->VerifyRaw(str(hex(t["msg"].get<std::string>())), *sig);
      EXPECT_EQ(got, wantValid) << "tcId " << id << ": " << t["comment"].get<std::string>();
      ++checked;
    }
  }
  // Counting every test ensures no group or test was skipped.
  EXPECT_EQ(checked, (*doc)["numberOfTests"].get<int>());
}

// Four threads each run 200 rounds against one const verifier; bad differs only in DeviceID, so
// each round exercises the full signature check.
TEST(VerifyTest, SharedVerifierFromManyThreads) {
  auto kp = KeyPair::Generate().value();
  const Verifier v = NewVerifier(kp.PublicKeyB64()).value();
  const Command good = kp.Signed(v2Command()).value();
  Command bad = good;
  bad.DeviceID = 43;
  std::vector<std::thread> threads;
  // Atomic because all threads add to it.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (!v.Verify(good)) ++wrong;
        if (v.Verify(bad)) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// "14 days and half a second old": now is kNow + 0.5 s and the age is 1,209,600.5 s, over the
// limit, so the sub-second part of now counts. In the matching future row, issued_at − now is
// 86,399.5 s, which is within the limit. The INT64_MIN and INT64_MAX rows require the age to be
// computed without overflow.
TEST(CheckFreshnessTest, Boundaries) {
  constexpr int64_t kNow = 1765700000;
  struct Case {
    const char* name;
    Time now;
    int64_t issuedAt;
    const char* want;
  } cases[] = {
      {"just issued", FromUnix(kNow), kNow, ""},
      {"exactly 14 days old", FromUnix(kNow), kNow - 1209600, ""},
      {"14 days and 1 s old", FromUnix(kNow), kNow - 1209601, "command_stale"},
      {"14 days and half a second old", FromUnix(kNow, 500'000'000), kNow - 1209600, "command_stale"},
      {"exactly 24 hours ahead", FromUnix(kNow), kNow + 86400, ""},
      {"24 hours and 1 s ahead", FromUnix(kNow), kNow + 86401, "command_future_skew"},
      {"24 hours ahead, clock half a second on", FromUnix(kNow, 500'000'000), kNow + 86400, ""},
      {"issued at zero", FromUnix(kNow), 0, "command_stale"},
      {"most negative issue time", FromUnix(kNow), INT64_MIN, "command_stale"},
      {"largest issue time", FromUnix(kNow), INT64_MAX, "command_future_skew"},
      {"clock at the zero time", kZeroTime, kNow, "command_future_skew"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Command cmd;
    // Only IssuedAt is set, so these cases depend on nothing else in the command.
    cmd.IssuedAt = c.issuedAt;
    EXPECT_EQ(code(CheckFreshness(c.now, cmd)), c.want);
  }
}

}  // namespace
}  // namespace tavrin::command
