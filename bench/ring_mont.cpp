// Montgomery rings beside OpenSSL: the Montgomery product and square
// (BN_mod_mul_montgomery) from 1024 to 16384 bits, the private-size power with
// the stored exponent (BN_mod_exp_mont_consttime) and the public power e =
// 65537 (BN_mod_exp_mont), for the serial, two-thread and parallel-loop rings.
// The OpenSSL cases are registered under each flavour's operation name so every
// flavour gets its own ratio; where the threaded flavours sit at the serial
// speed they run serially (below the team threshold of crypto/ring/limbs.h).
#include <benchmark/benchmark.h>
#include <openssl/bn.h>

#include <memory>
#include <random>
#include <string>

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

template <unsigned N, class Num, class Red>
void MontMulOurs(benchmark::State& state) {
  Inputs<N> in;
  auto ring = std::make_unique<TIntMontRing<N, TBigReg<N>, Num, Red>>(in.n);
  TBigReg<N> a = in.a, b = in.b;
  for (auto _ : state) {
    ring->MontMul(a, b, a);
    benchmark::DoNotOptimize(a.words);
  }
}

template <unsigned N>
void MontMulOpenSsl(benchmark::State& state) {
  Inputs<N> in;
  Bn bn(in.n, in.a, in.b, in.d);
  for (auto _ : state) {
    BN_mod_mul_montgomery(bn.a, bn.a, bn.b, bn.mont, bn.ctx);
    benchmark::DoNotOptimize(bn.a);
  }
}

template <unsigned N, class Num, class Red>
void MontSqrOurs(benchmark::State& state) {
  Inputs<N> in;
  auto ring = std::make_unique<TIntMontRing<N, TBigReg<N>, Num, Red>>(in.n);
  TBigReg<N> a = in.a;
  for (auto _ : state) {
    ring->MontSqr(a, a);
    benchmark::DoNotOptimize(a.words);
  }
}

// OpenSSL squares when both operands are the same number.
template <unsigned N>
void MontSqrOpenSsl(benchmark::State& state) {
  Inputs<N> in;
  Bn bn(in.n, in.a, in.b, in.d);
  for (auto _ : state) {
    BN_mod_mul_montgomery(bn.a, bn.a, bn.a, bn.mont, bn.ctx);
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

template <template <unsigned> class NumT, template <unsigned, class> class RedT, unsigned N>
void RegisterFlavour(const std::string& flavour, bool powers) {
  using Num = NumT<N>;
  using Red = RedT<N, Num>;
  const std::string n = "/" + std::to_string(N);
  auto pair = [&](const std::string& op, auto ours, auto peer, const char* peer_name) {
    benchmark::RegisterBenchmark((op + flavour + "/ours" + n).c_str(), ours);
    benchmark::RegisterBenchmark((op + flavour + "/" + peer_name + n).c_str(), peer);
  };
  pair("montmul", MontMulOurs<N, Num, Red>, MontMulOpenSsl<N>, "openssl");
  if (flavour.empty()) pair("montsqr", MontSqrOurs<N, Num, Red>, MontSqrOpenSsl<N>, "openssl");
  if (!powers) return;
  pair("powprivate", PrivateOurs<N, Num, Red>, PrivateOpenSsl<N>, "openssl");
  pair("powpublic", PublicOurs<N, Num, Red>, PublicOpenSsl<N>, "openssl");
  if (flavour.empty()) pair("powbinary", PrivateMontOurs<N, Num, Red>, PrivateOpenSsl<N>, "openssl");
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
