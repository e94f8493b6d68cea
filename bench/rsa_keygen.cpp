// RSA key-pair generation, the prime search and the probable-prime test
// beside OpenSSL in one run.
//
// Key generation (N = 1024, 2048, 3072, 4096, e = 3 on both sides) is timed
// as many single runs; each line gives the mean, median, standard
// deviation, coefficient of variation, min and max. Implementation names:
// "ours" is thread mode 0 (serial), "mode1" to "mode3" our parallel
// strategies, "openssl" EVP_PKEY_keygen. The closing table prints
// time(peer) / time(mode 0): for "mode1" a value below 1 means mode 1 is
// faster (mode 1's speed-up over mode 0 is its inverse).
//
// Our key generation asks 50 Miller-Rabin rounds per prime; OpenSSL's
// BN_check_prime does 64 below 2048 bits and 128 above, its key generation
// as many. One round of each is timed too ("prime_round": ours with one
// round, OpenSSL's the power that makes one round), as is a whole test of a prime
// ("prime_test": our 50 rounds against BN_check_prime) and a search for a
// prime of k bits with e = 3 ("prime_search" against BN_generate_prime_ex).
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <string>
#include <vector>

#include "crypto/ring/barrett_reducer.h"
#include "crypto/rng/factory.h"
#include "crypto/rng/irng.h"
#include "crypto/rsa/prime_generator.h"
#include "crypto/rsa/rsa_factory.h"
#include "crypto/rsa/rsa_params.h"
#include "crypto/sig/signature.h"
#include "bench/support/pair_counters.h"

namespace lumvarin {
namespace {

// A cheap generator, seeded afresh for every call: each repetition of a
// case draws other primes (a seed of the calendar second gave every
// repetition within one second the same key).
RngPtr FastGenerator() {
  static uint32_t next_seed = 0x5eed0001u;
  IRNG* raw = nullptr;
  if (CreateRng(MakeRngId(kRngTestSimple, 0), &raw) != kOk) return nullptr;
  uint8_t seed[4];
  const uint32_t s = next_seed++;
  for (int i = 0; i < 4; ++i) seed[i] = static_cast<uint8_t>(s >> (8 * i));
  static_cast<void>(raw->Init(seed, sizeof seed));
  return RngPtr(raw);
}

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

void Spread(benchmark::internal::Benchmark* b, int repetitions) {
  b->Iterations(1)
      ->Repetitions(repetitions)
      ->ReportAggregatesOnly(true)
      ->ComputeStatistics("min", Min)
      ->ComputeStatistics("max", Max)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

// --- Key generation

void OurKeyGen(benchmark::State& state, int bits, int mode) {
  RngPtr rng = FastGenerator();
  IDSPrivateKey* key = nullptr;
  if (CreateIFSigner(kAlgRsa1, rng.get(), bits, 0, mode, &key) != kOk) {
    state.SkipWithError("no key object");
    return;
  }
  for (auto _ : state) {
    if (key->GenerateKey() != kOk) state.SkipWithError("key generation failed");
  }
  static_cast<void>(key->Release());
}

// Milliseconds of one key generation in a new key object; negative when it
// failed.
double TimedKeyGen(int bits, int mode) {
  RngPtr rng = FastGenerator();
  IDSPrivateKey* key = nullptr;
  if (CreateIFSigner(kAlgRsa1, rng.get(), bits, 0, mode, &key) != kOk) return -1;
  const auto start = std::chrono::steady_clock::now();
  const Status status = key->GenerateKey();
  const auto end = std::chrono::steady_clock::now();
  static_cast<void>(key->Release());
  if (status != kOk) return -1;
  return std::chrono::duration<double, std::milli>(end - start).count();
}

void KeyGenModes(benchmark::State& state, int bits, int mode, int keys) {
  std::vector<double> serial, parallel;
  for (auto _ : state) {
    for (int i = 0; i < keys; ++i) {
      const bool serialFirst = i % 2 == 0;
      const double first = TimedKeyGen(bits, serialFirst ? 0 : mode);
      const double second = TimedKeyGen(bits, serialFirst ? mode : 0);
      if (first < 0 || second < 0) {
        state.SkipWithError("key generation failed");
        return;
      }
      serial.push_back(serialFirst ? first : second);
      parallel.push_back(serialFirst ? second : first);
    }
  }
  const std::string impl = "mode" + std::to_string(mode);
  bench::SetPairCounters(state, impl, serial, parallel);
  const double serialMean = std::accumulate(serial.begin(), serial.end(), 0.0) / static_cast<double>(serial.size());
  const double parallelMean =
      std::accumulate(parallel.begin(), parallel.end(), 0.0) / static_cast<double>(parallel.size());
  state.counters["ours_mean"] = serialMean;
  state.counters[impl + "_mean"] = parallelMean;
  state.counters["mean_ratio"] = parallelMean / serialMean;
  state.counters["keys"] = keys;
}

void OpensslKeyGen(benchmark::State& state, int bits) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  BIGNUM* e = BN_new();
  BN_set_word(e, 3);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits);
  EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e);
  for (auto _ : state) {
    EVP_PKEY* pkey = nullptr;
    if (EVP_PKEY_keygen(ctx, &pkey) != 1) state.SkipWithError("EVP_PKEY_keygen failed");
    EVP_PKEY_free(pkey);
  }
  BN_free(e);
  EVP_PKEY_CTX_free(ctx);
}

// --- The probable-prime test and the search, k-bit primes

template <unsigned K>
using Gen = TPrimeGenerator<K, TBigReg<K>, TLargeNum<K>, TBarrettReducer<K, TLargeNum<K>>>;

