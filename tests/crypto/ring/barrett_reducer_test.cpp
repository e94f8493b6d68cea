#include "crypto/ring/barrett_reducer.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <random>
#include <tuple>
#include <vector>

#include "tests/crypto/ring/ring_support.h"
#include "tests/support/for_each_size.h"

namespace lumvarin {
namespace {

using namespace test;

// x mod m against BN_mod for one reducer, into a stale output; also in place.
template <unsigned N, class Reducer>
void CheckValue(const Reducer& red, const Reg<N>& m, const Reg<N>& x, std::mt19937_64& rng, const std::string& what) {
  BnCtxPtr ctx = NewBnCtx();
  BnPtr want(BN_new());
  BN_mod(want.get(), BnDouble(x).get(), Bn(m).get(), ctx.get());
  const Reg<N> expect = FromBnOrFail<N>(want.get());
  Reg<N> out;
  FillRandomWords(rng, out.Storage());
  red.Reduce(x, out);
  ASSERT_TRUE(SameValue(out, expect)) << what;
  Reg<N> in_place = x;
  red.Reduce(in_place, in_place);
  ASSERT_TRUE(SameValue(in_place, expect)) << what << " (in place)";
  for (size_t i = TBigReg<N>::kSingleWords; i < TBigReg<N>::kDoubleWords; ++i) {
    ASSERT_EQ(in_place[i], x[i]) << what << ": in place must leave the words above the single width";
  }
}

// Every flavour on every shape: random x < m^2, the edge table and (for the
// moduli shorter than half the register) double-width values far above m^2.
template <unsigned N, class Reducer>
void CheckReducer(std::mt19937_64& rng, bool odd, bool long_only = false) {
  for (const ModulusShape& shape : Shapes<N>()) {
    // The threaded products only run for operands of the full register.
    if (long_only && shape.bits < N - 32) continue;
    const Reg<N> m = MakeModulus<N>(rng, shape, odd);
    const Reducer red(m);
    const std::string what = "N=" + std::to_string(N) + " " + shape.name + (odd ? " odd" : " even");
    BnCtxPtr ctx = NewBnCtx();
    BnPtr bm = Bn(m), m1(BN_new()), sq(BN_new()), t(BN_new());
    BN_sub(m1.get(), bm.get(), BN_value_one());
    BN_sqr(sq.get(), bm.get(), ctx.get());  // m^2
    std::vector<Reg<N>> xs;
    xs.push_back(Reg<N>{});                               // 0
    xs.push_back(FromBnDouble<N>(bm.get()));              // m
    xs.push_back(FromBnDouble<N>(m1.get()));              // m - 1
    BN_sqr(t.get(), m1.get(), ctx.get());
    xs.push_back(FromBnDouble<N>(t.get()));               // (m - 1)^2
    const Reg<N> q = RandomBelow<N>(rng, m);
    BN_mul(t.get(), Bn(q).get(), bm.get(), ctx.get());
    xs.push_back(FromBnDouble<N>(t.get()));               // q m
    BN_sub(t.get(), sq.get(), BN_value_one());
    xs.push_back(FromBnDouble<N>(t.get()));               // m^2 - 1
    for (int i = 0; i < 12; ++i) {
      std::vector<uint32_t> w(2 * N / 32);
      FillRandomWords(rng, w);
      BN_mod(t.get(), ToBn(w).get(), sq.get(), ctx.get());
      xs.push_back(FromBnDouble<N>(t.get()));             // below m^2
    }
    for (int i = 0; i < (N <= 4096 ? 3 : 1); ++i) {
      Reg<N> wide;  // anything in the double width
      FillRandomWords(rng, std::span<uint32_t>(wide.words, 2 * N / 32));
      xs.push_back(wide);
    }
    for (Reg<N>& x : xs) x[2 * N / 32] = 0xDEADBEEF;  // the top word is never read
    for (const Reg<N>& x : xs) CheckValue<N>(red, m, x, rng, what);
  }
}

template <class T>
class Barrett : public ::testing::Test {};
TYPED_TEST_SUITE(Barrett, IntegerSizes, SizeName);

TYPED_TEST(Barrett, EveryFlavourMatchesBn) {
  constexpr unsigned N = TypeParam::value;
  std::mt19937_64 rng(1201 + N);
  CheckReducer<N, BR<N>>(rng, true);
  CheckReducer<N, BR<N>>(rng, false);
  CheckReducer<N, TBarrettReducer2x<N, TLargeNum<N>>>(rng, true);
  CheckReducer<N, TBarrettReducerMx<N, TLargeNum<N>>>(rng, true);
}

// The threaded flavours fork only for the largest operands: run those under
// team sizes 1, 2, 3 (one that divides nothing evenly) and the default.
TEST(BarrettReducer, ThreadedFlavoursAgreeUnderEveryTeamSize) {
  std::mt19937_64 rng(1202);
  const int defaults = omp_get_max_threads();
  for (int threads : {1, 2, 3, defaults}) {
    omp_set_num_threads(threads);
    CheckReducer<16384, BR2<16384>>(rng, true, true);
    CheckReducer<16384, BRM<16384>>(rng, true, true);
  }
  omp_set_num_threads(defaults);
}

// Powers of two (a b^(kl-1) modulus makes mu one limb too long) and tiny or
// unusable moduli.
TEST(BarrettReducer, PowersOfTwoAndDegenerateModuli) {
  std::mt19937_64 rng(1203);
  for (unsigned bits : {2u, 33u, 64u, 65u, 128u, 129u, 1024u, 2048u}) {
    Reg<2048> m;
    m[(bits - 1) / 32] = 1u << ((bits - 1) % 32);
    const BR<2048> red(m);
    for (int i = 0; i < 5; ++i) {
      Reg<2048> x;
      FillRandomWords(rng, std::span<uint32_t>(x.words, 2 * 2048 / 32));
      CheckValue<2048>(red, m, x, rng, "2^" + std::to_string(bits - 1));
    }
  }
  Reg<2048> one;
  one[0] = 1;
  const BR<2048> unit(one);
  EXPECT_FALSE(unit.Usable());
  Reg<2048> x, out;
  x[0] = 12345;
  out[0] = 7;
  unit.Reduce(x, out);
  EXPECT_TRUE(IsZero(out.Single())) << "modulo 1 everything is 0";
  Reg<2048> big;
  big[2048 / 32] = 1;  // 2^N: one bit too long
  EXPECT_FALSE(BR<2048>(big).Usable());
}

// The reducer's mu is floor(b^(2kl) / m) exactly (a mu a little too small
// would still reduce right, only slower: the results alone do not show it),
// or all ones on kl + 1 limbs for m = b^(kl-1).
template <unsigned N>
struct MuOf : BR<N> {
  using BR<N>::BR;
  const Reg<N>& Mu() const { return this->mu; }
};

template <unsigned N>
void CheckMu(const Reg<N>& m, const std::string& what) {
  const MuOf<N> red(m);
  const int kl = TopBitIndex(m.Single()) / 64 + 1;
  BnCtxPtr ctx = NewBnCtx();
  BnPtr power(BN_new()), want(BN_new()), rem(BN_new());
  BN_set_bit(power.get(), 128 * kl);
  BN_div(want.get(), rem.get(), power.get(), Bn(m).get(), ctx.get());
  if (BN_num_bits(want.get()) > 64 * (kl + 1)) {
    BN_zero(want.get());
    BN_set_bit(want.get(), 64 * (kl + 1));
    BN_sub_word(want.get(), 1);
  }
  // mu has kl + 1 limbs, one word more than a single width at kl = N/64.
  const std::vector<uint32_t> expect = BnWords(want.get(), Reg<N>::kStorageWords);
  const std::vector<uint32_t> got(red.Mu().words, red.Mu().words + Reg<N>::kStorageWords);
  EXPECT_EQ(WordsHex(got), WordsHex(expect)) << what;
}

TEST(BarrettReducer, MuIsTheQuotientOfTheRadixPower) {
  std::mt19937_64 rng(1207);
  auto sizes = [&]<unsigned N>() {
    for (bool odd : {true, false}) {
      for (const ModulusShape& shape : Shapes<N>()) {
        for (int i = 0; i < 20; ++i) CheckMu<N>(MakeModulus<N>(rng, shape, odd), shape.name);
      }
    }
    // Powers of two (b^(kl-1) among them), all ones, one and two limbs.
    for (unsigned bits : {2u, 63u, 64u, 65u, 127u, 128u, 129u, N - 63, N - 64, N - 65, N}) {
      Reg<N> p, ones;
      p[(bits - 1) / 32] = 1u << ((bits - 1) % 32);
      for (unsigned i = 0; i < bits; ++i) ones[i / 32] |= 1u << (i % 32);
      CheckMu<N>(p, "2^" + std::to_string(bits - 1));
      CheckMu<N>(ones, "2^" + std::to_string(bits) + " - 1");
      // Top limb just above a power of two and just below.
      Reg<N> above = p, below = ones;
      above[0] |= 1;
      below[0] &= ~2u;
      CheckMu<N>(above, "2^" + std::to_string(bits - 1) + " + 1");
      if (bits > 2) CheckMu<N>(below, "2^" + std::to_string(bits) + " - 3");
    }
  };
  sizes.template operator()<512>();
  sizes.template operator()<2048>();
  sizes.template operator()<4096>();
  sizes.template operator()<16384>();
}

}  // namespace
}  // namespace lumvarin

