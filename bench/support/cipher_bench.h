// The timed loops of the cipher benchmarks: one buffer encrypted in place per
// iteration, by this project's ECB class or through an OpenSSL EVP context.
#pragma once

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumvarin::bench {

inline constexpr size_t kCipherBufferBytes = 4096;

// Encrypts the buffer in place with an ECB object whose key is already set.
template <class Ecb>
void TimeEcb(benchmark::State& state, Ecb& ecb) {
  std::vector<uint8_t> buf(kCipherBufferBytes, 0x17);
  for (auto _ : state) {
    ecb.EncryptBlocks(buf.data(), buf.data(), kCipherBufferBytes / Ecb::kUnitBytes);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCipherBufferBytes));
}

// Encrypts the buffer in place through OpenSSL, padding off; iv may be null.
inline void TimeEvp(benchmark::State& state, const EVP_CIPHER* cipher, const uint8_t* key,
                    const uint8_t* iv = nullptr) {
  std::vector<uint8_t> buf(kCipherBufferBytes, 0x17);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int n = 0;
  for (auto _ : state) {
    EVP_EncryptUpdate(ctx, buf.data(), &n, buf.data(), static_cast<int>(kCipherBufferBytes));
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCipherBufferBytes));
}

// Loads an OpenSSL provider, and the default one beside it: loading any
// provider explicitly stops the implicit default. Null when `name` is missing.
inline OSSL_PROVIDER* LoadProviderBesideDefault(const char* name) {
  OSSL_PROVIDER* provider = OSSL_PROVIDER_load(nullptr, name);
  static_cast<void>(OSSL_PROVIDER_load(nullptr, "default"));
  return provider;
}

}  // namespace lumvarin::bench
