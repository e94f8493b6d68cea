// The Montgomery square on mulx rows (cross products once, doubled, plus the
// limb squares, then the reduction) against the Montgomery product of a with
// itself and against a^2 / 2^(64 L) mod n from BN, at every size, for moduli
// whose top word is 1, 2 or 3, a modulus of all-one limbs (carries through
// every limb) and with the output on the operand.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "crypto/ring/montgomery.h"
#include "crypto/ring/mulx_rows.h"
#include "tests/crypto/ring/ring_support.h"
#include "tests/support/for_each_size.h"

namespace lumvarin {
namespace {

using namespace test;
using ring_detail::Limb;

template <unsigned N>
void CheckSquares(std::mt19937_64& rng) {
  constexpr size_t L = N / 64;
  BnCtxPtr ctx = NewBnCtx();
  BnPtr rinv(BN_new()), want(BN_new()), radix(BN_new());
  BN_set_bit(radix.get(), 64 * L);
  struct Case {
    std::string name;
    Reg<N> n;
  };
  std::vector<Case> moduli;
  for (uint32_t top : {0u, 1u, 2u, 3u}) {
    Reg<N> n = MakeModulus<N>(rng, {"full", N}, true);
    if (top != 0) n[N / 32 - 1] = top;
    moduli.push_back({top == 0 ? "full" : "top word " + std::to_string(top), n});
  }
  Reg<N> ones;
  for (size_t i = 0; i < N / 32; ++i) ones[i] = 0xFFFFFFFFu;
  moduli.push_back({"all ones", ones});
  for (const Case& m : moduli) {
    const BnPtr bn = Bn(m.n);
    ASSERT_NE(BN_mod_inverse(rinv.get(), radix.get(), bn.get(), ctx.get()), nullptr);
    const Limb* n = ring_detail::LimbsOf(m.n);
    const Limb n0inv = ring_detail::NegInverse64(n[0]);
    Reg<N> n1 = m.n;
    n1[0] -= 1;
    std::vector<Reg<N>> values = {Reg<N>{}, n1};
    values.push_back(Reg<N>{});
    values.back()[0] = 1;
    for (int i = 0; i < 5; ++i) values.push_back(RandomBelow<N>(rng, m.n));
    for (const Reg<N>& a : values) {
      BN_mod_sqr(want.get(), Bn(a).get(), bn.get(), ctx.get());
      BN_mod_mul(want.get(), want.get(), rinv.get(), bn.get(), ctx.get());
      Reg<N> sq, prod, alias = a;
      FillRandomWords(rng, sq.Storage());
      ring_detail::MontSqrRows<L>(ring_detail::LimbsOf(sq), ring_detail::LimbsOf(a), n, n0inv);
      ring_detail::MontMulRows<L>(ring_detail::LimbsOf(prod), ring_detail::LimbsOf(a), ring_detail::LimbsOf(a), n,
                                  n0inv);
      ring_detail::MontSqrRows<L>(ring_detail::LimbsOf(alias), ring_detail::LimbsOf(alias), n, n0inv);
      const std::string what = "N=" + std::to_string(N) + " " + m.name + " a=" + WordsHex(a.Single());
      const Reg<N> bn_value = [&] {
        Reg<N> r;
        EXPECT_TRUE(FromBn(want.get(), std::span<uint32_t>(r.words, N / 32)));
        return r;
      }();
      for (size_t j = 0; j < N / 32; ++j) {
        ASSERT_EQ(sq[j], bn_value[j]) << what << " square, word " << j;
        ASSERT_EQ(prod[j], bn_value[j]) << what << " product, word " << j;
        ASSERT_EQ(alias[j], bn_value[j]) << what << " square in place, word " << j;
      }
    }
  }
}

TEST(MontgomerySquareRows, EqualsProductAndBnAtEverySize) {
  if (!ring_detail::MulxAdxAvailable()) GTEST_SKIP() << "no mulx / adx on this processor";
  std::mt19937_64 rng(1601);
  ForEachSize<kIntegerSizes>([&]<unsigned N>() { CheckSquares<N>(rng); });
}

}  // namespace
}  // namespace lumvarin
