/*
 * Checks small low-level helpers: bit scans, processor feature queries, a nine-word increment and
 * aligned allocation. The feature tests run against a modelled processor: each sets fields of the
 * global g_fake, which FakeCpuid turns into CPUID answers for the query under test. The fixture
 * resets the model and installs the fake before each test and takes it out afterwards, so the
 * hardware test, which does not use the fixture, is not run on modelled answers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "crypto/core/bits.h"
#include "crypto/core/cpu_features.h"
#include "crypto/core/mem_aligner.h"

namespace lumvarin {
namespace {

TEST(BitScan, EdgeValues) {
  struct Case { uint32_t w; int low, high; };
  // A zero word has no set bit and gives -1 both ways; 0xF0 has bits 4 to 7 set, which tells the
  // two scans apart.
  for (const Case& c : {Case{0, -1, -1}, Case{1, 0, 0}, Case{2, 1, 1}, Case{0x80000000u, 31, 31},
                        Case{0xF0, 4, 7}, Case{0xFFFFFFFFu, 0, 31}}) {
    EXPECT_EQ(LowestSetBit(c.w), c.low) << c.w;
    EXPECT_EQ(HighestSetBit(c.w), c.high) << c.w;
  }
}

// A modelled processor: highest basic leaf, leaf-1 ECX/EDX, leaf-4 cores, leaf-7 EBX.
struct FakeCpu {
  uint32_t highest = 7, ecx1 = 0, edx1 = 0, cores = 1, ebx7 = 0;
};
FakeCpu g_fake;

// Registers not modelled read as zero. The leaf is not compared with highest, so leaf 7 still
// answers when highest is 6; a query passes those cases only by checking leaf 0 itself.
void FakeCpuid(uint32_t leaf, uint32_t, CpuidResult* out) {
  *out = {};
  if (leaf == 0) out->eax = g_fake.highest;
  if (leaf == 1) { out->ecx = g_fake.ecx1; out->edx = g_fake.edx1; }
  // Leaf 4 reports the core count less one in the top six bits of EAX, so 8 cores are stored as 7
  // << 26.
  if (leaf == 4) out->eax = (g_fake.cores - 1) << 26;
  if (leaf == 7) out->ebx = g_fake.ebx7;
}

class CpuFeatures : public ::testing::Test {
 protected:
  void SetUp() override { g_fake = {}; SetCpuidForTesting(FakeCpuid); }
  void TearDown() override { SetCpuidForTesting(nullptr); }
};

TEST_F(CpuFeatures, CoreBucket) {
  g_fake.edx1 = 1u << 28;
  // Counts round down to 1, 2, 4 or 8: 3 gives 2, 6 gives 4, and 16 stays at 8.
  const std::vector<std::pair<uint32_t, int>> table = {{1, 1}, {2, 2}, {3, 2}, {4, 4}, {6, 4}, {8, 8}, {16, 8}};
  for (auto [cores, bucket] : table) {
    g_fake.cores = cores;
    EXPECT_EQ(GetCoreBucket(), bucket) << cores;
  }
  // Leaf 4 keeps reporting 8 cores here, so a result of 1 proves that the cleared EDX bit 28
  // overrides it.
  g_fake.cores = 8;
  g_fake.edx1 = 0;
  EXPECT_EQ(GetCoreBucket(), 1) << "single logical processor per package";
  g_fake.edx1 = 1u << 28;
  g_fake.highest = 3;
  EXPECT_EQ(GetCoreBucket(), 1);
  g_fake.highest = 0;
  EXPECT_EQ(GetCoreBucket(), 0);
}

TEST_F(CpuFeatures, RandomInstructionsNeedLeafSeven) {
  g_fake.ecx1 = 1u << 30;
  g_fake.ebx7 = 1u << 18;
  EXPECT_EQ(HasRdrand(), 1);
  EXPECT_EQ(HasRdseed(), 1);
  // The RDRAND bit sits in leaf 1 and is still set, yet both queries must answer 0 once leaf 7 is
  // out of reach.
  g_fake.highest = 6;
  EXPECT_EQ(HasRdrand(), 0);
  EXPECT_EQ(HasRdseed(), 0);
}

TEST_F(CpuFeatures, CarrylessAndAes) {
  EXPECT_EQ(HasCarrylessMultiply(), 0);
  EXPECT_EQ(HasAesNi(), 0);
  g_fake.ecx1 = 1u << 1;
  EXPECT_EQ(HasCarrylessMultiply(), 1);
  g_fake.ecx1 = 1u << 25;  // AES without AVX: the VEX-encoded code cannot run
  EXPECT_EQ(HasAesNi(), 0);
  g_fake.ecx1 = (1u << 25) | (1u << 27) | (1u << 28);
  EXPECT_EQ(HasAesNi(), 1);
}

TEST_F(CpuFeatures, ShaExtensionsNeedTheShuffles) {
  g_fake.ebx7 = 1u << 29;
  EXPECT_EQ(HasShaNi(), 0) << "no SSSE3/SSE4.1";
  g_fake.ecx1 = (1u << 9) | (1u << 19);
  EXPECT_EQ(HasShaNi(), 1);
  g_fake.highest = 6;
  EXPECT_EQ(HasShaNi(), 0) << "leaf 7 not reported";
  g_fake.highest = 7;
  g_fake.ebx7 = 0;
  EXPECT_EQ(HasShaNi(), 0);
}

TEST_F(CpuFeatures, Bmi2IsLeafSevenBitEight) {
  g_fake.ebx7 = 1u << 8;
  EXPECT_EQ(HasBmi2(), 1);
  g_fake.highest = 6;
  EXPECT_EQ(HasBmi2(), 0);
  g_fake.highest = 7;
  // Every bit but bit 8 is set, so a query that looked at a wrong bit would answer 1.
  g_fake.ebx7 = ~(1u << 8);
  EXPECT_EQ(HasBmi2(), 0);
}

TEST_F(CpuFeatures, AvxNeedsOsSupport) {
  g_fake.ecx1 = 1u << 28;
  EXPECT_EQ(HasAvx(), 0) << "OSXSAVE missing";
  g_fake.ecx1 = (1u << 27) | (1u << 28);
  EXPECT_EQ(HasAvx(), 1);
  g_fake.ecx1 = 1u << 27;
  EXPECT_EQ(HasAvx(), 0);
}

TEST_F(CpuFeatures, Avx2NeedsAvxAndOsSupport) {
  g_fake.ebx7 = 1u << 5;
  EXPECT_EQ(HasAvx2(), 0) << "AVX and OSXSAVE missing";
  g_fake.ecx1 = (1u << 27) | (1u << 28);
  EXPECT_EQ(HasAvx2(), 1);
  g_fake.ebx7 = 0;
  EXPECT_EQ(HasAvx2(), 0);
}

TEST(CpuFeaturesHardware, RandomStepsWhereAvailable) {
  uint32_t w = 0;
  if (HasRdrand()) {
    int ok = 0;
    // The instruction may have no value ready, so one failed step is no fault; RDSEED can run dry
    // more easily and gets more attempts.
    for (int i = 0; i < 10 && !ok; ++i) ok = RdRandStep(&w);
    EXPECT_EQ(ok, 1);
  }
  if (HasRdseed()) {
    int ok = 0;
    for (int i = 0; i < 1000 && !ok; ++i) ok = RdSeedStep(&w);
    EXPECT_EQ(ok, 1);
  }
}

// The lowest word comes first. Adding one to nine full words carries through them all and wraps to
// zero, while {0xFFFFFFFF, 5, 7} becomes {0, 6, 7}: the carry stops at the first word that absorbs
// it.
TEST(IncrementWords288, Carries) {
  uint32_t all[9];
  for (auto& w : all) w = 0xFFFFFFFFu;
  IncrementWords288(all, 1);
  for (auto w : all) EXPECT_EQ(w, 0u);
  uint32_t n[9] = {0xFFFFFFFFu, 5, 7};
  IncrementWords288(n, 0);
  EXPECT_EQ(n[0], 0xFFFFFFFFu);
  IncrementWords288(n, 1);
  EXPECT_EQ(n[0], 0u);
  EXPECT_EQ(n[1], 6u);
  EXPECT_EQ(n[2], 7u);
}

// A lone char needs no alignment of its own, so the 16-byte boundary checked below has to come
// from the base class.
struct Aligned : TMemAligner<4> { char c; };

TEST(MemAligner, SixteenByteBoundaries) {
  std::vector<Aligned*> v;
  // All 64 objects stay alive together, so the allocator cannot pass by handing out one
  // well-placed block again and again.
  for (int i = 0; i < 64; ++i) {
    v.push_back(new Aligned);
    ASSERT_NE(v.back(), nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v.back()) % 16, 0u);
  }
  for (auto* p : v) delete p;
}

}  // namespace
}  // namespace lumvarin
