/*
 * Runs CRdRandGenerator inside TRNG against a scripted instruction that hands out numbered words,
 * so served bytes and draw counts can be worked out beforehand. The fixture installs the script
 * before it builds the object; ScriptedRdRand reads its failure plan from g_script and keeps its
 * counters there, and tests change the plan between calls. The hardware test does without the
 * fixture and draws through a generator from the factory.
 */
#include "crypto/rng/rdrand_rng.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crypto/core/cpu_features.h"
#include "crypto/rng/factory.h"
#include "crypto/rng/hardware_steps.h"
#include "crypto/rng/trng.h"

namespace lumvarin::test {
namespace {

using RdRandRng = TRNG<CRdRandGenerator>;

// Word k of the modelled instruction is kBase + k; the first `fail_first`
// executions and, with `fail_from`, every execution from that one on fail.
constexpr uint32_t kBase = 0xA0000000;
struct RdRandScript {
  long calls = 0;
  long fail_first = 0;
  long fail_from = 0;  // 1-based; 0 never
  uint32_t words = 0;
};
RdRandScript g_script;

int ScriptedRdRand(uint32_t* out) {
  // A failed execution counts as a call but uses up no word number, so the words stay consecutive
  // across retries.
  ++g_script.calls;
  *out = 0x0BADF00D;
  if (g_script.calls <= g_script.fail_first) return 0;
  if (g_script.fail_from != 0 && g_script.calls >= g_script.fail_from) return 0;
  *out = kBase + g_script.words++;
  return 1;
}

// Bytes count from the low end: word 1023 is 0xA00003FF, so byte 0 is 0xFF and byte 3 is 0xA0.
uint8_t WordByte(uint32_t k, int byte) { return static_cast<uint8_t>((kBase + k) >> (8 * byte)); }

class RdRandGeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_script = {};
    SetRandomStepsForTesting(ScriptedRdRand, nullptr);
    rng_ = new RdRandRng(0x07000067);
  }
  void TearDown() override {
    static_cast<void>(rng_->Release());
    SetRandomStepsForTesting(nullptr, nullptr);
  }
  RdRandRng* rng_ = nullptr;
};

TEST_F(RdRandGeneratorTest, InitIgnoresTheSeedAndFillsTheCache) {
  const uint8_t seed[3] = {1, 2, 3};
  ASSERT_EQ(rng_->Init(seed, 3), kOk);
  EXPECT_EQ(rng_->IsReady(), kOk);
  EXPECT_EQ(rng_->Generator().FillCount(), 4096u);
  EXPECT_EQ(g_script.words, 1024u);
  EXPECT_EQ(rng_->Generator().CacheBytes()[0], WordByte(0, 0)) << "first word at cache[0..3]";
  EXPECT_EQ(rng_->GetStrength(), 128);
  EXPECT_EQ(rng_->GetParamCount(), 0);
}

TEST_F(RdRandGeneratorTest, EveryParameterIsRefused) {
  const uint8_t data[8] = {};
  for (uint32_t index : {0u, 3u, 6u, 7u, 100u}) {
    EXPECT_EQ(rng_->SetParam(index, nullptr, 0, 0), kParamNotSupported) << index;
    EXPECT_EQ(rng_->SetParam(index, data, 8, 0), kParamNotSupported) << index;
  }
  EXPECT_EQ(rng_->Flags(), 0u);
  ASSERT_EQ(rng_->Init(nullptr, 0), kOk);
  EXPECT_EQ(rng_->Flags(), RdRandRng::kReadyBit);
}

TEST_F(RdRandGeneratorTest, GetByteServesTheTopAndRefillsOneWord) {
  ASSERT_EQ(rng_->Init(nullptr, 0), kOk);
  EXPECT_EQ(rng_->GetByte(), WordByte(1023, 3));
  // Taking one byte leaves 4095, and the refill draws a whole word for the single free place, so
  // 1024 words become 1025.
  EXPECT_EQ(rng_->Generator().FillCount(), 4096u);
  EXPECT_EQ(g_script.words, 1025u) << "the three other bytes of the word are dropped";
  EXPECT_EQ(rng_->GetByte(), WordByte(1024, 3));
}

