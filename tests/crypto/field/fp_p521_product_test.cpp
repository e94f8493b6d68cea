// The P-521 product and square (radix-2^58 digits with the fold inside the
// columns, both builds: with MULX and without) against BIGNUM, on operands
// placed where the digits and the final correction meet their limits, and
// the field built on each path.
#include <cpuid.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <random>
#include <string>
#include <vector>

#include "crypto/core/cpu_features.h"
#include "crypto/field/fp_field.h"
#include "tests/support/bn_bridge.h"

namespace lumvarin {
namespace {

using test::BnPtr;
using test::ToBn;

constexpr size_t kWords = 17;  // operand words read: any 544-bit value

// Leaf 7 without BMI2 and ADX, every other leaf as the processor has it.
void CpuidWithoutMulx(uint32_t leaf, uint32_t subleaf, CpuidResult* out) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid_count(leaf, subleaf, a, b, c, d);
  if (leaf == 7 && subleaf == 0) b &= ~((1u << 8) | (1u << 19));
  *out = {a, b, c, d};
}

struct Checker {
  Checker() {
    BN_set_bit(p.get(), 521);
    BN_sub_word(p.get(), 1);
  }

  // Runs both kernels on a and b (words 0 ... 16) and compares with
  // a b mod p and a^2 mod p; the result's guard word must be zero and an
  // operand may be the result.
  void Check(bool mulx, const TBigNum<521>& a, const TBigNum<521>& b, const std::string& what) {
    const BnPtr ba = ToBn(ConstWordSpan<kWords>(a.words, kWords));
    const BnPtr bb = ToBn(ConstWordSpan<kWords>(b.words, kWords));
    BnPtr want(BN_new());
    BN_mod_mul(want.get(), ba.get(), bb.get(), p.get(), ctx.get());
    TBigNum<521> c;
    for (uint32_t& w : c.words) w = 0xA5A5A5A5;  // every result word written
    p521::MulMod(mulx, a.words, b.words, c.words);
    Expect(c, want.get(), "Mul " + what, mulx);
    TBigNum<521> alias = b;
    p521::MulMod(mulx, a.words, alias.words, alias.words);
    Expect(alias, want.get(), "Mul into b " + what, mulx);
    BN_mod_sqr(want.get(), ba.get(), p.get(), ctx.get());
    p521::SqrMod(mulx, a.words, c.words);
    Expect(c, want.get(), "Sqr " + what, mulx);
    alias = a;
    p521::SqrMod(mulx, alias.words, alias.words);
    Expect(alias, want.get(), "Sqr in place " + what, mulx);
  }
  void Expect(const TBigNum<521>& c, const BIGNUM* v, const std::string& what, bool mulx) {
    const auto words = test::BnWords(v, 18);
    EXPECT_TRUE(std::equal(words.begin(), words.end(), c.words))
        << what << (mulx ? " (MULX)" : " (plain)") << " got " << test::WordsHex(c.Single());
  }
  TBigNum<521> FromBn(const BIGNUM* v) {
    TBigNum<521> x;
    EXPECT_TRUE(test::FromBn(v, WordSpan<kWords>(x.words, kWords)));
    return x;
  }

