// The public power of verification, s^e mod n in arithmetic set up for one
// call, against BN_mod_exp: moduli of every shape the set-up distinguishes
// (full size, a limb short, an odd word count, top bit at or below a limb's
// top, one or two limbs, all ones), exponents from 0 to the full width.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstdint>
#include <random>
#include <string>

#include "crypto/rsa/rsa_rings.h"
#include "tests/support/bn_bridge.h"

namespace lumvarin::test {
namespace {

template <unsigned N>
std::span<uint32_t> SingleOf(TBigReg<N>& r) {
  return std::span<uint32_t>(r.words, TBigReg<N>::kSingleWords);
}

template <unsigned N>
BnPtr BnOf(const TBigReg<N>& r) {
  return ToBn(std::span<const uint32_t>(r.words, TBigReg<N>::kSingleWords));
}

// An odd modulus of `bits` bits: random, or 2^bits - 1 when allOnes.
template <unsigned N>
TBigReg<N> Modulus(std::mt19937_64& rng, unsigned bits, bool allOnes) {
  TBigReg<N> n;
  RandomBits(rng, SingleOf(n), bits);
  if (allOnes) {
    for (unsigned i = 0; i < bits; ++i) n[i / 32] |= 1u << (i % 32);
  }
  n[0] |= 1;
  return n;
}

// Exponents: 0, 1, 2, 3, 2^16, 65537, 2^32 + 1, and a random one of N bits.
template <unsigned N>
std::vector<TBigReg<N>> Exponents(std::mt19937_64& rng) {
  std::vector<TBigReg<N>> out(8);
  const uint32_t low[] = {0, 1, 2, 3, 65536, 65537, 1};
  for (size_t i = 0; i < 7; ++i) out[i][0] = low[i];
  out[6][1] = 1;
  RandomBits(rng, SingleOf(out[7]), N);
  return out;
}

template <unsigned N>
void ExpectPower(const TBigReg<N>& n, const TBigReg<N>& s, const TBigReg<N>& e, BN_CTX* ctx,
                 const std::string& what) {
  TBigReg<N> out;
  for (auto& w : out.words) w = 0xA5A5A5A5u;
  RsaPublicPower<N>(n, s, e, out);
  const BnPtr want = NewBn();
  ASSERT_EQ(BN_mod_exp(want.get(), BnOf(s).get(), BnOf(e).get(), BnOf(n).get(), ctx), 1);
  TBigReg<N> expected;
  ASSERT_TRUE(FromBn(want.get(), SingleOf(expected)));
  EXPECT_EQ(WordsHex(SingleOf(out)), WordsHex(SingleOf(expected)))
      << what << ", n " << WordsHex(std::span<const uint32_t>(n.words, 4)) << "..., e "
      << WordsHex(std::span<const uint32_t>(e.words, 3)) << "..., s " << WordsHex(std::span<const uint32_t>(s.words, 2))
      << "...";
}

template <unsigned N>
void CheckShapes() {
  std::mt19937_64 rng(N);
  BnCtxPtr ctx = NewBnCtx();
  struct Shape {
    unsigned bits;
    bool allOnes;
  };
  const Shape shapes[] = {{N, false},      {N, true},       {N - 1, false}, {N - 32, false}, {N - 63, false},
                          {N - 64, false}, {N - 65, false}, {65, false},    {64, true},      {2, false}};
  for (const Shape& shape : shapes) {
    const TBigReg<N> n = Modulus<N>(rng, shape.bits, shape.allOnes);
    const BnPtr bn = BnOf(n);
    for (const TBigReg<N>& e : Exponents<N>(rng)) {
      // s: random below n, n - 1, 1 and 0.
      TBigReg<N> values[4];
      const BnPtr r = NewBn();
      ASSERT_EQ(BN_rand_range(r.get(), bn.get()), 1);
      ASSERT_TRUE(FromBn(r.get(), SingleOf(values[0])));
      values[1] = n;
      values[1][0] -= 1;
      values[2][0] = 1;
      for (const TBigReg<N>& s : values) {
        ExpectPower<N>(n, s, e, ctx.get(), std::to_string(N) + "-bit ring, n of " + std::to_string(shape.bits) + " bits");
      }
    }
  }
  // Many moduli with e = 1: the result is s only if the set-up's R64^2 mod
  // n is right (the power multiplies by it and divides by R64 twice).
  TBigReg<N> one;
  one[0] = 1;
  for (unsigned bits : {N, N - 64, N - 1, N - 33}) {
    for (int i = 0; i < 100; ++i) {
      const TBigReg<N> n = Modulus<N>(rng, bits, false);
      TBigReg<N> s;
      const BnPtr r = NewBn();
      ASSERT_EQ(BN_rand_range(r.get(), BnOf(n).get()), 1);
      ASSERT_TRUE(FromBn(r.get(), SingleOf(s)));
      ExpectPower<N>(n, s, one, ctx.get(), std::to_string(N) + "-bit ring, random n of " + std::to_string(bits) + " bits");
    }
  }
}

TEST(RsaPublicPowerTest, EqualsBnModExpForEveryModulusShape) {
  CheckShapes<512>();
  CheckShapes<2048>();  // full-size products with the square as a product
  CheckShapes<3072>();  // the square with its cross products formed once
}

TEST(RsaPublicPowerTest, ZeroOneAndEvenModuliGiveZero) {
  TBigReg<1024> s, e, out;
  s[0] = 5;
  e[0] = 3;
  for (uint32_t low : {0u, 1u, 8u}) {
    TBigReg<1024> n;
    n[0] = low;
    for (auto& w : out.words) w = 0xA5A5A5A5u;
    RsaPublicPower<1024>(n, s, e, out);
    for (size_t i = 0; i < TBigReg<1024>::kSingleWords; ++i) EXPECT_EQ(out[i], 0u) << "n = " << low << ", word " << i;
  }
}

}  // namespace
}  // namespace lumvarin::test
