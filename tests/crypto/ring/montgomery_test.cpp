/*
 * Checks Montgomery rings against OpenSSL's BN arithmetic, first the constants made by the
 * constructor and then the products that rely on them. CheckSize builds one ring for each modulus
 * shape and passes it to CheckConstants and CheckProducts, which work out R from the modulus on
 * their own. The typed suite repeats this at every integer size for three pairings of arithmetic
 * and reducer. A further test varies the OpenMP team size, which is global state and has to be put
 * back. Two small cases pin down the least modulus and an even one.
 */
#include "crypto/ring/int_mont_ring.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <memory>
#include <random>

#include "tests/crypto/ring/ring_support.h"
#include "tests/support/for_each_size.h"

namespace lumvarin {
namespace {

using namespace test;

template <unsigned N, class Num, class Red>
using Mont = TIntMontRing<N, TBigReg<N>, Num, Red>;

// R = 2^(32k), k the number of 32-bit words of n.
template <unsigned N>
BnPtr Radix(const Reg<N>& n) {
  // R follows the length of n, not the register: a top bit at index 31 gives k = 1, at index 32 it
  // gives k = 2.
  const int k = TopBitIndex(n.Single()) / 32 + 1;
  BnPtr r(BN_new());
  BN_set_bit(r.get(), 32 * k);
  return r;
}

// The constants of the set-up: k, R mod n, R^-1 mod n and n' against BN.
template <class Ring, unsigned N>
void CheckConstants(const Ring& ring, const Reg<N>& n, const std::string& what) {
  BnCtxPtr ctx = NewBnCtx();
  BnPtr bn = Bn(n), r = Radix<N>(n), t(BN_new()), u(BN_new());
  ASSERT_TRUE(ring.MontgomeryReady()) << what;
  EXPECT_EQ(ring.GetMontWords(), static_cast<uint32_t>(TopBitIndex(n.Single()) / 32 + 1)) << what;
  BN_mod(t.get(), r.get(), bn.get(), ctx.get());
  EXPECT_TRUE(SameValue(ring.GetMontOne(), FromBnOrFail<N>(t.get()))) << what << " R mod n";
  // t still holds R mod n here, and its inverse is also that of R. It exists because n is odd and
  // R is a power of two.
  BN_mod_inverse(u.get(), t.get(), bn.get(), ctx.get());
  EXPECT_TRUE(SameValue(ring.GetRInverse(), FromBnOrFail<N>(u.get()))) << what << " R^-1";
  // n n' + 1 = 0 mod R, and R R^-1 - n n' = 1.
  BN_mul(t.get(), bn.get(), Bn(ring.GetNPrime()).get(), ctx.get());
  // For n = 3 and k = 1, n' is 0x55555555 and n n' is 0xFFFFFFFF, so adding 1 gives exactly R.
  BN_add(u.get(), t.get(), BN_value_one());
  BN_mod(u.get(), u.get(), r.get(), ctx.get());
  EXPECT_TRUE(BN_is_zero(u.get())) << what << " n n' + 1 is a multiple of R";
  // n' + R would pass the test above as well; the bound leaves a single possible value.
  EXPECT_LT(BN_cmp(Bn(ring.GetNPrime()).get(), r.get()), 0) << what;
}

// MontMul and MontSqr against a b R^-1 mod n, with stale outputs and with
// the output aliasing an operand.
template <class Ring, unsigned N>
void CheckProducts(const Ring& ring, const Reg<N>& n, std::mt19937_64& rng, const std::string& what) {
  BnCtxPtr ctx = NewBnCtx();
  BnPtr bn = Bn(n), rinv(BN_new()), t(BN_new());
  BnPtr r = Radix<N>(n);
  BN_mod_inverse(rinv.get(), r.get(), bn.get(), ctx.get());
  Reg<N> n1 = n;
  // n is odd, so taking 1 off the lowest word never borrows.
  n1[0] -= 1;
  std::vector<Reg<N>> values = {Reg<N>{}, Reg<N>{}, ring.GetMontOne(), n1};
  values[1][0] = 1;
  for (int i = 0; i < 6; ++i) values.push_back(RandomBelow<N>(rng, n));
  for (size_t i = 0; i < values.size(); ++i) {
    const Reg<N>& a = values[i];
    // With ten values the index is 3 for even i and 8 for odd i, so each operand meets either n -
    // 1 or one fixed random residue; i = 0 gives 0 times n - 1.
    const Reg<N>& b = values[(i * 5 + 3) % values.size()];
    BN_mod_mul(t.get(), Bn(a).get(), Bn(b).get(), bn.get(), ctx.get());
    // BN gives a b mod n; the second multiplication by R^-1 turns it into what a Montgomery
    // product returns.
    BN_mod_mul(t.get(), t.get(), rinv.get(), bn.get(), ctx.get());
    const Reg<N> want = FromBnOrFail<N>(t.get());
    Reg<N> out;
    FillRandomWords(rng, out.Storage());  // stale words everywhere, above 2k too
    ring.MontMul(a, b, out);
    ASSERT_TRUE(SameValue(out, want)) << what << " MontMul";
    Reg<N> alias = a;
    ring.MontMul(alias, b, alias);
    ASSERT_TRUE(SameValue(alias, want)) << what << " MontMul into a";
    BN_mod_mul(t.get(), Bn(a).get(), Bn(a).get(), bn.get(), ctx.get());
    BN_mod_mul(t.get(), t.get(), rinv.get(), bn.get(), ctx.get());
    const Reg<N> sq = FromBnOrFail<N>(t.get());
    // out holds the correct product from above, so it is filled with noise again before the
    // square.
    FillRandomWords(rng, out.Storage());
    ring.MontSqr(a, out);
    ASSERT_TRUE(SameValue(out, sq)) << what << " MontSqr";
    alias = a;
    ring.MontSqr(alias, alias);
    ASSERT_TRUE(SameValue(alias, sq)) << what << " MontSqr in place";
    // x R mod n.
    BN_mod_mul(t.get(), Bn(a).get(), r.get(), bn.get(), ctx.get());
    FillRandomWords(rng, out.Storage());
    ring.ToMontgomery(a, out);
    ASSERT_TRUE(SameValue(out, FromBnOrFail<N>(t.get()))) << what << " ToMontgomery";
  }
}

template <unsigned N, class Num, class Red>
void CheckSize(std::mt19937_64& rng) {
  for (const ModulusShape& shape : Shapes<N>()) {
    const Reg<N> n = MakeModulus<N>(rng, shape, true);
    auto ring = std::make_unique<Mont<N, Num, Red>>(n);
    const std::string what = "N=" + std::to_string(N) + " " + shape.name;
    CheckConstants<Mont<N, Num, Red>, N>(*ring, n, what);
    CheckProducts<Mont<N, Num, Red>, N>(*ring, n, rng, what);
  }
}

template <class T>
class MontgomeryProduct : public ::testing::Test {};
TYPED_TEST_SUITE(MontgomeryProduct, IntegerSizes, SizeName);

TYPED_TEST(MontgomeryProduct, AndConstantsAgainstBn) {
  constexpr unsigned N = TypeParam::value;
  // A fixed seed for each size makes a failure repeatable. The three flavours draw on the same
  // generator in turn, so they get different random moduli.
  std::mt19937_64 rng(1301 + N);
  CheckSize<N, TLargeNum<N>, BR<N>>(rng);
  CheckSize<N, TLargeNum2x<N>, BR2<N>>(rng);
  CheckSize<N, TLargeNumMx<N>, BRM<N>>(rng);
}

TEST(Montgomery, ThreadedVariantsUnderTeamSizes) {
  std::mt19937_64 rng(1302);
  const int defaults = omp_get_max_threads();
  for (int threads : {1, 2, 3, defaults}) {
    omp_set_num_threads(threads);
    CheckSize<16384, TLargeNum2x<16384>, BR2<16384>>(rng);
    CheckSize<16384, TLargeNumMx<16384>, BRM<16384>>(rng);
    // Here TBarrettReducer is instantiated on TLargeNumMx itself, a pairing the two calls above do
    // not cover.
    CheckSize<16384, TLargeNumMx<16384>, TBarrettReducer<16384, TLargeNumMx<16384>>>(rng);
  }
  // The team size outlives the test, so it is restored for the tests that follow. A failed ASSERT
  // inside the helpers returns from the helper alone, so this line is still reached.
  omp_set_num_threads(defaults);
}

// n = 3 in the smallest ring: k = 1, R = 2^32, R mod n = 1, n' = (2^32-1)/3.
TEST(Montgomery, SmallestModulus) {
  Reg<256> n;
  n[0] = 3;
  const Mont<256, TLargeNum<256>, BR<256>> ring(n);
  ASSERT_TRUE(ring.MontgomeryReady());
  EXPECT_EQ(ring.GetMontWords(), 1u);
  EXPECT_EQ(ring.GetMontOne()[0], 1u);
  EXPECT_EQ(ring.GetRInverse()[0], 1u);
  EXPECT_EQ(ring.GetNPrime()[0], 0xFFFFFFFFu / 3);
  // n' is below R = 2^32, so every word above the first must be zero, including word 8, just past
  // the 256-bit width.
  EXPECT_TRUE(IsZero(std::span<const uint32_t, 8>(ring.GetNPrime().words + 1, 8)));
}

// A ring on an even or unit modulus gets no set-up and answers 0.
TEST(Montgomery, EvenModulusGetsNoSetUp) {
  Reg<1024> n, x, out;
  n[0] = 10;
  n[5] = 77;
  x[0] = 3;
  // Construction accepts the even modulus; MontgomeryReady is what tells the caller that there are
  // no constants, as an even n has no inverse modulo a power of two.
  const Mont<1024, TLargeNum<1024>, BR<1024>> ring(n);
  EXPECT_FALSE(ring.MontgomeryReady());
  // A nonzero start shows that MontMul really writes the 0 and does not just leave the output
  // alone.
  out[0] = 9;
  ring.MontMul(x, x, out);
  EXPECT_TRUE(IsZero(out.Single()));
}

}  // namespace
}  // namespace lumvarin
