// DES and 3DES ECB throughput beside OpenSSL (DES from the legacy provider).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdint>
#include <vector>

#include "crypto/cipher/ecb.h"

namespace {

using namespace lumvarin;

constexpr size_t kBytes = 4096;
const std::vector<uint8_t> kKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x23, 0x45, 0x67, 0x89,
                                   0xab, 0xcd, 0xef, 0x01, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23};

void OursDes(benchmark::State& state) {
  std::vector<uint8_t> buf(kBytes, 0x17);
  T_ECB<CDes> ecb;
  if (ecb.SetKey(kKey.data()) != 0) state.SkipWithError("key refused");
  for (auto _ : state) {
    ecb.EncryptBlocks(buf.data(), buf.data(), kBytes / 8);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void OursTripleDes(benchmark::State& state) {
  std::vector<uint8_t> buf(kBytes, 0x17);
  T_ECB<CTripleDes> ecb;
  if (ecb.SetKey(kKey.data(), 192, 1) != 0) state.SkipWithError("key refused");
  for (auto _ : state) {
    ecb.EncryptBlocks(buf.data(), buf.data(), kBytes / 8);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void Openssl(benchmark::State& state, const char* name) {
  static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  static OSSL_PROVIDER* fallback = OSSL_PROVIDER_load(nullptr, "default");
  (void)fallback;
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (cipher == nullptr || legacy == nullptr) {
    state.SkipWithError("OpenSSL cipher not available");
    return;
  }
  std::vector<uint8_t> buf(kBytes, 0x17);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, cipher, nullptr, kKey.data(), nullptr);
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

BENCHMARK(OursDes)->Name("des_ecb/ours/4096");
BENCHMARK_CAPTURE(Openssl, des, "DES-ECB")->Name("des_ecb/openssl/4096");
BENCHMARK(OursTripleDes)->Name("tdes3_ecb/ours/4096");
BENCHMARK_CAPTURE(Openssl, tdes, "DES-EDE3-ECB")->Name("tdes3_ecb/openssl/4096");

}  // namespace
