// The timed loops of the hash benchmarks: a message of state.range(0) bytes
// hashed whole per iteration (Init, Update, Final, digest), by an IHash
// object of this project or through an OpenSSL EVP digest.
#pragma once

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "crypto/core/status.h"
#include "crypto/hash/hash_factory.h"
#include "crypto/hash/ihash.h"

namespace lumvarin::bench {

// The message of n bytes every hash benchmark hashes.
inline std::vector<uint8_t> HashInput(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
  return v;
}

inline void TimeHash(benchmark::State& state, HashAlgorithmId id) {
  const auto input = HashInput(static_cast<size_t>(state.range(0)));
  IHash* h = nullptr;
  if (CreateHash(id, &h) != kOk) {
    state.SkipWithError("CreateHash failed");
    return;
  }
  uint8_t digest[64];
  for (auto _ : state) {
    (void)h->Init(nullptr, 0);
    (void)h->Update(input.data(), input.size());
    (void)h->Final();
    (void)h->GetDigest(digest, sizeof digest);
    benchmark::DoNotOptimize(digest);
  }
  (void)h->Release();
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// md is fetched once by the caller, as an application that cares about
// speed does.
inline void TimeEvpDigest(benchmark::State& state, const EVP_MD* md) {
  const auto input = HashInput(static_cast<size_t>(state.range(0)));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, input.data(), input.size());
    EVP_DigestFinal_ex(ctx, digest, &len);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace lumvarin::bench
