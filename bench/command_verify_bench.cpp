// Cost of verifying one signed command, next to a bare EVP_DigestVerify over
// the same bytes with the same key: the difference is what our checks, the
// Base64 decoding and the canonical bytes add.

#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include "command/verifier.h"
#include "tools/signer/signer.h"

namespace {

using tavrin::command::Command;

// Members are initialized in declaration order, so kp exists before verifier is built from its
// Base64 public key. The command is signed once in the constructor, and every iteration verifies
// the same bytes.
struct Fixture {
  tavrin::signer::KeyPair kp = tavrin::signer::KeyPair::Generate().value();
  tavrin::command::Verifier verifier = tavrin::command::NewVerifier(kp.PublicKeyB64()).value();
  Command cmd;
  Fixture() {
    cmd.Version = 2;
    cmd.PayloadB64 = "eyJwaW4iOiIxMjM0IiwibWVzc2FnZSI6IlBsZWFzZSByZXR1cm4gdGhpcyBjb21wdXRlciJ9";
    cmd.CommandUUID = "5f1c0b7e-2d4a-4c1e-9a57-0b6d3f2e8c11";
    cmd.Action = "managed_lock";
    cmd.DeviceID = 42;
    cmd.IssuedAt = 1765700000;
    (void)kp.Sign(cmd);
  }
};

// A function-local static, so the key pair is generated on the first call only and both benchmarks
// share it.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Verify(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    tavrin::Status s = f.verifier.Verify(f.cmd);
    if (!s) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Verify)->Unit(benchmark::kMicrosecond);

void BM_RawDigestVerify(benchmark::State& state) {
  Fixture& f = fixture();
  // Canonical bytes, the decoded signature and the key are prepared outside the loop. The baseline
  // therefore times only context setup and the Ed25519 check.
  const std::string msg = tavrin::command::CanonicalBytes(f.cmd);
  const tavrin::Bytes sig = tavrin::DecodeBase64Std(f.cmd.Signature).value();
  const tavrin::Bytes& pub = f.verifier.PublicKey();
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 is one-shot: init takes a null digest, and EVP_DigestVerify checks the whole message
    // in one call.
    int ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
             EVP_DigestVerify(ctx, sig.data(), sig.size(),
                              reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(ok);
  }
  EVP_PKEY_free(pkey);
}
BENCHMARK(BM_RawDigestVerify)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