  BnPtr p{BN_new()};
  test::BnCtxPtr ctx = test::NewBnCtx();
};

// 2^bit + delta for a small signed delta (the value must stay in 544 bits).
BnPtr PowerPlus(int bit, int delta) {
  BnPtr x(BN_new());
  BN_set_bit(x.get(), bit);
  if (delta < 0) BN_sub_word(x.get(), static_cast<BN_ULONG>(-delta));
  if (delta > 0) BN_add_word(x.get(), static_cast<BN_ULONG>(delta));
  return x;
}

// Operands at the edges of the representation: around every digit boundary
// 2^(58 k), around p = 2^521 - 1 and 2^522 (the residue and its fold), the
// bits above 521 alone (folded into digit 0 on entry), every digit at its
// maximum, and the largest 544-bit value.
std::vector<BnPtr> EdgeOperands() {
  std::vector<BnPtr> v;
  for (unsigned w : {0u, 1u, 2u, 3u}) {
    BnPtr x(BN_new());
    BN_set_word(x.get(), w);
    v.push_back(std::move(x));
  }
  for (int k = 1; k <= 9; ++k) {
    v.push_back(PowerPlus(58 * k, -1));
    v.push_back(PowerPlus(58 * k, 0));
  }
  for (int d : {-64, -3, -2, -1, 0, 1, 2, 64}) v.push_back(PowerPlus(521, d));  // p - 63 ... p + 65
  v.push_back(PowerPlus(522, -2));
  v.push_back(PowerPlus(544, -1));
  BnPtr above(BN_new());  // bits 521 ... 543 only
  BN_set_bit(above.get(), 544);
  BN_sub_word(above.get(), 1);
  BN_mask_bits(above.get(), 544);
  for (int bit = 0; bit < 521; ++bit) BN_clear_bit(above.get(), bit);
  v.push_back(std::move(above));
  BnPtr digits(BN_new());  // every 58-bit digit 2^58 - 1 except one bit of each
  for (int bit = 0; bit < 521; ++bit) {
    if (bit % 58 != 57) BN_set_bit(digits.get(), bit);
  }
  v.push_back(std::move(digits));
  return v;
}

void CheckPath(bool mulx) {
  Checker k;
  const std::vector<BnPtr> edges = EdgeOperands();
  for (size_t i = 0; i < edges.size(); ++i) {
    for (size_t j = 0; j < edges.size(); ++j) {
      k.Check(mulx, k.FromBn(edges[i].get()), k.FromBn(edges[j].get()),
              "edges " + std::to_string(i) + ", " + std::to_string(j));
    }
    if (::testing::Test::HasFailure()) return;
  }
  // Products whose residue lands just below, at and above p before the
  // final correction: a (a^-1 r) for r = 0, 1, p - 1 and other small
  // residues, with the cofactor spread over the whole operand.
  std::mt19937_64 rng(521);
  for (int i = 0; i < 200; ++i) {
    TBigNum<521> a;
    test::FillRandomWords(rng, WordSpan<kWords>(a.words, kWords));
    a.words[16] &= 0x1FF;
    const BnPtr ba = ToBn(ConstWordSpan<kWords>(a.words, kWords));
    BnPtr inv(BN_new());
    if (BN_mod_inverse(inv.get(), ba.get(), k.p.get(), k.ctx.get()) == nullptr) continue;
    for (int r : {0, 1, 2, 63, -1, -2, -63}) {
      BnPtr target(BN_new()), b(BN_new());
      if (r >= 0) {
        BN_set_word(target.get(), static_cast<BN_ULONG>(r));
      } else {
        BN_copy(target.get(), k.p.get());
        BN_sub_word(target.get(), static_cast<BN_ULONG>(-r));
      }
      BN_mod_mul(b.get(), inv.get(), target.get(), k.p.get(), k.ctx.get());
      k.Check(mulx, a, k.FromBn(b.get()), "residue " + std::to_string(r) + " #" + std::to_string(i));
    }
    if (::testing::Test::HasFailure()) return;
  }
  for (int i = 0; i < 5000; ++i) {
    TBigNum<521> a, b;
    test::FillRandomWords(rng, WordSpan<kWords>(a.words, kWords));
    test::FillRandomWords(rng, WordSpan<kWords>(b.words, kWords));
    if (i % 2 == 0) {  // reduced elements half of the time, any 544-bit value otherwise
      a.words[16] &= 0x1FF;
      b.words[16] &= 0x1FF;
    }
    k.Check(mulx, a, b, "random " + std::to_string(i));
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(P521Product, PlainMatchesBignum) { CheckPath(false); }

TEST(P521Product, MulxMatchesBignum) {
  if (!p256::HasMulxAdx()) GTEST_SKIP() << "no BMI2/ADX on this processor";
  CheckPath(true);
}

// The field takes the MULX build exactly when the processor reports BMI2
// and ADX, and gives the same products either way.
TEST(P521Product, FieldChoosesThePathByProcessor) {
  TBigNum<521> prime;
  for (size_t i = 0; i < 16; ++i) prime[i] = 0xFFFFFFFF;
  prime[16] = 0x1FF;
  SetCpuidForTesting(CpuidWithoutMulx);
  const TFpFieldMersenne<521> plain(prime);
  SetCpuidForTesting(nullptr);
  const TFpFieldMersenne<521> probed(prime);
  EXPECT_FALSE(plain.UsesMulx());
  EXPECT_EQ(probed.UsesMulx(), p256::HasMulxAdx());
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200; ++i) {
    TBigNum<521> a, b, c1, c2, s1, s2;
    test::RandomBits(rng, WordSpan<kWords>(a.words, kWords), 521);
    test::RandomBits(rng, WordSpan<kWords>(b.words, kWords), 520);
    plain.Mul(a, b, c1);
    probed.Mul(a, b, c2);
    plain.Sqr(a, s1);
    probed.Sqr(a, s2);
    EXPECT_TRUE(std::equal(c1.words, c1.words + 18, c2.words)) << i;
    EXPECT_TRUE(std::equal(s1.words, s1.words + 18, s2.words)) << i;
  }
}

}  // namespace
}  // namespace lumvarin
