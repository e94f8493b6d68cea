// Barrett reduction of full double-width values against BN_mod, at the
// sizes whose moduli fill an even number of words (the 64-bit limb paths):
// the RFC 5639 primes and orders, the P-256 and P-384 orders, and moduli at
// the edges of the method (the smallest and largest with the top bit set,
// one without it, which takes the general limb path).
#include "crypto/field/barrett_reducer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/crypto/field/fp_support.h"
#include "tests/support/bn_bridge.h"
#include "tests/support/for_each_size.h"
#include "tests/support/vectors.h"

namespace lumvarin {
namespace {

using test::BnPtr;
using test::ToBn;

// The values of 2W words that stress the quotient estimate and the carries.
template <unsigned N>
std::vector<BnPtr> Inputs(const BIGNUM* m, std::mt19937_64& rng) {
  constexpr size_t W = TBigNum<N>::kDataWords;
  test::BnCtxPtr ctx = test::NewBnCtx();
  std::vector<BnPtr> out;
  auto add = [&](BnPtr v) { out.push_back(std::move(v)); };
  auto word = [&](unsigned long w) {
    BnPtr v(BN_new());
    BN_set_word(v.get(), w);
    return v;
  };
  add(word(0));
  add(word(1));
  BnPtr m1(BN_dup(m));
  BN_sub_word(m1.get(), 1);
  add(BnPtr(BN_dup(m1.get())));  // m - 1
  add(BnPtr(BN_dup(m)));         // m
  BnPtr v(BN_dup(m));
  BN_add_word(v.get(), 1);
  add(std::move(v));  // m + 1
  v.reset(BN_new());
  BN_sqr(v.get(), m1.get(), ctx.get());
  add(std::move(v));  // (m - 1)^2, the largest product of reduced elements
  BnPtr all(BN_new());
  BN_set_bit(all.get(), static_cast<int>(64 * W));
  BN_sub_word(all.get(), 1);
  add(BnPtr(BN_dup(all.get())));  // 2^(64 W) - 1: every skipped column at its largest
  // floor(max / m) m + j for j = 0, m - 1, and the same one m lower: the
  // quotient's edges at the top of the range.
  BnPtr q(BN_new()), top(BN_new());
  BN_div(q.get(), nullptr, all.get(), m, ctx.get());
  for (int back = 0; back < 2; ++back) {
    BN_mul(top.get(), q.get(), m, ctx.get());
    add(BnPtr(BN_dup(top.get())));
    BN_add(top.get(), top.get(), m1.get());
    if (BN_cmp(top.get(), all.get()) <= 0) add(BnPtr(BN_dup(top.get())));
    BN_sub_word(q.get(), 1);
  }
  // The same top quotients with the low N - 64 bits all ones: with the
  // modulus 2^N - 2^(N/2) + 1 (mu just below an integer) these leave
  // x - q3 m above 2 m at N = 256, the one case for the 2m correction.
  BN_div(q.get(), nullptr, all.get(), m, ctx.get());
  BnPtr low(BN_new()), j(BN_new());
  BN_set_bit(low.get(), static_cast<int>(32 * W - 64));
  for (int back = 0; back < 3; ++back) {
    BN_mul(top.get(), q.get(), m, ctx.get());
    BN_sub(j.get(), low.get(), top.get());
    BN_sub_word(j.get(), 1);
    BN_nnmod(j.get(), j.get(), low.get(), ctx.get());  // the low bits of top + j are all ones
    BN_add(top.get(), top.get(), j.get());
    if (BN_cmp(top.get(), all.get()) <= 0) add(BnPtr(BN_dup(top.get())));
    BN_sub_word(q.get(), 1);
  }
  // Random multiples k m and k m - 1 and values made of long runs of
  // all-zero and all-one words.
  std::vector<uint32_t> words(2 * W);
  for (int i = 0; i < 40; ++i) {
    test::FillRandomWords(rng, words);
    BnPtr x = ToBn(words);
    add(BnPtr(BN_dup(x.get())));
    BN_div(q.get(), nullptr, x.get(), m, ctx.get());
    BN_mul(x.get(), q.get(), m, ctx.get());
    add(BnPtr(BN_dup(x.get())));
    if (!BN_is_zero(x.get())) {
      BN_sub_word(x.get(), 1);
      add(std::move(x));
    }
  }
  const uint32_t patterns[] = {0u, 0xFFFFFFFFu, 1u, 0x80000000u};
  for (int i = 0; i < 200; ++i) {
    for (auto& w : words) w = patterns[rng() % 4];
    add(ToBn(words));
  }
  return out;
}

template <unsigned N>
void CheckModulus(const BIGNUM* m, std::mt19937_64& rng) {
  using Num = TBigNum<N>;
  constexpr size_t W = Num::kDataWords;
  const auto reducer = test::BarrettReducerOf<N>(m);
  test::BnCtxPtr ctx = test::NewBnCtx();
  for (const BnPtr& x : Inputs<N>(m, rng)) {
    Num in;
    ASSERT_TRUE(test::FromBn(x.get(), in.template Prefix<2 * W>()));
    BnPtr want(BN_new());
    BN_mod(want.get(), x.get(), m, ctx.get());
    const auto reduce = [&](const Num& v, Num& r) {
      reducer.Reduce(v, r);
      return true;
    };
    ASSERT_TRUE(test::SameInAndOutOfPlace(in, test::BnWords(want.get(), W + 1), reduce))
        << "N=" << N << " m=" << BN_bn2hex(m) << " x=" << test::WordsHex(in.template Prefix<2 * W>());
  }
}

template <unsigned N>
void CheckSize(std::mt19937_64& rng) {
  // p and n of brainpoolP<N>t1 and n of P-<N> (its p has the word-sum field).
  std::vector<BnPtr> moduli = test::StandardPrimeModuli(N, false);
  ASSERT_GE(moduli.size(), 2u) << N;
  BnPtr m(BN_new());
  BN_set_bit(m.get(), N - 1);
  BN_add_word(m.get(), 1);
  moduli.push_back(BnPtr(BN_dup(m.get())));  // 2^(N-1) + 1: mu at its largest
  m.reset(BN_new());
  BN_set_bit(m.get(), N);
  BN_sub_word(m.get(), 1);
  moduli.push_back(BnPtr(BN_dup(m.get())));  // 2^N - 1
  m.reset(BN_new());
  BN_set_bit(m.get(), N);
  BnPtr half(BN_new());
  BN_set_bit(half.get(), N / 2);
  BN_sub(m.get(), m.get(), half.get());
  BN_add_word(m.get(), 1);
  moduli.push_back(BnPtr(BN_dup(m.get())));  // 2^N - 2^(N/2) + 1
  std::vector<uint32_t> words(N / 32);
  test::RandomBits(rng, words, N);
  words[0] |= 1;
  moduli.push_back(ToBn(words));  // a random odd modulus of N bits
  test::RandomBits(rng, words, N - 1);
  words[0] |= 1;
  moduli.push_back(ToBn(words));  // N - 1 bits: the general limb path
  for (const BnPtr& modulus : moduli) {
    CheckModulus<N>(modulus.get(), rng);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(BarrettReducer, FullDoubleWidthValuesMatchBignum) {
  std::mt19937_64 rng(5639);
  test::ForEachValue<256, 320, 384, 512>([&]<size_t N>() { CheckSize<static_cast<unsigned>(N)>(rng); });
}

}  // namespace
}  // namespace lumvarin
