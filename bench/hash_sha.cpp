// SHA-1, SHA-256 and SHA-512 through IHash beside OpenSSL's EVP digests.
// The "-noshaext" operations run our fastest kernels that do without the SHA
// extensions; compare them with OpenSSL started with its SHA extensions masked:
//   OPENSSL_ia32cap="~0x0:~0x20000000" bench_hash_sha
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "bench/support/hash_bench.h"
#include "crypto/core/cpu_features.h"
#include "crypto/hash/hash_factory.h"
#include "crypto/hash/sha.h"

namespace {

using namespace lumvarin;
using bench::TimeHash;

void OpenSsl(benchmark::State& state, const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) {
    state.SkipWithError("EVP_MD_fetch failed");
    return;
  }
  bench::TimeEvpDigest(state, md);
  EVP_MD_free(md);
}

// Our fastest kernels that do without the SHA extensions, on whole blocks.
template <class Word>
void OursWithoutShaExtensions(benchmark::State& state,
                              void (*kernel)(Word*, const uint8_t*, size_t)) {
  const auto input = bench::HashInput(static_cast<size_t>(state.range(0)));
  Word words[8] = {};
  for (auto _ : state) {
    kernel(words, input.data(), input.size() / (16 * sizeof(Word)));
    benchmark::DoNotOptimize(words);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

sha_detail::Sha1Kernel Sha1WithoutExtensions() {
  return HasAvx2() && HasBmi2() ? sha_detail::Sha1Avx2 : sha_detail::Sha1Portable;
}
sha_detail::Sha256Kernel Sha256WithoutExtensions() {
  return HasAvx2() && HasBmi2() ? sha_detail::Sha256Avx2 : sha_detail::Sha256Portable;
}
sha_detail::Sha512Kernel Sha512WithoutExtensions() {
  return HasAvx2() && HasBmi2() ? sha_detail::Sha512Avx2 : sha_detail::Sha512Portable;
}

#define LUMVARIN_SHA_BENCH(name, kind, md_name, kernel)                                   \
  BENCHMARK_CAPTURE(TimeHash, name, MakeHashAlgorithmId(kind))->Name(#name "/ours")->Arg(16384)->Arg(64);          \
  BENCHMARK_CAPTURE(OpenSsl, name, md_name)->Name(#name "/openssl")->Arg(16384)->Arg(64); \
  BENCHMARK_CAPTURE(OursWithoutShaExtensions, name, kernel)                               \
      ->Name(#name "-noshaext/ours")                                                      \
      ->Arg(16384);                                                                       \
  BENCHMARK_CAPTURE(OpenSsl, name, md_name)->Name(#name "-noshaext/openssl")->Arg(16384)

LUMVARIN_SHA_BENCH(sha1, kHashSha1, "SHA1", Sha1WithoutExtensions());
LUMVARIN_SHA_BENCH(sha256, kHashSha256, "SHA256", Sha256WithoutExtensions());
LUMVARIN_SHA_BENCH(sha512, kHashSha512, "SHA512", Sha512WithoutExtensions());

}  // namespace