namespace lumvarin {
namespace {

// The team forms of the column products (used above the team threshold):
// same limbs as the serial product under team sizes 1, 2, 3 and the
// default, for square and rectangular operands and truncated results.
TEST(TeamProduct, MatchesTheSerialProductUnderEveryTeamSize) {
  using ring_detail::Limb;
  std::mt19937_64 rng(1204);
  const int defaults = omp_get_max_threads();
  constexpr size_t kMax = 2 * 520;
  for (int threads : {1, 2, 3, defaults}) {
    omp_set_num_threads(threads);
    for (auto [la, lb, cols] : {std::tuple<size_t, size_t, size_t>{513, 513, 1026}, {520, 257, 777}, {300, 300, 301}}) {
      std::vector<Limb> a(la), b(lb);
      for (Limb& v : a) v = rng() | (rng() % 3 == 0 ? ~Limb{0} : 0);
      for (Limb& v : b) v = rng();
      std::vector<Limb> serial(cols), two(cols), loop(cols);
      ring_detail::RectProduct<kMax, ring_detail::Team::kSerial>(serial.data(), a.data(), la, b.data(), lb, cols);
      ring_detail::TeamProduct<kMax, ring_detail::Team::kTwo>(two.data(), a.data(), la, b.data(), lb, cols);
      ring_detail::TeamProduct<kMax, ring_detail::Team::kLoop>(loop.data(), a.data(), la, b.data(), lb, cols);
      EXPECT_EQ(two, serial) << threads << " threads, " << la << "x" << lb;
      EXPECT_EQ(loop, serial) << threads << " threads, " << la << "x" << lb;
    }
  }
  omp_set_num_threads(defaults);
  // And the serial form against BN on the full product.
  std::vector<Limb> a(40), b(33), p(73);
  for (Limb& v : a) v = rng();
  for (Limb& v : b) v = rng();
  ring_detail::RectProduct<80, ring_detail::Team::kSerial>(p.data(), a.data(), 40, b.data(), 33, 73);
  test::BnCtxPtr ctx = test::NewBnCtx();
  test::BnPtr r(BN_new());
  BN_mul(r.get(), test::ToBn({reinterpret_cast<const uint32_t*>(a.data()), 80}).get(),
         test::ToBn({reinterpret_cast<const uint32_t*>(b.data()), 66}).get(), ctx.get());
  EXPECT_EQ(test::BnWords(r.get(), 146), std::vector<uint32_t>(reinterpret_cast<const uint32_t*>(p.data()),
                                                               reinterpret_cast<const uint32_t*>(p.data()) + 146));
}

}  // namespace
}  // namespace lumvarin
