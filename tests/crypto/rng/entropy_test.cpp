/*
 * Tests the 1024-byte entropy pool and the sources that fill it. A draw takes bytes from the top
 * of the pool, and a fill happens only when a draw finds too little left. ScriptedEntropy records
 * what it produced, so draws can be compared by position. The operating-system and RDSEED sources
 * run on scripted replacements held in global state, so those tests set their script first and the
 * fixtures remove the hook afterwards.
 */
#include "crypto/rng/entropy.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "crypto/rng/hardware_steps.h"
#include "tests/crypto/rng/rng_doubles.h"

namespace lumvarin::test {
namespace {

TEST(EntropyCacheTest, FirstDrawFillsThePoolAndTakesItsTop) {
  ScriptedEntropy source;
  std::vector<uint8_t> out(32);
  ASSERT_EQ(source.Get(out.data(), 32), kOk);
  EXPECT_EQ(source.fills, 1);
  // The pool is used from the end, 1024 - 32 = 992, but the bytes within a draw keep their
  // production order.
  EXPECT_EQ(out, Slice(source.produced, 992, 1024));
  EXPECT_EQ(source.PoolCount(), 992u);

  ASSERT_EQ(source.Get(out.data(), 32), kOk);
  EXPECT_EQ(out, Slice(source.produced, 960, 992)) << "the next draw continues below";
  EXPECT_EQ(source.fills, 1);
}

// 24 + 1000 uses exactly 1024 bytes. The refill is left to the next draw, so emptying the pool
// cannot fail for want of new entropy.
TEST(EntropyCacheTest, DrawOfTheWholePoolLeavesItEmptyWithoutRefill) {
  ScriptedEntropy source;
  uint8_t first[24];
  ASSERT_EQ(source.Get(first, 24), kOk);
  std::vector<uint8_t> rest(1000);
  ASSERT_EQ(source.Get(rest.data(), 1000), kOk);
  EXPECT_EQ(source.fills, 1);
  EXPECT_EQ(source.PoolCount(), 0u);
  EXPECT_EQ(rest, Slice(source.produced, 0, 1000));

  ASSERT_EQ(source.Get(first, 8), kOk);
  EXPECT_EQ(source.fills, 2) << "the next draw fills first";
}

TEST(EntropyCacheTest, DrawLargerThanThePoolRefillsAndNeverRepeatsBytes) {
  ScriptedEntropy fresh;
  std::vector<uint8_t> out(1500);
  ASSERT_EQ(fresh.Get(out.data(), 1500), kOk);
  // The empty pool is filled, handed out whole, refilled, and the remaining
  // 476 bytes come from the top of the second pool.
  EXPECT_EQ(fresh.fills, 2);
  EXPECT_EQ(fresh.PoolCount(), 548u);
  EXPECT_EQ(Slice(out, 0, 1024), Slice(fresh.produced, 0, 1024));
  EXPECT_EQ(Slice(out, 1024, 1500), Slice(fresh.produced, 1024 + 548, 2048));
  // What stays in the pool is only the unserved part of the new fill.
  EXPECT_EQ(std::vector<uint8_t>(fresh.PoolBytes(), fresh.PoolBytes() + 548),
            Slice(fresh.produced, 1024, 1024 + 548));
}

// The 24 remaining bytes are copied out before the second fill fails. They must be zeroed so that
// the caller holds no partial entropy, while the 40 bytes never reached keep their pattern.
TEST(EntropyCacheTest, FailingFillReturnsItsStatusAndWipesThePartialDraw) {
  ScriptedEntropy source;
  source.fail_on_fill = 2;
  uint8_t warm[1000];
  ASSERT_EQ(source.Get(warm, 1000), kOk);  // 24 bytes left
  std::vector<uint8_t> out(64, 0xAA);
  EXPECT_EQ(source.Get(out.data(), 64), kEntropyFailed);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(out[i], 0) << i;
  for (int i = 24; i < 64; ++i) EXPECT_EQ(out[i], 0xAA) << i;
  EXPECT_EQ(source.PoolCount(), 0u);
}

// --- operating-system source -------------------------------------------------

struct OsReaderScript {
  std::vector<ssize_t> results;  // per call: >0 bytes written, <0 -errno
  size_t next = 0;
  // Also counts calls made after the script has run out, unlike next.
  size_t calls = 0;
};
OsReaderScript g_os_script;

// Follows the getrandom convention: a negative entry becomes errno with a return of -1, and a
// positive one a read of at most length bytes. Once the script is used up, each call serves the
// full request.
ssize_t ScriptedOsReader(void* buffer, size_t length, unsigned int) {
  ++g_os_script.calls;
  const ssize_t r = g_os_script.next < g_os_script.results.size()
                        ? g_os_script.results[g_os_script.next++]
                        : static_cast<ssize_t>(length);
  if (r < 0) {
    errno = static_cast<int>(-r);
    return -1;
  }
  const size_t n = static_cast<size_t>(r) < length ? static_cast<size_t>(r) : length;
  std::memset(buffer, 0x5A, n);
  return static_cast<ssize_t>(n);
}

class OsRandomizeTest : public ::testing::Test {
 protected:
  // The reader hook is global, so leaving it set would feed scripted bytes to later tests.
  void TearDown() override { SetOsRandomReaderForTesting(nullptr); }
};

TEST_F(OsRandomizeTest, KernelDrawsFillThePoolWithDistinctBytes) {
  COSRandomize a, b;
  uint8_t x[64], y[64];
  ASSERT_EQ(a.Get(x, 64), kOk);
  ASSERT_EQ(b.Get(y, 64), kOk);
  EXPECT_EQ(a.PoolCount(), 960u);
  EXPECT_NE(std::memcmp(x, y, 64), 0);
}

TEST_F(OsRandomizeTest, InterruptedAndShortReadsAreRetried) {
  g_os_script = {{-EINTR, 100, -EINTR, 300}, 0, 0};
  SetOsRandomReaderForTesting(ScriptedOsReader);
  COSRandomize source;
  uint8_t out[16];
  ASSERT_EQ(source.Get(out, 16), kOk);
  // Two interruptions and three reads, where the last asks for 1024 - 400 = 624 bytes.
  EXPECT_EQ(g_os_script.calls, 5u);  // 100 + 300 + the remaining 624
  EXPECT_EQ(source.PoolCount(), 1008u);
}

// The failure follows 200 good bytes, which must not be served. Had the source retried, the
// exhausted script would have completed the fill, so the test would notice.
TEST_F(OsRandomizeTest, KernelErrorsAreEntropyFailures) {
  for (ssize_t failure : {ssize_t{-ENOSYS}, ssize_t{-EFAULT}, ssize_t{0}}) {
    g_os_script = {{200, failure}, 0, 0};
    SetOsRandomReaderForTesting(ScriptedOsReader);
    COSRandomize source;
    std::vector<uint8_t> out(32, 0xAA);
    EXPECT_EQ(source.Get(out.data(), 32), kEntropyFailed) << failure;
    EXPECT_EQ(out, std::vector<uint8_t>(32, 0xAA));
  }
}

// --- RDSEED source -------------------------------------------------------------

struct StepScript {
  // Counted over calls, not words: the call numbered fail_first + 1 is the first to succeed.
  int fail_first = 0;   // failures before the first success
  bool fail_all = false;
  long calls = 0;
  uint32_t next_word = 0x01020304;
};
StepScript g_seed_script;

// The output is overwritten even on failure, so a caller that ignored the return value would store
// a recognisable wrong word.
int ScriptedSeedStep(uint32_t* out) {
  ++g_seed_script.calls;
  *out = 0xDEADBEEF;
  if (g_seed_script.fail_all || g_seed_script.calls <= g_seed_script.fail_first) return 0;
  *out = g_seed_script.next_word++;
  return 1;
}

class RdSeedRandomizeTest : public ::testing::Test {
 protected:
  void SetUp() override { SetRandomStepsForTesting(nullptr, ScriptedSeedStep); }
  void TearDown() override { SetRandomStepsForTesting(nullptr, nullptr); }
};

TEST_F(RdSeedRandomizeTest, WordsAreStoredLittleEndianInProductionOrder) {
  g_seed_script = {};
  CRdSeedRandomize source;
  uint8_t out[8];
  ASSERT_EQ(source.Get(out, 8), kOk);
  // One call per 4-byte word: 1024 / 4 = 256. Word 254 is 0x01020304 + 254 = 0x01020402, stored as
  // 02 04 02 01.
  EXPECT_EQ(g_seed_script.calls, 256);
  // The top eight bytes are words 254 and 255.
  const uint8_t expected[8] = {0x02, 0x04, 0x02, 0x01, 0x03, 0x04, 0x02, 0x01};
  EXPECT_EQ(std::memcmp(out, expected, 8), 0);
}

TEST_F(RdSeedRandomizeTest, TransientFailuresAcrossSeveralSeriesAreRetried) {
  g_seed_script = {};
  // Three whole series fail, and the fourth succeeds after 7 more failures.
  g_seed_script.fail_first = CRdSeedRandomize::kRdSeedTries * 3 + 7;
  CRdSeedRandomize source;
  uint8_t out[4];
  ASSERT_EQ(source.Get(out, 4), kOk);
  EXPECT_EQ(source.PoolCount(), 1020u);
}

TEST_F(RdSeedRandomizeTest, AnInstructionThatNeverSucceedsEndsTheFill) {
  g_seed_script = {};
  g_seed_script.fail_all = true;
  CRdSeedRandomize source;
  uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  EXPECT_EQ(source.Get(out, 4), kEntropyFailed);
  // The first word uses up every try of every series and ends the fill, so no second word is
  // attempted.
  EXPECT_EQ(g_seed_script.calls,
            long{CRdSeedRandomize::kRdSeedTries} * CRdSeedRandomize::kRdSeedSeries);
  EXPECT_EQ(out[0], 0xAA);
}

TEST(RdSeedHardwareTest, RealInstructionFillsWhenPresent) {
  if (!HasRdseed()) GTEST_SKIP() << "no RDSEED on this processor";
  CRdSeedRandomize a, b;
  uint8_t x[32], y[32];
  ASSERT_EQ(a.Get(x, 32), kOk);
  ASSERT_EQ(b.Get(y, 32), kOk);
  EXPECT_NE(std::memcmp(x, y, 32), 0);
}

}  // namespace
}  // namespace lumvarin::test
