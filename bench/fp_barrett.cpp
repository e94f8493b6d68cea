// The Barrett prime field of the RFC 5639 curves beside OpenSSL's BIGNUM
// arithmetic modulo the same primes: a field product (ours: product and
// Barrett reduction; OpenSSL: BN_mod_mul_montgomery on values already in
// Montgomery form, the product its EC code uses) and the variable-time
// inversion (ours: the limb extended Euclid; OpenSSL: BN_mod_inverse).
#include <benchmark/benchmark.h>
#include <openssl/bn.h>

#include <memory>

#include "bench/support/fp_bench.h"
#include "crypto/field/barrett_reducer.h"
#include "crypto/field/fp_field.h"

namespace lumvarin {
namespace {

const char* PrimeHex(unsigned n) {
  return n == 256 ? "a9fb57dba1eea9bc3e660a909d838d726e3bf623d52620282013481d1f6e5377"
                  : "8cb91e82a3386d280f5d6f7e50e641df152f7109ed5456b412b1da197fb71123acd3a729901d1a71874700133107ec53";
}

template <unsigned N>
struct Setup : bench::FpOperands<N> {
  Setup() : bench::FpOperands<N>(PrimeHex(N)) {}
};

template <unsigned N>
void OursMul(benchmark::State& state) {
  Setup<N> s;
  const std::shared_ptr<IField<N>> f = MakeFpField<N>(s.m);
  TBigNum<N> c = s.a;
  for (auto _ : state) {
    f->Mul(c, s.b, c);
    benchmark::DoNotOptimize(c.words);
  }
}

template <unsigned N>
void OpenSslMul(benchmark::State& state) {
  Setup<N> s;
  BN_CTX* ctx = BN_CTX_new();
  BN_MONT_CTX* mont = BN_MONT_CTX_new();
  BN_MONT_CTX_set(mont, s.p, ctx);
  BIGNUM* c = BN_lebin2bn(reinterpret_cast<const unsigned char*>(s.a.words), 4 * TBigNum<N>::kSingleWords, nullptr);
  BIGNUM* b = BN_lebin2bn(reinterpret_cast<const unsigned char*>(s.b.words), 4 * TBigNum<N>::kSingleWords, nullptr);
  BN_to_montgomery(c, c, mont, ctx);
  BN_to_montgomery(b, b, mont, ctx);
  for (auto _ : state) {
    BN_mod_mul_montgomery(c, c, b, mont, ctx);
    benchmark::DoNotOptimize(c);
  }
  BN_free(b);
  BN_free(c);
  BN_MONT_CTX_free(mont);
  BN_CTX_free(ctx);
}

template <unsigned N>
void OursInverse(benchmark::State& state) {
  Setup<N> s;
  const TBarrettReducer<N, TBigNum<N>> reducer(s.m);
  TBigNum<N> c;
  for (auto _ : state) {
    static_cast<void>(reducer.InverseWords(s.a.words, c.words));
    benchmark::DoNotOptimize(c.words);
    s.a[0] ^= c[0] & 2;  // vary the input a little without leaving [1, p)
  }
}

template <unsigned N>
void OpenSslInverse(benchmark::State& state) {
  bench::TimeOpenSslInverse(state, Setup<N>());
}

BENCHMARK(OursMul<256>)->Name("fp_barrett_mul/ours/brainpoolP256");
BENCHMARK(OpenSslMul<256>)->Name("fp_barrett_mul/openssl/brainpoolP256");
BENCHMARK(OursMul<384>)->Name("fp_barrett_mul/ours/brainpoolP384");
BENCHMARK(OpenSslMul<384>)->Name("fp_barrett_mul/openssl/brainpoolP384");
BENCHMARK(OursInverse<256>)->Name("fp_limb_inverse/ours/brainpoolP256");
BENCHMARK(OpenSslInverse<256>)->Name("fp_limb_inverse/openssl/brainpoolP256");
BENCHMARK(OursInverse<384>)->Name("fp_limb_inverse/ours/brainpoolP384");
BENCHMARK(OpenSslInverse<384>)->Name("fp_limb_inverse/openssl/brainpoolP384");

}  // namespace
}  // namespace lumvarin
