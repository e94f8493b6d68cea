// Montgomery rings beside OpenSSL: the Montgomery product and square
// (BN_mod_mul_montgomery) from 1024 to 16384 bits, the private-size power with
// the stored exponent (BN_mod_exp_mont_consttime) and the public power e =
// 65537 (BN_mod_exp_mont), for the serial, two-thread and parallel-loop rings.
// The OpenSSL cases are registered under each flavour's operation name so every
// flavour gets its own ratio; where the threaded flavours sit at the serial
// speed they run serially (below the team threshold of crypto/ring/limbs.h).
// On a shared, loaded host the two halves of a pair of cases run seconds
// apart under different loads, so the "alternating" cases also time ours and
// OpenSSL's back to back, many pairs in one loop (the order swapped every
// pair), and report the ratios of the medians and of the minima.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/support/pair_counters.h"
#include "crypto/ring/ring.h"

namespace lumvarin {
namespace {

template <unsigned N>
TBigReg<N> RandomBits(uint64_t seed, unsigned bits, bool odd) {
  std::mt19937_64 rng(seed);
  TBigReg<N> r;
  for (size_t i = 0; i < bits / 32; ++i) r[i] = static_cast<uint32_t>(rng());
  r[bits / 32 - 1] |= 0x80000000u;
  if (odd) r[0] |= 1;
  return r;
}

struct Bn {
  BN_CTX* ctx = BN_CTX_new();
  BN_MONT_CTX* mont = BN_MONT_CTX_new();
  BIGNUM *n = BN_new(), *a = BN_new(), *b = BN_new(), *e = BN_new(), *r = BN_new();
  template <unsigned N>
  Bn(const TBigReg<N>& nn, const TBigReg<N>& aa, const TBigReg<N>& bb, const TBigReg<N>& ee) {
    BN_lebin2bn(reinterpret_cast<const unsigned char*>(nn.words), N / 8, n);
    BN_lebin2bn(reinterpret_cast<const unsigned char*>(aa.words), N / 8, a);
    BN_lebin2bn(reinterpret_cast<const unsigned char*>(bb.words), N / 8, b);
    BN_lebin2bn(reinterpret_cast<const unsigned char*>(ee.words), N / 8, e);
    BN_mod(a, a, n, ctx);
    BN_mod(b, b, n, ctx);
    BN_MONT_CTX_set(mont, n, ctx);
    BN_set_flags(e, BN_FLG_CONSTTIME);
  }
  ~Bn() {
    BN_free(n);
    BN_free(a);
    BN_free(b);
    BN_free(e);
    BN_free(r);
    BN_MONT_CTX_free(mont);
    BN_CTX_free(ctx);
  }
};

template <unsigned N>
struct Inputs {
  TBigReg<N> n = RandomBits<N>(11, N, true);
  TBigReg<N> a = RandomBits<N>(12, N - 1, false);
  TBigReg<N> b = RandomBits<N>(13, N - 1, false);
  TBigReg<N> d = RandomBits<N>(14, N, false);
};

// One Montgomery product (kSquare: a square) per iteration, the result fed
// back as the next input.
template <unsigned N, class Num, class Red, bool kSquare>
void ProductOurs(benchmark::State& state) {
  Inputs<N> in;
  auto ring = std::make_unique<TIntMontRing<N, TBigReg<N>, Num, Red>>(in.n);
  TBigReg<N> a = in.a, b = in.b;
  for (auto _ : state) {
    if constexpr (kSquare) {
      ring->MontSqr(a, a);
    } else {
      ring->MontMul(a, b, a);
    }
    benchmark::DoNotOptimize(a.words);
  }
}

// OpenSSL squares when both operands are the same number.
template <unsigned N, bool kSquare>
void ProductOpenSsl(benchmark::State& state) {
  Inputs<N> in;
  Bn bn(in.n, in.a, in.b, in.d);
  for (auto _ : state) {
    BN_mod_mul_montgomery(bn.a, bn.a, kSquare ? bn.a : bn.b, bn.mont, bn.ctx);
    benchmark::DoNotOptimize(bn.a);
  }
}

template <unsigned N, class Num, class Red>
void PrivateOurs(benchmark::State& state) {
  Inputs<N> in;
  RingOwner<N, Num> ring;
  if (TIntMontRingPre<N, TBigReg<N>, Num, Red>::Create(in.n, in.d, ring) != kOk) {
    state.SkipWithError("no ring");
    return;
  }
  TBigReg<N> x = in.a, out;
  for (auto _ : state) {
    ring->PowStored(x, out);
    benchmark::DoNotOptimize(out.words);
  }
}

template <unsigned N, class Num, class Red>
void PrivateMontOurs(benchmark::State& state) {
  Inputs<N> in;
  auto ring = std::make_unique<TIntMontRing<N, TBigReg<N>, Num, Red>>(in.n, in.d);
  TBigReg<N> x = in.a, out;
  for (auto _ : state) {
    ring->PowStored(x, out);
    benchmark::DoNotOptimize(out.words);
  }
}

template <unsigned N>
void PrivateOpenSsl(benchmark::State& state) {
  Inputs<N> in;
  Bn bn(in.n, in.a, in.b, in.d);
  for (auto _ : state) {
    BN_mod_exp_mont_consttime(bn.r, bn.a, bn.e, bn.n, bn.ctx, bn.mont);
    benchmark::DoNotOptimize(bn.r);
  }
}

template <unsigned N, class Num, class Red>
void PublicOurs(benchmark::State& state) {
  Inputs<N> in;
  auto ring = std::make_unique<TIntMontRing<N, TBigReg<N>, Num, Red>>(in.n);
  TBigReg<N> x = in.a, out;
  for (auto _ : state) {
    ring->PowWord(x, 65537, out);
    benchmark::DoNotOptimize(out.words);
  }
}

template <unsigned N>
void PublicOpenSsl(benchmark::State& state) {
  Inputs<N> in;
  Bn bn(in.n, in.a, in.b, in.d);
  BN_set_word(bn.e, 65537);
  for (auto _ : state) {
    BN_mod_exp_mont(bn.r, bn.a, bn.e, bn.n, bn.ctx, bn.mont);
    benchmark::DoNotOptimize(bn.r);
  }
}

// Pairs of timed samples, ours and the peer's back to back (which one first
// alternates), each sample `reps` calls timed on the thread's CPU clock (a
// preempted sample would otherwise carry the other process's time).
// Counters: each side's median and minimum in microseconds per call.
template <class Ours, class Peer>
void AlternatingPairs(benchmark::State& state, int pairs, int reps, Ours ours, Peer peer) {
  auto now_us = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return 1e6 * static_cast<double>(ts.tv_sec) + 1e-3 * static_cast<double>(ts.tv_nsec);
  };
  auto sample = [reps, now_us](auto& fn) {
    const double t0 = now_us();
    for (int r = 0; r < reps; ++r) fn();
    return (now_us() - t0) / reps;
  };
  std::vector<double> mine, theirs;
  for (auto _ : state) {
    mine.clear();
    theirs.clear();
    for (int p = 0; p < pairs; ++p) {
      if (p % 2 == 0) {
        mine.push_back(sample(ours));
        theirs.push_back(sample(peer));
      } else {
        theirs.push_back(sample(peer));
        mine.push_back(sample(ours));
      }
    }
  }
  bench::SetPairCounters(state, "openssl", mine, theirs);
}

template <unsigned N, class Num, class Red>
void PrivateAlternating(benchmark::State& state) {
  Inputs<N> in;
  RingOwner<N, Num> ring;
  if (TIntMontRingPre<N, TBigReg<N>, Num, Red>::Create(in.n, in.d, ring) != kOk) {
    state.SkipWithError("no ring");
    return;
  }
  Bn bn(in.n, in.a, in.b, in.d);
  TBigReg<N> x = in.a, out;
  AlternatingPairs(
      state, 60, 1,
      [&] {
        ring->PowStored(x, out);
        benchmark::DoNotOptimize(out.words);
      },
      [&] {
        BN_mod_exp_mont_consttime(bn.r, bn.a, bn.e, bn.n, bn.ctx, bn.mont);
        benchmark::DoNotOptimize(bn.r);
      });
}

template <unsigned N, class Num, class Red>
void ProductAlternating(benchmark::State& state) {
  Inputs<N> in;
  auto ring = std::make_unique<TIntMontRing<N, TBigReg<N>, Num, Red>>(in.n);
  Bn bn(in.n, in.a, in.b, in.d);
  TBigReg<N> a = in.a, b = in.b;
  const bool square = state.range(0) != 0;
  AlternatingPairs(
      state, 100, 200,
      [&] {
        if (square) {
          ring->MontSqr(a, a);
        } else {
          ring->MontMul(a, b, a);
        }
        benchmark::DoNotOptimize(a.words);
      },
      [&] {
        BN_mod_mul_montgomery(bn.a, bn.a, square ? bn.a : bn.b, bn.mont, bn.ctx);
        benchmark::DoNotOptimize(bn.a);
      });
}

template <template <unsigned> class NumT, template <unsigned, class> class RedT, unsigned N>
void RegisterFlavour(const std::string& flavour, bool powers) {
  using Num = NumT<N>;
  using Red = RedT<N, Num>;
  const std::string n = "/" + std::to_string(N);
  auto pair = [&](const std::string& op, auto ours, auto peer, const char* peer_name) {
    benchmark::RegisterBenchmark((op + flavour + "/ours" + n).c_str(), ours);
    benchmark::RegisterBenchmark((op + flavour + "/" + peer_name + n).c_str(), peer);
  };
  pair("montmul", ProductOurs<N, Num, Red, false>, ProductOpenSsl<N, false>, "openssl");
  if (flavour.empty()) pair("montsqr", ProductOurs<N, Num, Red, true>, ProductOpenSsl<N, true>, "openssl");
  if (!powers) return;
  pair("powprivate", PrivateOurs<N, Num, Red>, PrivateOpenSsl<N>, "openssl");
  pair("powpublic", PublicOurs<N, Num, Red>, PublicOpenSsl<N>, "openssl");
  if (flavour.empty()) pair("powbinary", PrivateMontOurs<N, Num, Red>, PrivateOpenSsl<N>, "openssl");
  if (flavour.empty() && (N == 2048 || N == 4096)) {
    benchmark::RegisterBenchmark(("alternating/powprivate" + n).c_str(), PrivateAlternating<N, Num, Red>)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("alternating/montmul" + n).c_str(), ProductAlternating<N, Num, Red>)
        ->Arg(0)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("alternating/montsqr" + n).c_str(), ProductAlternating<N, Num, Red>)
        ->Arg(1)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
}

template <unsigned N>
void RegisterSize() {
  const bool powers = N <= 4096;
  RegisterFlavour<TLargeNum, TBarrettReducer, N>("", powers);
  RegisterFlavour<TLargeNum2x, TBarrettReducer2x, N>("2x", powers && N >= 2048);
  RegisterFlavour<TLargeNumMx, TBarrettReducerMx, N>("mx", powers && N >= 2048);
}

const int kRegistered = [] {
  RegisterSize<1024>();
  RegisterSize<2048>();
  RegisterSize<4096>();
  RegisterSize<8192>();
  RegisterSize<16384>();
  return 0;
}();

}  // namespace
}  // namespace lumvarin
