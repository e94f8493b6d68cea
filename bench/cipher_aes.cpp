// AES ECB throughput beside OpenSSL's EVP AES-ECB (AES-NI) in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "crypto/cipher/ecb.h"
#include "crypto/core/cpu_features.h"

namespace {

using namespace lumvarin;

constexpr size_t kBytes = 4096;

template <class C>
void Ours(benchmark::State& state) {
  if (!HasAesNi()) state.SkipWithError("no AES-NI on this processor");
  std::vector<uint8_t> key(C::kKeyBytes, 0x42), buf(kBytes, 0x17);
  T_ECB<C> ecb;
  ecb.ExpandKey(key.data());
  const unsigned units = kBytes / T_ECB<C>::kUnitBytes;
  for (auto _ : state) {
    ecb.EncryptBlocks(buf.data(), buf.data(), units);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void Openssl(benchmark::State& state, const EVP_CIPHER* cipher, size_t key_bytes) {
  std::vector<uint8_t> key(key_bytes, 0x42), buf(kBytes, 0x17);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int n = 0;
  for (auto _ : state) {
    EVP_EncryptUpdate(ctx, buf.data(), &n, buf.data(), static_cast<int>(kBytes));
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

// One operation per lane count, each beside OpenSSL.
#define AES_NI_CASE(bits, lanes)                                                       \
  BENCHMARK(Ours<TAes##bits##NI<lanes>>)->Name("aes" #bits "_ecb_aesni_x" #lanes "/ours/4096"); \
  BENCHMARK_CAPTURE(Openssl, aes##bits##_x##lanes, EVP_aes_##bits##_ecb(), bits / 8)    \
      ->Name("aes" #bits "_ecb_aesni_x" #lanes "/openssl/4096");

AES_NI_CASE(128, 1)
AES_NI_CASE(128, 2)
AES_NI_CASE(128, 4)
AES_NI_CASE(128, 8)
AES_NI_CASE(256, 8)

}  // namespace
