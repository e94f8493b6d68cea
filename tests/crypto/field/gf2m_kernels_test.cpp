// The unreduced product and square kernels, software and carry-less.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "crypto/field/f2m_field.h"
#include "crypto/field/gf2m_clmul.h"
#include "crypto/field/gf2m_soft.h"

namespace lumvarin::gf2m {
namespace {

constexpr uint32_t kSentinel = 0xA5C3F00Fu;
constexpr size_t kBuf = 48;  // words: enough for 4n + 2 at n = 9 and the sentinels above

struct alignas(16) Buf {
  uint32_t w[kBuf];
  Buf() { std::fill(std::begin(w), std::end(w), 0u); }
  static Buf Dirty() {
    Buf b;
    std::fill(std::begin(b.w), std::end(b.w), kSentinel);
    return b;
  }
  uint64_t Limb(size_t i) const { return LoadLimb(w, i); }
  void SetBit(unsigned bit) { w[bit / 32] |= 1u << (bit % 32); }
};

// Entry points compiled for the carry-less instructions.
template <size_t n>
LUMVARIN_CLMUL_TARGET void ClmulProduct(uint32_t* t, const uint32_t* a, const uint32_t* b) {
  MulPolyClmul<n>(t, a, b);
}
template <size_t L>
LUMVARIN_CLMUL_TARGET void ClmulSquare(uint32_t* t, const uint32_t* a) {
  SqrPolyLanes<L>(t, a);
}

// Single-bit operands in every pair of limbs, at the limb edges and next to
// the software kernel's separately handled top bits: the product is one bit
// at the sum of the positions, so any wrong coefficient of a multiplication
// scheme shows up as a missing or extra bit.
template <size_t n>
void CheckLimbIsolation() {
  SCOPED_TRACE(testing::Message() << "limbs " << n);
  const unsigned offsets[] = {0, 1, 3, 31, 32, 33, 60, 61, 62, 63};
  const bool clmul = F2mCarrylessAvailable();
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      for (unsigned p : offsets) {
        for (unsigned q : offsets) {
          Buf a, b;
          a.SetBit(64 * i + p);
          b.SetBit(64 * j + q);
          const unsigned want = 64 * (i + j) + p + q;
          Buf soft = Buf::Dirty();
          MulPoly<n>(soft.w, a.w, b.w);
          for (size_t l = 0; l <= 2 * n; ++l) {
            const uint64_t expected = l == want / 64 ? uint64_t{1} << (want % 64) : 0;
            ASSERT_EQ(soft.Limb(l), expected) << "software limb " << l << " of x^" << 64 * i + p << " * x^"
                                              << 64 * j + q;
          }
          ASSERT_EQ(soft.w[4 * n + 2], kSentinel);
          if (!clmul) continue;
          Buf fast = Buf::Dirty();
          ClmulProduct<n>(fast.w, a.w, b.w);
          for (size_t l = 0; l < 2 * n; ++l) {
            const uint64_t expected = l == want / 64 ? uint64_t{1} << (want % 64) : 0;
            ASSERT_EQ(fast.Limb(l), expected) << "carry-less limb " << l << " of x^" << 64 * i + p << " * x^"
                                              << 64 * j + q;
          }
          ASSERT_EQ(fast.w[4 * n], kSentinel);
        }
      }
    }
  }
}

TEST(Gf2mKernelTest, LimbIsolation) {
  CheckLimbIsolation<3>();
  CheckLimbIsolation<4>();
  CheckLimbIsolation<5>();
  CheckLimbIsolation<6>();
  CheckLimbIsolation<7>();
  CheckLimbIsolation<9>();
}

// Random operands: both products agree, and the software one is symmetric
// although its table and window roles swap.
template <size_t n>
void CheckRandomProducts(std::mt19937_64& gen) {
  for (int r = 0; r < 200; ++r) {
    Buf a, b;
    for (size_t i = 0; i < n; ++i) {
      StoreLimb(a.w, i, gen());
      StoreLimb(b.w, i, gen());
    }
    Buf ab, ba;
    MulPoly<n>(ab.w, a.w, b.w);
    MulPoly<n>(ba.w, b.w, a.w);
    ASSERT_EQ(std::vector<uint32_t>(ab.w, ab.w + 4 * n + 2), std::vector<uint32_t>(ba.w, ba.w + 4 * n + 2));
    if (!F2mCarrylessAvailable() || n == 7) continue;  // n = 7 reads limb 7, which must be zero
    Buf fast;
    ClmulProduct<n>(fast.w, a.w, b.w);
    ASSERT_EQ(std::vector<uint32_t>(fast.w, fast.w + 4 * n), std::vector<uint32_t>(ab.w, ab.w + 4 * n));
  }
}

