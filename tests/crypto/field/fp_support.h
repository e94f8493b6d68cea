// A prime field built from an OpenSSL BIGNUM modulus, with the conversions a
// differential test against BN needs: elements from and to BIGNUMs, random
// elements below the modulus, and the check that a result equals a BIGNUM
// value modulo p; the Barrett reducer of a BIGNUM modulus, the check of a
// reducer operation out of place and in place, and the standard prime-curve
// moduli of a size.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/field/barrett_reducer.h"
#include "crypto/field/fp_field.h"
#include "crypto/mp/sizes.h"
#include "tests/support/bn_bridge.h"
#include "tests/support/vectors.h"

namespace lumvarin::test {

template <unsigned N>
struct FpHarness {
  using Num = TBigNum<N>;
  static constexpr size_t E = Num::kSingleWords;
  static constexpr size_t D = Num::kDoubleWords;

  // The sizes with a word-sum reduction form: those of the NIST primes.
  static constexpr bool kHasWordSum =
      std::find(kFips1863PrimeSizes.begin(), kFips1863PrimeSizes.end(), N) != kFips1863PrimeSizes.end();

  // The field of p; of the word-sum reduction form where asked and N has one.
  explicit FpHarness(const BIGNUM* p, bool word_sum = false) : bn_p(BN_dup(p)) {
    EXPECT_TRUE(FromBn(p, modulus.Single()));
    if constexpr (kHasWordSum) {
      field = word_sum ? MakeMersenneFpField<N>(modulus) : MakeFpField<N>(modulus);
    } else {
      field = MakeFpField<N>(modulus);
    }
  }

  Num Element(const BIGNUM* v) const {
    Num x;
    EXPECT_TRUE(FromBn(v, x.Single()));
    return x;
  }
  // Random words reduced below p.
  Num Random(std::mt19937_64& rng) const {
    Num x;
    FillRandomWords(rng, x.Single());
    BnPtr v = ToBn(x.Single());
    BN_nnmod(v.get(), v.get(), bn_p.get(), ctx.get());
    return Element(v.get());
  }
  BnPtr Bn(const Num& x) const { return ToBn(x.Single()); }
  // The element words of x are v (which must be below p).
  bool Equals(const Num& x, const BIGNUM* v) const {
    const auto want = BnWords(v, E);
    return std::equal(want.begin(), want.end(), x.words);
  }
  // The element words of c are v mod p.
  void Expect(const Num& c, const BIGNUM* v, const std::string& what) const {
    BnPtr r(BN_new());
    BN_nnmod(r.get(), v, bn_p.get(), ctx.get());
    EXPECT_TRUE(Equals(c, r.get())) << what << " N=" << N;
  }

  BnPtr bn_p;
  BnCtxPtr ctx = NewBnCtx();
  Num modulus;
  std::shared_ptr<IField<N>> field;
};

// The Barrett reducer of the modulus m, which must fit N bits.
template <unsigned N>
TBarrettReducer<N, TBigNum<N>> BarrettReducerOf(const BIGNUM* m) {
  TBigNum<N> modulus;
  EXPECT_TRUE(FromBn(m, modulus.Single()));
  return TBarrettReducer<N, TBigNum<N>>(modulus);
}

// op(x, out) into an output of junk words, then op(x, x) in place: both
// succeed (op returns false where it refuses) and leave `want` in the low
// words.
template <class Num, class Op>
::testing::AssertionResult SameInAndOutOfPlace(const Num& x, const std::vector<uint32_t>& want, Op op) {
  Num out, in = x;
  for (auto& w : out.words) w = 0xA5A5A5A5u;
  if (!op(x, out)) return ::testing::AssertionFailure() << "refused";
  if (!std::equal(want.begin(), want.end(), out.words)) return ::testing::AssertionFailure() << "wrong result";
  if (!op(in, in)) return ::testing::AssertionFailure() << "refused in place";
  if (!std::equal(want.begin(), want.end(), in.words)) return ::testing::AssertionFailure() << "wrong result in place";
  return ::testing::AssertionSuccess();
}

// p and n of every standard prime curve of `bits` bits, as the curve files
// give them (the brainpool curves, then the NIST one); of the NIST curve only
// n unless with_nist_prime.
inline std::vector<BnPtr> StandardPrimeModuli(unsigned bits, bool with_nist_prime) {
  std::vector<BnPtr> out;
  for (const char* file : {"rfc5639-curves.txt", "fips186-curves.txt"}) {
    const bool nist = std::string(file) == "fips186-curves.txt";
    for (const VectorRecord& r : LoadVectors(file)) {
      if (r.Number("BITS") != bits || !r.Has("N_HEX")) continue;
      if (!nist || with_nist_prime) out.push_back(BnFromHex(r.Text(r.Has("MOD_HEX") ? "MOD_HEX" : "P_HEX")));
      out.push_back(BnFromHex(r.Text("N_HEX")));
    }
  }
  return out;
}

}  // namespace lumvarin::test
