// GOST 28147-89 throughput beside the OpenSSL GOST provider. The provider
// offers no ECB mode, so its CBC encryption stands in: one block encryption
// and one 64-bit XOR per block.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/support/cipher_bench.h"
#include "crypto/cipher/ecb.h"

namespace {

using namespace lumvarin;

void Ours(benchmark::State& state) {
  const std::vector<uint8_t> key(32, 0x42);
  T_ECB<CGOST2814789> ecb;
  std::memcpy(ecb.key, key.data(), 32);
  bench::TimeEcb(state, ecb);
}

void GostProvider(benchmark::State& state) {
  static OSSL_PROVIDER* gost = bench::LoadProviderBesideDefault("gostprov");
  EVP_CIPHER* cipher = gost ? EVP_CIPHER_fetch(nullptr, "gost89-cbc", nullptr) : nullptr;
  if (cipher == nullptr) {
    state.SkipWithError("OpenSSL GOST provider (libengine-gost-openssl) not available");
    return;
  }
  const std::vector<uint8_t> key(32, 0x42), iv(8, 0);
  bench::TimeEvp(state, cipher, key.data(), iv.data());
  EVP_CIPHER_free(cipher);
}

BENCHMARK(Ours)->Name("gost28147_encrypt/ours/4096");
BENCHMARK(GostProvider)->Name("gost28147_encrypt/gostprov/4096");

}  // namespace