TEST(Gf2mKernelTest, RandomProductsAgree) {
  std::mt19937_64 gen(42);
  CheckRandomProducts<3>(gen);
  CheckRandomProducts<4>(gen);
  CheckRandomProducts<5>(gen);
  CheckRandomProducts<6>(gen);
  CheckRandomProducts<7>(gen);
  CheckRandomProducts<9>(gen);
}

template <size_t n>
void CheckEdgeProducts() {
  SCOPED_TRACE(testing::Message() << "limbs " << n);
  constexpr uint64_t kEven = 0x5555555555555555u;
  Buf ones;
  for (size_t i = 0; i < n; ++i) StoreLimb(ones.w, i, ~uint64_t{0});

  // All 64n bits set, squared: every even bit, although the top three bits
  // of every limb take the separate path.
  Buf t = Buf::Dirty();
  MulPoly<n>(t.w, ones.w, ones.w);
  for (size_t l = 0; l < 2 * n; ++l) EXPECT_EQ(t.Limb(l), kEven) << l;
  EXPECT_EQ(t.Limb(2 * n), 0u);
  if (F2mCarrylessAvailable() && n != 7) {
    Buf f;
    ClmulProduct<n>(f.w, ones.w, ones.w);
    for (size_t l = 0; l < 2 * n; ++l) EXPECT_EQ(f.Limb(l), kEven) << l;
  }

  // All ones times the all-ones word: (x^64n - 1)(x^32 - 1)/(x - 1)^2 has
  // its even bits below x^32 and the even bits from x^64n up to x^(64n+30);
  // everything between cancels, so the high word of limb 0 is zero.
  t = Buf::Dirty();
  EXPECT_EQ(MulPolyByWord<n>(t.w, ones.w, 0xFFFFFFFFu), t.w);
  EXPECT_EQ(t.Limb(0), 0x0000000055555555u);
  for (size_t l = 1; l < n; ++l) EXPECT_EQ(t.Limb(l), 0u) << l;
  EXPECT_EQ(t.Limb(n), 0x0000000055555555u);
  EXPECT_EQ(t.Limb(n + 1), 0u);
  EXPECT_EQ(t.w[2 * n + 4], kSentinel);

  // x^(64n-1) squared: bit 62 of the top limb only.
  Buf top;
  top.SetBit(64 * n - 1);
  t = Buf::Dirty();
  MulPoly<n>(t.w, top.w, top.w);
  for (size_t l = 0; l <= 2 * n; ++l) EXPECT_EQ(t.Limb(l), l == 2 * n - 1 ? uint64_t{1} << 62 : 0u) << l;

  // Zero and one operands; w = 0 and w = 1.
  std::mt19937_64 gen(n);
  Buf a, zero, one;
  for (size_t i = 0; i < n; ++i) StoreLimb(a.w, i, gen());
  one.w[0] = 1;
  t = Buf::Dirty();
  MulPoly<n>(t.w, a.w, zero.w);
  for (size_t l = 0; l <= 2 * n; ++l) EXPECT_EQ(t.Limb(l), 0u);
  t = Buf::Dirty();
  MulPoly<n>(t.w, a.w, one.w);
  for (size_t l = 0; l <= 2 * n; ++l) EXPECT_EQ(t.Limb(l), l < n ? a.Limb(l) : 0u);
  t = Buf::Dirty();
  MulPolyByWord<n>(t.w, a.w, 0);
  for (size_t l = 0; l <= n + 1; ++l) EXPECT_EQ(t.Limb(l), 0u);
  t = Buf::Dirty();
  MulPolyByWord<n>(t.w, a.w, 1);
  for (size_t l = 0; l <= n + 1; ++l) EXPECT_EQ(t.Limb(l), l < n ? a.Limb(l) : 0u);
}

