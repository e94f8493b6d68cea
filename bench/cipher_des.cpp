// DES and 3DES ECB throughput beside OpenSSL (DES from the legacy provider).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "bench/support/cipher_bench.h"
#include "crypto/cipher/ecb.h"

namespace {

using namespace lumvarin;

// Times DES and triple DES in ECB mode, in-house and through OpenSSL, all keyed from this one
// 24-byte array. Single DES takes the first 8 bytes, triple DES all 24 as three different keys.
const std::vector<uint8_t> kKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x23, 0x45, 0x67, 0x89,
                                   0xab, 0xcd, 0xef, 0x01, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23};

void OursDes(benchmark::State& state) {
  T_ECB<CDes> ecb;
  if (ecb.SetKey(kKey.data()) != 0) state.SkipWithError("key refused");
  bench::TimeEcb(state, ecb);
}

void OursTripleDes(benchmark::State& state) {
  T_ECB<CTripleDes> ecb;
  // The length is in bits: 24 bytes * 8 = 192.
  if (ecb.SetKey(kKey.data(), 192, 1) != 0) state.SkipWithError("key refused");
  bench::TimeEcb(state, ecb);
}

void Openssl(benchmark::State& state, const char* name) {
  // Being static, the provider is loaded on the first call and kept for later ones. It must
  // precede the fetch, because DES-ECB is found only once the legacy provider is loaded.
  static OSSL_PROVIDER* legacy = bench::LoadProviderBesideDefault("legacy");
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (cipher == nullptr || legacy == nullptr) {
    state.SkipWithError("OpenSSL cipher not available");
    return;
  }
  bench::TimeEvp(state, cipher, kKey.data());
  EVP_CIPHER_free(cipher);
}

BENCHMARK(OursDes)->Name("des_ecb/ours/4096");
BENCHMARK_CAPTURE(Openssl, des, "DES-ECB")->Name("des_ecb/openssl/4096");
BENCHMARK(OursTripleDes)->Name("tdes3_ecb/ours/4096");
BENCHMARK_CAPTURE(Openssl, tdes, "DES-EDE3-ECB")->Name("tdes3_ecb/openssl/4096");

}  // namespace
