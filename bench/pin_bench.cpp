// The managed lock's PIN derivation next to its floor: PBKDF2-HMAC-SHA256
// with N iterations needs at least 2N SHA-256 block compressions, so hashing
// 2N 64-byte blocks in one pass is the least any implementation can spend.
// The ratio shows what the derivation wastes beyond the hashing itself.
#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <vector>

#include "managedlock/state.h"

namespace {

void BM_DerivePIN(benchmark::State& state) {
  tavrin::Bytes salt(32, 0x5a);
  for (auto _ : state) {
    auto h = tavrin::managedlock::DerivePIN("482916", salt);
    if (!h) state.SkipWithError("derivation failed");
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_DerivePIN)->Unit(benchmark::kMillisecond);

void BM_Sha256Floor(benchmark::State& state) {
  const size_t blocks = 2 * static_cast<size_t>(tavrin::managedlock::kPINIterations);
  std::vector<unsigned char> data(64 * 1024, 0xa5);
  unsigned char out[32];
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    size_t left = blocks * 64;
    while (left > 0) {
      size_t n = std::min(left, data.size());
      EVP_DigestUpdate(ctx, data.data(), n);
      left -= n;
    }
    EVP_DigestFinal_ex(ctx, out, nullptr);
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Sha256Floor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
