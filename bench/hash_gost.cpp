// GOST 34.311-95 through IHash beside md_gost94 of the GOST provider for
// OpenSSL (Debian libengine-gost-openssl): the same algorithm, with the
// provider's own S-box.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "bench/support/hash_bench.h"
#include "crypto/hash/hash_factory.h"

namespace {

using namespace lumvarin;
using bench::TimeHash;

void OpenSslGost(benchmark::State& state) {
  static OSSL_PROVIDER* const gost = OSSL_PROVIDER_load(nullptr, "gostprov");
  static OSSL_PROVIDER* const base = OSSL_PROVIDER_load(nullptr, "default");
  EVP_MD* md =
      gost != nullptr && base != nullptr ? EVP_MD_fetch(nullptr, "md_gost94", nullptr) : nullptr;
  if (md == nullptr) {
    state.SkipWithError("md_gost94 unavailable (libengine-gost-openssl)");
    return;
  }
  bench::TimeEvpDigest(state, md);
  EVP_MD_free(md);
}

BENCHMARK_CAPTURE(TimeHash, gost34311, kHashIdGost34311)
    ->Name("gost34311/ours")
    ->Arg(16384)
    ->Arg(64);
BENCHMARK(OpenSslGost)->Name("gost34311/openssl")->Arg(16384)->Arg(64);

}  // namespace
