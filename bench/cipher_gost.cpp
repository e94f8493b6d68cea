// GOST 28147-89 throughput beside the OpenSSL GOST provider. The provider
// offers no ECB mode, so its CBC encryption stands in: one block encryption
// and one 64-bit XOR per block.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "crypto/cipher/ecb.h"

namespace {

using namespace lumvarin;

constexpr size_t kBytes = 4096;

void Ours(benchmark::State& state) {
  std::vector<uint8_t> key(32, 0x42), buf(kBytes, 0x17);
  T_ECB<CGOST2814789> ecb;
  std::memcpy(ecb.key, key.data(), 32);
  for (auto _ : state) {
    ecb.EncryptBlocks(buf.data(), buf.data(), kBytes / 8);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void GostProvider(benchmark::State& state) {
  static OSSL_PROVIDER* gost = OSSL_PROVIDER_load(nullptr, "gostprov");
  static OSSL_PROVIDER* fallback = OSSL_PROVIDER_load(nullptr, "default");
  (void)fallback;
  EVP_CIPHER* cipher = gost ? EVP_CIPHER_fetch(nullptr, "gost89-cbc", nullptr) : nullptr;
  if (cipher == nullptr) {
    state.SkipWithError("OpenSSL GOST provider (libengine-gost-openssl) not available");
    return;
  }
  std::vector<uint8_t> key(32, 0x42), iv(8, 0), buf(kBytes, 0x17);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data());
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int n = 0;
  for (auto _ : state) {
    EVP_EncryptUpdate(ctx, buf.data(), &n, buf.data(), static_cast<int>(kBytes));
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

BENCHMARK(Ours)->Name("gost28147_encrypt/ours/4096");
BENCHMARK(GostProvider)->Name("gost28147_encrypt/gostprov/4096");

}  // namespace
