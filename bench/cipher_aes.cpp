// AES ECB throughput beside OpenSSL's EVP AES-ECB (AES-NI) in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "bench/support/cipher_bench.h"
#include "crypto/cipher/ecb.h"
#include "crypto/core/cpu_features.h"

namespace {

using namespace lumvarin;

// Registers paired throughput rows for AES ECB, one on the in-house AES-NI classes and one on
// OpenSSL. Both sides expand a key of 0x42 bytes outside the timed loop, which the shared bench
// helpers run.
template <class C>
void Ours(benchmark::State& state) {
  if (!HasAesNi()) state.SkipWithError("no AES-NI on this processor");
  const std::vector<uint8_t> key(C::kKeyBytes, 0x42);
  T_ECB<C> ecb;
  ecb.ExpandKey(key.data());
  bench::TimeEcb(state, ecb);
}

void Openssl(benchmark::State& state, const EVP_CIPHER* cipher, size_t key_bytes) {
  const std::vector<uint8_t> key(key_bytes, 0x42);
  bench::TimeEvp(state, cipher, key.data());
}

// One operation per lane count, each beside OpenSSL.
#define AES_NI_CASE(bits, lanes)                                                       \
  BENCHMARK(Ours<TAes##bits##NI<lanes>>)->Name("aes" #bits "_ecb_aesni_x" #lanes "/ours/4096"); \
  BENCHMARK_CAPTURE(Openssl, aes##bits##_x##lanes, EVP_aes_##bits##_ecb(), bits / 8)    \
      ->Name("aes" #bits "_ecb_aesni_x" #lanes "/openssl/4096");

// AES_NI_CASE(128, 4) times TAes128NI<4> against EVP_aes_128_ecb with a key of 128 / 8 = 16 bytes.
// On OpenSSL's side the lane count changes only the row's name.
AES_NI_CASE(128, 1)
AES_NI_CASE(128, 2)
AES_NI_CASE(128, 4)
AES_NI_CASE(128, 8)
AES_NI_CASE(256, 8)

}  // namespace
