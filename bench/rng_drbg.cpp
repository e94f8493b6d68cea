// Deterministic generators beside OpenSSL: the per-call generator of
// C_GenerateRandom (build, seed, 32 bytes, release) and one generator
// streaming 1 MiB, against RAND_bytes and an OpenSSL 3 HMAC-DRBG.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <vector>

#include "bench/support/rng_bench.h"
#include "crypto/rng/factory.h"
#include "cryptoki/random_data.h"

namespace {

// Times 32-byte requests and 1 MiB streams for our generators, RAND_bytes and an OpenSSL
// HMAC-DRBG. The HMAC-DRBG cases share two helpers: one hands back an instantiated context that
// the caller must free, the other fills a buffer from it. The request case does both inside the
// timed loop, so set-up counts; the stream case builds its context once before the loop. The
// RAND_bytes and own-stream cases pass only a size, and for ours an identifier, to the shared
// bench support.
constexpr size_t kStreamBytes = 1 << 20;

// Returns null when the fetch, the allocation or the instantiation fails. The null parent makes
// OpenSSL seed the generator from the system's entropy source.
EVP_RAND_CTX* NewOpensslHmacDrbg() {
  EVP_RAND* rand = EVP_RAND_fetch(nullptr, "HMAC-DRBG", nullptr);
  if (rand == nullptr) return nullptr;
  EVP_RAND_CTX* ctx = EVP_RAND_CTX_new(rand, nullptr);
  // The context holds its own reference to the algorithm, so this one is dropped at once, on
  // success and failure alike.
  EVP_RAND_free(rand);
  if (ctx == nullptr) return nullptr;
  // Writable arrays, because the parameter constructor takes a non-const char pointer; its size 0
  // means the length is taken from the terminated string.
  char mac[] = "HMAC", digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_MAC, mac, 0),
      OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_RAND_instantiate(ctx, 256, 0, nullptr, 0, params) != 1) {
    EVP_RAND_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

bool OpensslHmacDrbgGenerate(EVP_RAND_CTX* ctx, uint8_t* out, size_t n) {
  size_t max = 0;
  OSSL_PARAM query[] = {OSSL_PARAM_construct_size_t(OSSL_RAND_PARAM_MAX_REQUEST, &max),
                        OSSL_PARAM_construct_end()};
  // Asked on every call, so the query is part of the measured time. A maximum of 0 has to stop
  // here, since the loop below would then never advance.
  if (EVP_RAND_CTX_get_params(ctx, query) != 1 || max == 0) return false;
  for (size_t done = 0; done < n;) {
    // The last piece may be shorter: with a maximum of 65536, 1 MiB takes 16 calls and 32 bytes
    // take one.
    const size_t len = n - done < max ? n - done : max;
    if (EVP_RAND_generate(ctx, out + done, len, 256, 0, nullptr, 0) != 1) return false;
    done += len;
  }
  return true;
}

void BM_RequestOurs(benchmark::State& state) {
  uint8_t buf[32];
  for (auto _ : state) {
    if (lumvarin::GenerateRandomBytes(buf, sizeof buf) != CKR_OK) {
      state.SkipWithError("generation failed");
      break;
    }
    benchmark::DoNotOptimize(buf);
  }
  state.SetBytesProcessed(state.iterations() * 32);
}

void BM_RequestOpenssl(benchmark::State& state) { lumvarin::bench::TimeRandBytes(state, 32); }

void BM_RequestOpensslHmacDrbg(benchmark::State& state) {
  uint8_t buf[32];
  for (auto _ : state) {
    EVP_RAND_CTX* ctx = NewOpensslHmacDrbg();
    if (ctx == nullptr || !OpensslHmacDrbgGenerate(ctx, buf, sizeof buf)) {
      // Serves both failures, as freeing a null context does nothing.
      EVP_RAND_CTX_free(ctx);
      state.SkipWithError("HMAC-DRBG failed");
      break;
    }
    EVP_RAND_CTX_free(ctx);
    benchmark::DoNotOptimize(buf);
  }
  state.SetBytesProcessed(state.iterations() * 32);
}

// One generator of the given identifier, seeded once, streaming 1 MiB per
// iteration.
void BM_StreamOurs(benchmark::State& state, lumvarin::RngAlgorithmId id) {
  lumvarin::bench::TimeGenerator(state, id, kStreamBytes);
}

void BM_StreamOpenssl(benchmark::State& state) { lumvarin::bench::TimeRandBytes(state, kStreamBytes); }

void BM_StreamOpensslHmacDrbg(benchmark::State& state) {
  EVP_RAND_CTX* ctx = NewOpensslHmacDrbg();
  if (ctx == nullptr) {
    state.SkipWithError("HMAC-DRBG not available");
    return;
  }
  std::vector<uint8_t> buf(kStreamBytes);
  for (auto _ : state) {
    if (!OpensslHmacDrbgGenerate(ctx, buf.data(), buf.size())) {
      state.SkipWithError("HMAC-DRBG failed");
      break;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_RAND_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kStreamBytes));
}

}  // namespace

BENCHMARK(BM_RequestOurs)->Name("random_request_32/ours");
BENCHMARK(BM_RequestOpenssl)->Name("random_request_32/openssl");
BENCHMARK(BM_RequestOpensslHmacDrbg)->Name("random_request_32/openssl_hmac_drbg");

// The 1 MiB stream: the generator of C_GenerateRandom, then the fastest
// block variant (AES-128 on AES-NI).
BENCHMARK_CAPTURE(BM_StreamOurs, gost, lumvarin::kFrontEndRngId)->Name("random_stream_1MiB/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamOpenssl)->Name("random_stream_1MiB/openssl")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamOpensslHmacDrbg)->Name("random_stream_1MiB/openssl_hmac_drbg")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StreamOurs, aes, lumvarin::MakeRngId(lumvarin::kRngDstu4145, lumvarin::kDrbgAes128))
    ->Name("random_stream_1MiB_aes128/ours")->Unit(benchmark::kMillisecond);
// The same function as in the pair above, registered again so that the AES-128 line has a peer
// under its own name.
BENCHMARK(BM_StreamOpenssl)->Name("random_stream_1MiB_aes128/openssl")->Unit(benchmark::kMillisecond);

// HMAC_DRBG over SHA-256 beside OpenSSL's, the like-for-like pair.
BENCHMARK_CAPTURE(BM_StreamOurs, hmac, lumvarin::MakeRngId(lumvarin::kRngHmacDrbg, 0x14))
    ->Name("hmac_drbg_sha256_stream_1MiB/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamOpensslHmacDrbg)->Name("hmac_drbg_sha256_stream_1MiB/openssl")->Unit(benchmark::kMillisecond);
