// The limb extended Euclid against BN_mod_inverse, through the Barrett
// reducer at every prime size (even and odd word counts, the guard word
// read as a limb), modulo the standard primes and orders, with edge inputs:
// 0, 1, 2, m - 1, m - 2, (m + 1)/2, powers of two across whole zero limbs,
// long runs of zero and one words; and moduli where some a has no inverse.
#include "crypto/field/limb_inverse.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "crypto/field/barrett_reducer.h"
#include "crypto/mp/sizes.h"
#include "tests/crypto/field/fp_support.h"
#include "tests/support/bn_bridge.h"
#include "tests/support/for_each_size.h"
#include "tests/support/vectors.h"

namespace lumvarin {
namespace {

using test::BnPtr;
using test::ToBn;

template <unsigned N>
void CheckModulus(const BIGNUM* m, std::mt19937_64& rng) {
  using Num = TBigNum<N>;
  constexpr size_t E = Num::kSingleWords;
  const auto reducer = test::BarrettReducerOf<N>(m);
  test::BnCtxPtr ctx = test::NewBnCtx();
  std::vector<BnPtr> inputs;
  for (unsigned long w : {0ul, 1ul, 2ul, 3ul}) {
    inputs.emplace_back(BN_new());
    BN_set_word(inputs.back().get(), w);
  }
  for (unsigned long w : {1ul, 2ul}) {
    inputs.emplace_back(BN_dup(m));
    BN_sub_word(inputs.back().get(), w);  // m - 1, m - 2
  }
  inputs.emplace_back(BN_dup(m));
  BN_add_word(inputs.back().get(), 1);
  BN_rshift1(inputs.back().get(), inputs.back().get());  // (m + 1)/2 = 2^-1
  for (int bit : {63, 64, 127, 128, 200, static_cast<int>(BN_num_bits(m)) - 2}) {
    if (bit >= BN_num_bits(m) - 1) continue;
    inputs.emplace_back(BN_new());
    BN_set_bit(inputs.back().get(), bit);  // whole zero limbs below the top bit
  }
  std::vector<uint32_t> words(E - 1);
  for (int i = 0; i < 60; ++i) {
    test::FillRandomWords(rng, words);
    BnPtr x = ToBn(words);
    BN_nnmod(x.get(), x.get(), m, ctx.get());
    inputs.push_back(std::move(x));
  }
  for (const BnPtr& x : inputs) {
    Num a;
    ASSERT_TRUE(test::FromBn(x.get(), a.Single()));
    BnPtr want(BN_new());
    if (BN_mod_inverse(want.get(), x.get(), m, ctx.get()) == nullptr) BN_zero(want.get());  // no inverse: zero
    const auto invert = [&](const Num& v, Num& r) { return reducer.InverseWords(v.words, r.words); };
    ASSERT_TRUE(test::SameInAndOutOfPlace(a, test::BnWords(want.get(), E), invert))
        << "N=" << N << " m=" << BN_bn2hex(m) << " a=" << test::WordsHex(a.Single());
  }
}

TEST(LimbInverse, MatchesBignumAtEveryPrimeSize) {
  std::mt19937_64 rng(6979);
  test::ForEachSize<kPrimeCurveSizes>([&]<unsigned N>() {
    std::vector<BnPtr> moduli = test::StandardPrimeModuli(N, true);
    ASSERT_FALSE(moduli.empty()) << N;
    std::vector<uint32_t> words(TBigNum<N>::kDataWords);
    test::RandomBits(rng, words, N);
    words[0] |= 1;
    moduli.push_back(ToBn(words));  // odd, composite more often than not: some a share a factor
    BnPtr m(BN_new());
    BN_set_word(m.get(), 3 * 5 * 7 * 11);
    BN_lshift(m.get(), m.get(), N - 16);
    BN_add_word(m.get(), 1155);  // 1155 (2^(N-16) + 1): 3, 5, 7, 11, 15 ... have no inverse
    moduli.push_back(std::move(m));
    for (const BnPtr& modulus : moduli) {
      CheckModulus<N>(modulus.get(), rng);
      if (::testing::Test::HasFatalFailure()) return;
    }
  });
}

// An even modulus is not for this method: refused, the output untouched.
TEST(LimbInverse, EvenModulusIsRefused) {
  TBigNum<256> m, a, c;
  m[7] = 0x80000000u;
  m[0] = 2;
  a[0] = 3;
  c[0] = 77;
  const TBarrettReducer<256, TBigNum<256>> reducer(m);
  EXPECT_FALSE(reducer.InverseWords(a.words, c.words));
  EXPECT_EQ(c[0], 77u);
}

}  // namespace
}  // namespace lumvarin
