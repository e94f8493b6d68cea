// The powers of the three ring classes against BN_mod_exp.
#include <gtest/gtest.h>
#include <omp.h>

#include <functional>
#include <memory>
#include <random>

#include "crypto/ring/ring.h"
#include "tests/crypto/ring/ring_support.h"
#include "tests/support/for_each_size.h"

namespace lumvarin {
namespace {

using namespace test;

// Exponents every power is checked with: 0, 1, 2, 3, 65537, 2^31, 2^32 - 1,
// 63, 127, 255, a random 256-bit one and, when long is set, a random full
// one, 2^N - 1 and one whose only bits lie in the guard word.
template <unsigned N>
std::vector<Reg<N>> Exponents(std::mt19937_64& rng, bool long_ones) {
  std::vector<Reg<N>> es;
  for (uint32_t w : {0u, 1u, 2u, 3u, 65537u, 0x80000000u, 0xFFFFFFFFu, 63u, 127u, 255u}) es.push_back(Word<N>(w));
  Reg<N> e;
  RandomBits(rng, std::span<uint32_t>(e.words, N / 32), 256);
  es.push_back(e);
  if (!long_ones) return es;
  RandomBits(rng, std::span<uint32_t>(e.words, N / 32), N);
  es.push_back(e);
  Reg<N> all_ones;
  for (size_t i = 0; i < N / 32; ++i) all_ones[i] = 0xFFFFFFFFu;
  es.push_back(all_ones);
  Reg<N> guard;
  guard[N / 32] = 5;  // only the guard word: bits above N
  es.push_back(guard);
  return es;
}

// Bases: 0, 1, n - 1, random residues, a multiple of a factor of n (n is
// built as p q when shared is set), and one with garbage in the guard word.
template <unsigned N>
std::vector<Reg<N>> Bases(std::mt19937_64& rng, const Reg<N>& n, const Reg<N>* factor) {
  std::vector<Reg<N>> xs = {Reg<N>{}, Word<N>(1)};
  Reg<N> n1 = n;
  n1[0] -= 1;
  xs.push_back(n1);
  xs.push_back(RandomBelow<N>(rng, n));
  Reg<N> g = RandomBelow<N>(rng, n);
  g[N / 32] = 0xA5A5A5A5u;
  xs.push_back(g);
  if (factor != nullptr) xs.push_back(*factor);
  return xs;
}

// One ring against BN for every base and exponent, output fresh, stale, or
// aliasing the base or the exponent.
template <unsigned N, class Num>
void CheckRing(IRing<N, Num>& ring, const Reg<N>& n, const Reg<N>* factor, std::mt19937_64& rng,
               const std::string& what, bool long_ones) {
  const std::vector<Reg<N>> es = Exponents<N>(rng, long_ones);
  for (const Reg<N>& x : Bases<N>(rng, n, factor)) {
    for (const Reg<N>& e : es) {
      const Reg<N> want = PowBn<N>(x, e, n);
      Reg<N> out;
      FillRandomWords(rng, out.Storage());
      ring.Pow(x, e, out);
      ASSERT_TRUE(SameValue(out, want)) << what << " Pow e=" << WordsHex(e.Single()) << " x=" << WordsHex(x.Single());
      Reg<N> alias = x;
      ring.Pow(alias, e, alias);
      ASSERT_TRUE(SameValue(alias, want)) << what << " Pow into x";
      alias = e;
      ring.Pow(x, alias, alias);
      ASSERT_TRUE(SameValue(alias, want)) << what << " Pow into e";
      bool one_word = true;
      for (size_t i = 1; i <= N / 32; ++i) one_word = one_word && e[i] == 0;
      if (one_word) {
        FillRandomWords(rng, out.Storage());
        ring.PowWord(x, e[0], out);
        ASSERT_TRUE(SameValue(out, want)) << what << " PowWord " << e[0];
        alias = x;
        ring.PowWord(alias, e[0], alias);
        ASSERT_TRUE(SameValue(alias, want)) << what << " PowWord into x";
      }
    }
  }
}

// Which moduli a class is run on: every shape and n = p r; the full size, a
// top word of 1, a 64-bit modulus and p r; or the full size alone.
enum class Cover { kAll, kSome, kFull };

// The short exponents on every modulus of the cover; the long ones (full
// size, 2^N - 1, guard word) on the full-size modulus up to 2048 bits.
template <unsigned N, class Ring>
void CheckClass(std::mt19937_64& rng, Cover cover) {
  for (const ModulusShape& shape : Shapes<N>()) {
    if (cover == Cover::kFull && shape.name != "full") continue;
    if (cover == Cover::kSome && shape.name != "full" && shape.name != "top word 1" && shape.name != "64-bit") continue;
    const Reg<N> n = MakeModulus<N>(rng, shape, true);
    auto ring = std::make_unique<Ring>(n);
    CheckRing<N, typename Ring::NumType>(*ring, n, nullptr, rng, "N=" + std::to_string(N) + " " + shape.name,
                                         shape.name == "full" && N <= 2048);
  }
  if (cover == Cover::kFull) return;
  // n = p r with a 128-bit prime p and an odd r: multiples of p have no
  // inverse.
  BnCtxPtr ctx = NewBnCtx();
  BnPtr p(BN_new()), r(BN_new()), pq(BN_new());
  BN_generate_prime_ex(p.get(), 128, 0, nullptr, nullptr, nullptr);
  BN_rand(r.get(), N - 136, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
  BN_mul(pq.get(), p.get(), r.get(), ctx.get());
  const Reg<N> n = FromBnOrFail<N>(pq.get());
  BN_lshift1(p.get(), p.get());  // 2p, still a multiple of p
  const Reg<N> factor = FromBnOrFail<N>(p.get());
  auto ring = std::make_unique<Ring>(n);
  CheckRing<N, typename Ring::NumType>(*ring, n, &factor, rng, "N=" + std::to_string(N) + " p q", false);
}

template <unsigned N>
using MontS = Serial<TIntMontRing, N>;
template <unsigned N>
using IntS = Serial<TIntRing, N>;

template <class T>
class MontgomeryPow : public ::testing::Test {};
TYPED_TEST_SUITE(MontgomeryPow, IntegerSizes, SizeName);

TYPED_TEST(MontgomeryPow, AgainstBn) {
  constexpr unsigned N = TypeParam::value;
  if (N > kLongTestMaxBits) GTEST_SKIP() << "long power tests stop at " << kLongTestMaxBits << " bits here";
  std::mt19937_64 rng(1401 + N);
  {
    CheckClass<N, MontS<N>>(rng, N <= 4096 ? Cover::kAll : Cover::kSome);
    // The threaded variants share the serial code below their threshold.
    const Cover threaded = ring_detail::RingProductTeam().Pays(N) ? Cover::kSome : Cover::kFull;
    CheckClass<N, Two<TIntMontRing, N>>(rng, threaded);
    CheckClass<N, Loop<TIntMontRing, N>>(rng, threaded);
  }
}

TEST(PlainPow, AgainstBnAtEverySize) {
  std::mt19937_64 rng(1402);
  ForEachSize<kIntegerSizes>([&]<unsigned N>() {
    if constexpr (N <= 4096) CheckClass<N, IntS<N>>(rng, Cover::kSome);
  });
}

}  // namespace
}  // namespace lumvarin