BIGNUM* PeerPrime(int bits) {
  BIGNUM* p = BN_new();
  BN_generate_prime_ex(p, bits, 0, nullptr, nullptr, nullptr);
  return p;
}

template <unsigned K>
void OurPrimeTest(benchmark::State& state, uint32_t rounds) {
  RngPtr rng = FastGenerator();
  BIGNUM* p = PeerPrime(K);
  TBigReg<K> r;
  BN_bn2lebinpad(p, reinterpret_cast<unsigned char*>(r.words), K / 8);
  const Gen<K> gen(rng.get());
  for (auto _ : state) {
    bool prime = false;
    if (gen.IsProbablePrime(r, rounds, prime) != kOk || !prime) state.SkipWithError("prime rejected");
  }
  BN_free(p);
}

template <unsigned K>
void OpensslPrimeTest(benchmark::State& state) {
  BIGNUM* p = PeerPrime(K);
  BN_CTX* ctx = BN_CTX_new();
  for (auto _ : state) {
    if (BN_check_prime(p, ctx, nullptr) != 1) state.SkipWithError("prime rejected");
  }
  BN_CTX_free(ctx);
  BN_free(p);
}

// One round of OpenSSL's test is one Montgomery power base^t mod p (its
// BN_check_prime does not run fewer than 64 rounds, so it is timed here as
// that power with a prepared Montgomery context).
template <unsigned K>
void OpensslPrimeRound(benchmark::State& state) {
  BIGNUM* p = PeerPrime(K);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *t = BN_dup(p), *a = BN_new(), *x = BN_new();
  BN_sub_word(t, 1);
  while (!BN_is_odd(t)) BN_rshift1(t, t);
  BN_rand_range(a, p);
  BN_MONT_CTX* mont = BN_MONT_CTX_new();
  BN_MONT_CTX_set(mont, p, ctx);
  for (auto _ : state) {
    if (BN_mod_exp_mont(x, a, t, p, ctx, mont) != 1) state.SkipWithError("power failed");
  }
  BN_MONT_CTX_free(mont);
  BN_free(t);
  BN_free(a);
  BN_free(x);
  BN_CTX_free(ctx);
  BN_free(p);
}

template <unsigned K>
void OurPrimeSearch(benchmark::State& state) {
  RngPtr rng = FastGenerator();
  TBigReg<K> lower, upper, e, out;
  lower[K / 32 - 1] = 0x80000000u;
  for (size_t i = 0; i < K / 32; ++i) upper[i] = 0xFFFFFFFFu;
  e[0] = 3;
  const Gen<K> gen(rng.get());
  for (auto _ : state) {
    if (gen.GeneratePrime(lower, upper, e, out, kKeyGenerationRounds) != kOk) state.SkipWithError("no prime");
  }
}

template <unsigned K>
void OpensslPrimeSearch(benchmark::State& state) {
  BIGNUM* p = BN_new();
  for (auto _ : state) {
    if (BN_generate_prime_ex(p, K, 0, nullptr, nullptr, nullptr) != 1) state.SkipWithError("no prime");
  }
  BN_free(p);
}

template <unsigned K>
void RegisterPrimes() {
  const std::string k = "/" + std::to_string(K);
  benchmark::RegisterBenchmark(("prime_round/ours" + k).c_str(), OurPrimeTest<K>, 1u)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(("prime_round/openssl" + k).c_str(), OpensslPrimeRound<K>)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(("prime_test/ours" + k).c_str(), OurPrimeTest<K>, kKeyGenerationRounds)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("prime_test/openssl" + k).c_str(), OpensslPrimeTest<K>)
      ->Unit(benchmark::kMillisecond);
  Spread(benchmark::RegisterBenchmark(("prime_search/ours" + k).c_str(), OurPrimeSearch<K>), 20);
  Spread(benchmark::RegisterBenchmark(("prime_search/openssl" + k).c_str(), OpensslPrimeSearch<K>), 20);
}

void RegisterKeyGen(int bits, int repetitions) {
  const std::string n = "/" + std::to_string(bits);
  Spread(benchmark::RegisterBenchmark(("keygen/ours" + n).c_str(), OurKeyGen, bits, 0), repetitions);
  for (int mode = 1; mode <= 3; ++mode) {
    Spread(benchmark::RegisterBenchmark(("keygen/mode" + std::to_string(mode) + n).c_str(), OurKeyGen, bits, mode),
           repetitions);
  }
  Spread(benchmark::RegisterBenchmark(("keygen/openssl" + n).c_str(), OpensslKeyGen, bits), repetitions);
}

// Pairs of keys per mode and size: enough that the ratio of two medians of
// a random time settles (a few minutes for all sizes).
void RegisterKeyGenModes(int bits, int keys) {
  for (int mode = 1; mode <= 3; ++mode) {
    const std::string name = "keygen_modes/mode" + std::to_string(mode) + "/" + std::to_string(bits);
    benchmark::RegisterBenchmark(name.c_str(), KeyGenModes, bits, mode, keys)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

const int kRegistered = [] {
  RegisterPrimes<512>();
  RegisterPrimes<1024>();
  RegisterKeyGen(1024, 30);
  RegisterKeyGen(2048, 20);
  RegisterKeyGen(3072, 8);
  RegisterKeyGen(4096, 5);
  RegisterKeyGenModes(1024, 200);
  RegisterKeyGenModes(2048, 100);
  RegisterKeyGenModes(3072, 60);
  RegisterKeyGenModes(4096, 40);
  return 0;
}();

}  // namespace
}  // namespace lumvarin
