// GOST 34.311-95 through IHash beside md_gost94 of the GOST provider for
// OpenSSL (Debian libengine-gost-openssl): the same algorithm, with the
// provider's own S-box.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdint>
#include <vector>

#include "crypto/core/status.h"
#include "crypto/hash/hash_factory.h"
#include "crypto/hash/ihash.h"

namespace {

using namespace lumvarin;

std::vector<uint8_t> Input(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
  return v;
}

void Ours(benchmark::State& state) {
  const auto input = Input(static_cast<size_t>(state.range(0)));
  IHash* h = nullptr;
  if (CreateHash(kHashIdGost34311, &h) != kOk) {
    state.SkipWithError("CreateHash failed");
    return;
  }
  uint8_t digest[32];
  for (auto _ : state) {
    (void)h->Init(nullptr, 0);
    (void)h->Update(input.data(), input.size());
    (void)h->Final();
    (void)h->GetDigest(digest, sizeof digest);
    benchmark::DoNotOptimize(digest);
  }
  h->Release();
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void OpenSslGost(benchmark::State& state) {
  static OSSL_PROVIDER* const gost = OSSL_PROVIDER_load(nullptr, "gostprov");
  static OSSL_PROVIDER* const base = OSSL_PROVIDER_load(nullptr, "default");
  EVP_MD* md =
      gost != nullptr && base != nullptr ? EVP_MD_fetch(nullptr, "md_gost94", nullptr) : nullptr;
  if (md == nullptr) {
    state.SkipWithError("md_gost94 unavailable (libengine-gost-openssl)");
    return;
  }
  const auto input = Input(static_cast<size_t>(state.range(0)));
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
  EVP_MD_free(md);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(Ours)->Name("gost34311/ours")->Arg(16384)->Arg(64);
BENCHMARK(OpenSslGost)->Name("gost34311/openssl")->Arg(16384)->Arg(64);

}  // namespace
