// Prime-field multiplication (product plus reduction) beside OpenSSL's
// BN_mod_mul: the Barrett form at 256 and 521 bits and the word-sum form
// modulo the P-256 and P-521 primes.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>

#include <random>
#include <string>

#include "crypto/field/fp_field.h"

namespace lumvarin {
namespace {

// Times a field product modulo the P-256 or P-521 prime, ours and OpenSSL's, on equal operands.
// Prime builds the modulus, for 521 bits as 2^521 - 1, and Element derives both operands from it
// with fixed seeds, so the two sides start from the same values. Each timed loop feeds its product
// back as the next left operand, so a row measures dependent products, not overlapped ones. The
// caller owns the BIGNUM that Prime returns and frees it after the loop.
BIGNUM* Prime(unsigned n) {
  BIGNUM* p = nullptr;
  if (n == 256) {
    BN_hex2bn(&p, "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
  } else {
    p = BN_new();
    BN_set_bit(p, 521);
    BN_sub_word(p, 1);
  }
  return p;
}

template <unsigned N>
void Element(TBigNum<N>& x, const BIGNUM* p, uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i < TBigNum<N>::kDataWords; ++i) x[i] = static_cast<uint32_t>(rng());
  BIGNUM* v = BN_lebin2bn(reinterpret_cast<const unsigned char*>(x.words), 4 * TBigNum<N>::kDataWords, nullptr);
  BN_CTX* ctx = BN_CTX_new();
  // The random words can be p or larger; BN_nnmod brings the operand into [0, p), and the padded
  // export below fills the high words with zeros when the value is shorter.
  BN_nnmod(v, v, p, ctx);
  x.Clear();
  BN_bn2lebinpad(v, reinterpret_cast<unsigned char*>(x.words), 4 * TBigNum<N>::kDataWords);
  BN_free(v);
  BN_CTX_free(ctx);
}

template <unsigned N, bool kMersenne>
void Ours(benchmark::State& state) {
  BIGNUM* p = Prime(N);
  TBigNum<N> m, a, b;
  BN_bn2lebinpad(p, reinterpret_cast<unsigned char*>(m.words), 4 * TBigNum<N>::kSingleWords);
  Element(a, p, 1);
  Element(b, p, 2);
  std::shared_ptr<IField<N>> f = kMersenne ? MakeMersenneFpField<N>(m) : MakeFpField<N>(m);
  for (auto _ : state) {
    f->Mul(a, b, a);
    benchmark::DoNotOptimize(a.words);
  }
  BN_free(p);
}

template <unsigned N>
void OpenSsl(benchmark::State& state) {
  BIGNUM* p = Prime(N);
  TBigNum<N> ea, eb;
  Element(ea, p, 1);
  Element(eb, p, 2);
  BIGNUM* a = BN_lebin2bn(reinterpret_cast<const unsigned char*>(ea.words), 4 * TBigNum<N>::kDataWords, nullptr);
  BIGNUM* b = BN_lebin2bn(reinterpret_cast<const unsigned char*>(eb.words), 4 * TBigNum<N>::kDataWords, nullptr);
  BN_CTX* ctx = BN_CTX_new();
  for (auto _ : state) {
    BN_mod_mul(a, a, b, p, ctx);
    benchmark::DoNotOptimize(a);
  }
  BN_free(a);
  BN_free(b);
  BN_free(p);
  BN_CTX_free(ctx);
}

// OpenSsl<N> runs the same code under the barrett and wordsum names; the second registration only
// gives each of our forms a partner with a matching name.
BENCHMARK(Ours<256, false>)->Name("fp_mul_barrett/ours/256");
BENCHMARK(OpenSsl<256>)->Name("fp_mul_barrett/openssl/256");
BENCHMARK(Ours<256, true>)->Name("fp_mul_wordsum/ours/256");
BENCHMARK(OpenSsl<256>)->Name("fp_mul_wordsum/openssl/256");
BENCHMARK(Ours<521, false>)->Name("fp_mul_barrett/ours/521");
BENCHMARK(OpenSsl<521>)->Name("fp_mul_barrett/openssl/521");
BENCHMARK(Ours<521, true>)->Name("fp_mul_wordsum/ours/521");
BENCHMARK(OpenSsl<521>)->Name("fp_mul_wordsum/openssl/521");

}  // namespace
}  // namespace lumvarin
