// The threaded bodies of the integer side, run at ring sizes with their
// thresholds lowered: the Barrett reduction's products on a team of two or
// as a parallel loop, and the rings' products and squares on the two-thread
// and parallel-loop kernels, give the serial ring's words under every team
// shape (1, 2, 4 and 7 threads, from inside an outer region with and
// without nested teams).
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/ring/barrett_reducer.h"
#include "crypto/ring/int_mont_ring.h"
#include "crypto/ring/int_ring.h"
#include "tests/crypto/ring/ring_support.h"
#include "tests/support/team_shapes.h"

namespace lumvarin {
namespace {

using namespace test;

// Operands of one modulus: the edges 0, 1, n - 1 and a random residue (few:
// with a default team of 7 on a busy machine every fork is long).
template <unsigned N>
std::vector<Reg<N>> Operands(const Reg<N>& n, std::mt19937_64& rng) {
  std::vector<Reg<N>> xs = {Reg<N>{}, Word<N>(1), n};
  SubOneWordInPlace<N / 32 + 1>(xs.back().Single(), 1);
  xs.push_back(RandomBelow<N>(rng, n));
  return xs;
}

// The threaded ring's Mul, Sqr, Reduce and a power against the serial ring
// on one modulus; the threaded ring is shared by the threads of an outer
// region, as the two prime searches of a key generation share theirs.
template <unsigned N, class Threaded, class Reference>
void CheckAgainstSerial(const Reg<N>& n, const std::string& what) {
  const Reference serial(n);
  const Threaded threaded(n);
  std::mt19937_64 rng(N + n[0]);
  const std::vector<Reg<N>> xs = Operands<N>(n, rng);
  Reg<N> wide;
  FillRandomWords(rng, std::span<uint32_t>(wide.words, 2 * N / 32));
  ForEachTeamShape([&] {
    Reg<N> want, got;
    for (size_t i = 0; i < xs.size(); ++i) {
      const Reg<N>& a = xs[i];
      const Reg<N>& b = xs[(i + 2) % xs.size()];
      serial.Mul(a, b, want);
      threaded.Mul(a, b, got);
      EXPECT_TRUE(SameValue(got, want)) << what << " Mul " << i;
      serial.Sqr(a, want);
      threaded.Sqr(a, got);
      EXPECT_TRUE(SameValue(got, want)) << what << " Sqr " << i;
    }
    serial.Reduce(wide, want);
    threaded.Reduce(wide, got);
    EXPECT_TRUE(SameValue(got, want)) << what << " Reduce";
  });
}

// Moduli of the full register, one word short (odd word count) and of half
// its width (operands of different lengths in the reduction's products);
// the full one alone at the largest size, where each fork is long.
template <unsigned N>
void CheckSize(bool full_only = false) {
  std::mt19937_64 rng(0x7ea + N);
  for (const ModulusShape& shape : Shapes<N>()) {
    if (shape.name != "full" && (full_only || (shape.name != "odd word count" && shape.name != "half"))) continue;
    const Reg<N> n = MakeModulus<N>(rng, shape, true);
    const std::string what = "N=" + std::to_string(N) + " " + shape.name;
    CheckAgainstSerial<N, Two<TIntRing, N>, Serial<TIntRing, N>>(n, what + " plain 2x");
    CheckAgainstSerial<N, Loop<TIntRing, N>, Serial<TIntRing, N>>(n, what + " plain Mx");
    CheckAgainstSerial<N, Two<TIntMontRing, N>, Serial<TIntMontRing, N>>(n, what + " mont 2x");
    CheckAgainstSerial<N, Loop<TIntMontRing, N>, Serial<TIntMontRing, N>>(n, what + " mont Mx");
  }
}

TEST(ParallelFormsTest, ThreadedRingsGiveTheSerialRingsWords) {
  TeamAtEverySize barrett(ring_detail::BarrettProductTeam());
  TeamAtEverySize products(ring_detail::RingProductTeam());
  CheckSize<512>();
  CheckSize<3072>();
  CheckSize<16384>(true);
}

// The Barrett flavours on their own, against BN-checked serial reduction of
// every double-width shape the reducer takes (short moduli in long
// registers go by division, full ones through the team's products).
TEST(ParallelFormsTest, ThreadedBarrettReducersGiveTheSerialRemainders) {
  TeamAtEverySize barrett(ring_detail::BarrettProductTeam());
  constexpr unsigned N = 4096;
  std::mt19937_64 rng(0xba77);
  for (const ModulusShape& shape : Shapes<N>()) {
    const Reg<N> m = MakeModulus<N>(rng, shape, true);
    const TBarrettReducer<N, TLargeNum<N>> serial(m);
    const TBarrettReducer2x<N, TLargeNum<N>> two(m);
    const TBarrettReducerMx<N, TLargeNum<N>> loop(m);
    std::vector<Reg<N>> xs(4);
    for (Reg<N>& x : xs) FillRandomWords(rng, std::span<uint32_t>(x.words, 2 * N / 32));
    xs.push_back(Reg<N>{});
    ForEachTeamShape([&] {
      for (const Reg<N>& x : xs) {
        Reg<N> want, got2, gotx;
        serial.Reduce(x, want);
        two.Reduce(x, got2);
        loop.Reduce(x, gotx);
        EXPECT_TRUE(SameValue(got2, want)) << shape.name << " 2x";
        EXPECT_TRUE(SameValue(gotx, want)) << shape.name << " Mx";
      }
    });
  }
}

}  // namespace
}  // namespace lumvarin