TEST(Gf2mKernelTest, EdgeProducts) {
  CheckEdgeProducts<3>();
  CheckEdgeProducts<4>();
  CheckEdgeProducts<5>();
  CheckEdgeProducts<6>();
  CheckEdgeProducts<7>();
  CheckEdgeProducts<9>();
}

// The limb product against a bit-by-bit one. All ones puts the most pairs
// (13) into every column of every class product, the case that would carry
// into the next position of the class if the spacing were too small; the
// other operands isolate single classes, the top bits and the halves.
TEST(Gf2mKernelTest, LimbProductMatchesBitwiseProduct) {
  auto bitwise = [](uint64_t x, uint64_t y) {
    Limb128 r{0, 0};
    for (unsigned i = 0; i < 64; ++i) {
      if ((y >> i) & 1) {
        r.lo ^= x << i;
        if (i != 0) r.hi ^= x >> (64 - i);
      }
    }
    return r;
  };
  std::vector<uint64_t> operands = {0,
                                    1,
                                    ~uint64_t{0},
                                    uint64_t{1} << 63,
                                    0xE000000000000000u,
                                    0x1084210842108421u,  // one class
                                    0x0842108421084210u,
                                    0x5555555555555555u,
                                    0xAAAAAAAAAAAAAAAAu,
                                    0x00000000FFFFFFFFu,
                                    0xFFFFFFFF00000000u};
  std::mt19937_64 gen(5);
  for (int i = 0; i < 40; ++i) operands.push_back(gen());
  for (uint64_t x : operands) {
    for (uint64_t y : operands) {
      const Limb128 got = MulLimbs(x, y), want = bitwise(x, y);
      ASSERT_EQ(got.lo, want.lo) << std::hex << x << " * " << y;
      ASSERT_EQ(got.hi, want.hi) << std::hex << x << " * " << y;
    }
  }
}

TEST(Gf2mKernelTest, SquareWords) {
  struct Case {
    uint32_t in, lo, hi;
  };
  const Case cases[] = {
      {0xFFFFFFFFu, 0x55555555u, 0x55555555u},
      {0x0000000Fu, 0x00000055u, 0u},
      {0xF0000000u, 0u, 0x55000000u},
      {0x00000001u, 1u, 0u},
      {0x80000000u, 0u, 0x40000000u},
      {0x0000FFFFu, 0x55555555u, 0u},
      {0x12345678u, 0x11141540u, 0x01040510u},
  };
  for (const Case& c : cases) {
    uint32_t in[1] = {c.in}, out[3] = {kSentinel, kSentinel, kSentinel};
    SqrPoly<1>(out, in);
    EXPECT_EQ(out[0], c.lo) << std::hex << c.in;
    EXPECT_EQ(out[1], c.hi) << std::hex << c.in;
    EXPECT_EQ(out[2], kSentinel);
  }
}

template <size_t L>
void CheckLaneSquare(std::mt19937_64& gen) {
  for (int r = 0; r < 50; ++r) {
    Buf a;
    for (size_t i = 0; i < 4 * L; ++i) a.w[i] = static_cast<uint32_t>(gen());
    Buf soft = Buf::Dirty(), lanes = Buf::Dirty();
    SqrPoly<4 * L>(soft.w, a.w);
    ClmulSquare<L>(lanes.w, a.w);
    ASSERT_EQ(std::vector<uint32_t>(lanes.w, lanes.w + 8 * L + 1), std::vector<uint32_t>(soft.w, soft.w + 8 * L + 1));
    ASSERT_EQ(lanes.w[8 * L], kSentinel);
  }
}

TEST(Gf2mKernelTest, LaneSquareMatchesWordSquare) {
  if (!F2mCarrylessAvailable()) GTEST_SKIP() << "no carry-less multiply or byte shuffle";
  std::mt19937_64 gen(7);
  CheckLaneSquare<2>(gen);
  CheckLaneSquare<3>(gen);
  CheckLaneSquare<4>(gen);
  CheckLaneSquare<5>(gen);
}

}  // namespace
}  // namespace lumvarin::gf2m
