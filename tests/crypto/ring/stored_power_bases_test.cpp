// The stored-exponent power on bases that are not reduced: a base is taken
// mod 2^N and then mod n, and on a modulus filling the ring's limbs it
// enters Montgomery form by one product with R^2 mod n, unreduced. Bases at
// and above n, up to 2^N - 1, and with garbage in the guard word, against
// BN_mod_exp of (x mod 2^N), with both forms of the masked table read.
#include <gtest/gtest.h>

#include <cpuid.h>

#include <random>

#include "crypto/core/cpu_features.h"
#include "crypto/ring/ring.h"
#include "tests/crypto/ring/ring_support.h"

namespace lumvarin {
namespace {

using namespace test;

// Leaf 7 without AVX2, every other leaf as the processor has it.
void CpuidWithoutAvx2(uint32_t leaf, uint32_t subleaf, CpuidResult* out) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid_count(leaf, subleaf, a, b, c, d);
  if (leaf == 7 && subleaf == 0) b &= ~(1u << 5);
  *out = {a, b, c, d};
}

template <unsigned N>
std::vector<Reg<N>> UnreducedBases(std::mt19937_64& rng, const Reg<N>& n, bool all) {
  const BnPtr nb = Bn(n);
  auto offset = [&](long k) {
    BnPtr v(BN_dup(nb.get()));
    if (k >= 0) {
      BN_add_word(v.get(), static_cast<BN_ULONG>(k));
    } else {
      BN_sub_word(v.get(), static_cast<BN_ULONG>(-k));
    }
    return FromBnOrFail<N>(v.get());
  };
  Reg<N> top;  // 2^N - 1
  for (size_t i = 0; i < N / 32; ++i) top[i] = 0xFFFFFFFFu;
  // n + r for a random r below 2^N - n: a random value in [n, 2^N).
  BnPtr span(BN_new()), r(BN_new());
  BN_set_bit(span.get(), static_cast<int>(N));
  BN_sub(span.get(), span.get(), nb.get());
  std::vector<uint32_t> w(N / 32);
  FillRandomWords(rng, w);
  BnCtxPtr ctx = NewBnCtx();
  BN_mod(r.get(), ToBn(w).get(), span.get(), ctx.get());
  BN_add(r.get(), r.get(), nb.get());
  const Reg<N> above = FromBnOrFail<N>(r.get());
  if (!all) return {offset(1), top};
  Reg<N> guard = RandomBelow<N>(rng, n);
  guard[N / 32] = 0x5A5A5A5Au;  // ignored: the base is taken mod 2^N
  Reg<N> guardAbove = above;
  guardAbove[N / 32] = 0xFFFFFFFFu;
  return {Reg<N>{}, Word<N>(1), offset(-1), n, offset(1), top, above, guard, guardAbove};
}

template <class T>
class StoredPowerBases : public ::testing::Test {};
TYPED_TEST_SUITE(StoredPowerBases, ModulusSizes, SizeName);

TYPED_TEST(StoredPowerBases, UnreducedBasesAgainstBn) {
  constexpr unsigned N = TypeParam::value;
  if (N > kLongTestMaxBits) GTEST_SKIP() << "long power tests stop at " << kLongTestMaxBits << " bits here";
  using Ring = Serial<TIntMontRingPre, N>;
  std::mt19937_64 rng(1601 + N);
  // Every power costs the modulus' full length whatever the exponent, so the
  // largest sizes run fewer of them.
  const bool all = N <= 8192;
  // A full modulus (top bit set), one whose top limb is nearly empty (still
  // every limb of the ring: the product path) and a 64-bit one in the large
  // ring (the short-modulus path).
  for (const ModulusShape& shape : {ModulusShape{"full", N}, ModulusShape{"top word 1", N - 31},
                                    ModulusShape{"64-bit", 64}}) {
    if (!all && shape.name != "full") continue;
    const Reg<N> n = MakeModulus<N>(rng, shape, true);
    Reg<N> d;
    RandomBits(rng, std::span<uint32_t>(d.words, N / 32), N <= 4096 ? N - 1 : 512);
    std::vector<Reg<N>> exponents = {d};
    if (N <= 4096) exponents.push_back(Word<N>(1));  // x mod n: the conversions alone
    const std::vector<Reg<N>> bases = UnreducedBases<N>(rng, n, all);
    for (bool sse2 : {false, true}) {
      if (sse2 && N > 4096) continue;
      for (const Reg<N>& e : exponents) {
        RingOwner<N, TLargeNum<N>> owner;
        if (sse2) SetCpuidForTesting(CpuidWithoutAvx2);
        const bool avx2 = HasAvx2() != 0;
        ASSERT_EQ(Ring::Create(n, e, owner), kOk);
        SetCpuidForTesting(nullptr);
        if (sse2) {
          ASSERT_FALSE(avx2) << "the ring was built seeing AVX2";
        }
        for (size_t i = 0; i < bases.size(); ++i) {
          const Reg<N>& x = bases[i];
          const Reg<N> want = PowBn<N>(x, e, n);
          Reg<N> out;
          FillRandomWords(rng, out.Storage());
          owner->PowStored(x, out);
          ASSERT_TRUE(SameValue(out, want)) << "N=" << N << " " << shape.name << " base " << i
                                            << (sse2 ? " SSE2" : " AVX2") << " e=" << WordsHex(e.Single());
        }
      }
    }
  }
}

}  // namespace
}  // namespace lumvarin