TEST_F(RdRandGeneratorTest, LongRequestRunsChunksOfTheCacheSizeEachEndingFull) {
  ASSERT_EQ(rng_->Init(nullptr, 0), kOk);
  std::vector<uint8_t> out(5000);
  ASSERT_EQ(rng_->Generate(out.data(), 5000), kOk);
  // Chunk one serves the 1024 words of Init in order and refills 1024 more;
  // chunk two serves the top 904 bytes of those and refills 226 words.
  for (uint32_t i = 0; i < 4096; ++i) ASSERT_EQ(out[i], WordByte(i / 4, i % 4)) << i;
  for (uint32_t i = 0; i < 904; ++i) {
    // For i = 0 this is 3192, byte 0 of word 1024 + 798 = 1822; i = 903 reaches byte 3 of word
    // 2047.
    const uint32_t pos = 4096 - 904 + i;
    ASSERT_EQ(out[4096 + i], WordByte(1024 + pos / 4, pos % 4)) << i;
  }
  EXPECT_EQ(g_script.words, 1024u + 1024u + 226u);
  EXPECT_EQ(rng_->Generator().FillCount(), 4096u);
}

TEST_F(RdRandGeneratorTest, TransientFailuresAreRetried) {
  // The failures fill four whole rounds of kRdRandTries executions and three of a fifth, so Init
  // succeeds only if it goes on after a round without a word.
  g_script.fail_first = CRdRandGenerator::kRdRandTries * 4 + 3;
  ASSERT_EQ(rng_->Init(nullptr, 0), kOk);
  EXPECT_EQ(rng_->Generator().FillCount(), 4096u);
}

TEST_F(RdRandGeneratorTest, AFailedInstructionIsReportedNotSpunOn) {
  g_script.fail_from = 1;
  EXPECT_EQ(rng_->Init(nullptr, 0), kEntropyFailed);
  EXPECT_EQ(rng_->IsReady(), kNotInitialised);
  EXPECT_EQ(g_script.calls, long{CRdRandGenerator::kRdRandTries} * CRdRandGenerator::kRdRandSeries);
}

TEST_F(RdRandGeneratorTest, FailureAfterInitFailsTheRequestAndServesNothing) {
  ASSERT_EQ(rng_->Init(nullptr, 0), kOk);
  g_script.fail_from = g_script.calls + 1;
  std::vector<uint8_t> out(5000, 0xAA);
  EXPECT_EQ(rng_->Generate(out.data(), 5000), kEntropyFailed);
  // These bytes were in the cache since Init, but the refill that ends their chunk fails, so they
  // come back as zeros. The second chunk is not begun, which leaves 0xAA behind them.
  for (uint32_t i = 0; i < 4096; ++i) ASSERT_EQ(out[i], 0) << i;
  for (uint32_t i = 4096; i < 5000; ++i) ASSERT_EQ(out[i], 0xAA) << i;
  EXPECT_EQ(rng_->GetByte(), 0);
}

TEST(RdRandHardwareTest, FactoryGeneratorProducesFreshOutput) {
  if (!HasRdrand()) GTEST_SKIP() << "no RDRAND on this processor";
  IRNG* raw = nullptr;
  ASSERT_EQ(CreateRng(0x07000067, &raw), kOk);
  RngPtr rng(raw);
  ASSERT_EQ(rng->Init(nullptr, 0), kOk);
  std::vector<uint8_t> a(10000), b(10000);
  ASSERT_EQ(rng->Generate(a.data(), 10000), kOk);
  ASSERT_EQ(rng->Generate(b.data(), 10000), kOk);
  EXPECT_NE(a, b);
  size_t ones = 0;
  for (uint8_t v : a) ones += __builtin_popcount(v);
  // The tolerance is 800 ones either side of 40000; a fair count has a standard deviation of about
  // 141.
  EXPECT_NEAR(static_cast<double>(ones) / 80000.0, 0.5, 0.01);
}

}  // namespace
}  // namespace lumvarin::test
