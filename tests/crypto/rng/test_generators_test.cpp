/*
 * Checks two predictable generators, a replay of given bytes and a seeded linear congruential
 * sequence, both built by the factory and driven almost wholly through IRNG. Init sets the replay
 * data or the seed, and each later call continues from the position the previous one left.
 * Expected replay bytes are read off the input, while those of the seeded generator come from
 * LcgBytes, which recomputes the sequence independently.
 */
#include "crypto/rng/test_rng.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "crypto/rng/factory.h"

namespace lumvarin::test {
namespace {

RngPtr Build(RngAlgorithmId id) {
  IRNG* raw = nullptr;
  // A non-fatal check, because ASSERT macros return without a value and this function has to
  // return the owning handle.
  EXPECT_EQ(CreateRng(id, &raw), kOk);
  return RngPtr(raw);
}

// The runtime function as its definition reads, for comparison.
std::vector<uint8_t> LcgBytes(uint32_t seed, size_t n) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i < n; ++i) {
    // The state wraps modulo 2^32, and bits 16 to 23 become the byte: seed 1 gives 2745024, and
    // shifted right by 16 that is 41.
    seed = seed * 214013u + 2531011u;
    v.push_back(static_cast<uint8_t>((seed >> 16) & 0x7FFF));
  }
  return v;
}

TEST(TestRandTest, ReplaysItsBytesInOrderAndNeverPastTheEnd) {
  RngPtr rng = Build(0x07000062);
  const uint8_t data[3] = {0x05, 0x02, 0xFF};
  EXPECT_EQ(rng->IsReady(), kOk);
  ASSERT_EQ(rng->Init(data, 3), kOk);
  // GetBit uses up a whole byte and returns its low bit: 0x05 gives 1, and the next call already
  // reads 0x02.
  EXPECT_EQ(rng->GetBit(), 1);
  EXPECT_EQ(rng->GetByte(), 0x02);
  uint8_t two[2] = {0xAA, 0xAA};
  EXPECT_EQ(rng->Generate(two, 2), kOutOfRange) << "only one byte is left";
  EXPECT_EQ(two[0], 0xAA);
  EXPECT_EQ(two[1], 0xAA);
  EXPECT_EQ(rng->Generate(two, 1), kOk) << "the refused request consumed nothing";
  EXPECT_EQ(two[0], 0xFF);
  // GetByte has no status, so at the end it returns 0, which looks the same as a replayed zero;
  // only Generate reports kOutOfRange.
  EXPECT_EQ(rng->GetByte(), 0);
  EXPECT_EQ(rng->Generate(two, 1), kOutOfRange);
  EXPECT_EQ(rng->Generate(two, 0), kOk);
  EXPECT_EQ(rng->Generate(nullptr, 0), kNullPointer);
}

// Threads sharing one replay each receive their own bytes: every record of
// the stream reaches exactly one thread, none twice, none lost. Records are
// long so that an unguarded copy overlaps another thread's update.
TEST(TestRandTest, ThreadsSharingOneReplayNeverGetTheSameBytes) {
  constexpr uint32_t kRecords = 1u << 15;
  constexpr uint32_t kRecordBytes = 512;
  constexpr int kThreads = 8;
  std::vector<uint8_t> stream(size_t{kRecordBytes} * kRecords);
  for (uint32_t i = 0; i < kRecords; ++i) std::memcpy(&stream[size_t{kRecordBytes} * i], &i, 4);
  RngPtr rng = Build(0x07000062);
  for (int round = 0; round < 4; ++round) {
    ASSERT_EQ(rng->Init(stream.data(), static_cast<uint32_t>(stream.size())), kOk);
    std::vector<std::vector<uint32_t>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::vector<uint8_t> record(kRecordBytes);
        // The stream is an exact number of records, so each thread's loop ends on the first
        // refusal with no partial record left over.
        while (rng->Generate(record.data(), kRecordBytes) == kOk) {
          uint32_t v;
          std::memcpy(&v, record.data(), 4);
          got[t].push_back(v);
        }
      });
    }
    for (auto& th : threads) th.join();
    std::vector<uint32_t> all;
    for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), kRecords) << "round " << round;
    // With the size already checked, sorted values equal to their index prove that no record was
    // lost or served twice.
    for (uint32_t i = 0; i < kRecords; ++i) ASSERT_EQ(all[i], i) << "round " << round << ", record " << i;
    EXPECT_EQ(dynamic_cast<CTestRand&>(*rng).Remaining(), 0u);
  }
}

TEST(TestRandTest, InitWithoutDataKeepsTheReplayAndItsPosition) {
  RngPtr rng = Build(0x07FFFF62);
  const uint8_t data[4] = {1, 2, 3, 4};
  ASSERT_EQ(rng->Init(data, 4), kOk);
  EXPECT_EQ(rng->GetByte(), 1);
  // Null data or a zero length alone is enough to make Init a successful no-op, so the next byte
  // is 2 and not 1.
  ASSERT_EQ(rng->Init(nullptr, 4), kOk);
  ASSERT_EQ(rng->Init(data, 0), kOk);
  EXPECT_EQ(rng->GetByte(), 2);
  ASSERT_EQ(rng->Init(data + 2, 2), kOk);  // new data restarts the replay
  EXPECT_EQ(rng->GetByte(), 3);
  EXPECT_EQ(rng->GetByte(), 4);
  EXPECT_EQ(rng->GetByte(), 0);
}

TEST(TestRandTest, SetParamAcceptsEveryIndex) {
  for (RngAlgorithmId id : {0x07000062u, 0x07000063u}) {
    RngPtr rng = Build(id);
    EXPECT_EQ(rng->GetAlgorithmId(), id);
    EXPECT_EQ(rng->SetParam(0, nullptr, 0, 0), kOk);
    EXPECT_EQ(rng->SetParam(7, nullptr, 0, 0), kOk);
    EXPECT_EQ(rng->SetParam(0xFFFFFFFFu, nullptr, 0, 0), kOk);
    EXPECT_EQ(rng->GetStrength(), 0);
    EXPECT_EQ(rng->GetParamCount(), 0);
  }
}

TEST(SimpleRandTest, SeedGivesTheRuntimeSequence) {
  RngPtr rng = Build(0x07000063);
  const uint8_t seed[4] = {0x78, 0x56, 0x34, 0x12};
  ASSERT_EQ(rng->Init(seed, 4), kOk);
  std::vector<uint8_t> out(64);
  ASSERT_EQ(rng->Generate(out.data(), 64), kOk);
  EXPECT_EQ(out, LcgBytes(0x12345678, 64));

  // The same seed starts the sequence over, and the single calls take one step each, GetBit
  // included.
  ASSERT_EQ(rng->Init(seed, 4), kOk);
  const std::vector<uint8_t> expected = LcgBytes(0x12345678, 3);
  EXPECT_EQ(rng->GetByte(), expected[0]);
  EXPECT_EQ(rng->GetBit(), expected[1] & 1);
  EXPECT_EQ(rng->GetByte(), expected[2]);
}

TEST(SimpleRandTest, ShortSeedIsReadOnlyAsFarAsItGoes) {
  RngPtr rng = Build(0x07000063);
  const uint8_t seed[2] = {0x34, 0x12};
  ASSERT_EQ(rng->Init(seed, 2), kOk);
  std::vector<uint8_t> out(16);
  ASSERT_EQ(rng->Generate(out.data(), 16), kOk);
  // The missing high bytes count as zero, so the bytes 0x34, 0x12 give the seed 0x1234.
  EXPECT_EQ(out, LcgBytes(0x1234, 16));
}

TEST(SimpleRandTest, NoSeedSeedsFromTheClock) {
  RngPtr rng = Build(0x07000063);
  const uint32_t before = static_cast<uint32_t>(std::time(nullptr));
  ASSERT_EQ(rng->Init(nullptr, 0), kOk);
  std::vector<uint8_t> out(16);
  ASSERT_EQ(rng->Generate(out.data(), 16), kOk);
  const uint32_t after = static_cast<uint32_t>(std::time(nullptr));
  // The clock may tick between the two readings, so either second is accepted; this holds as long
  // as no more than one tick falls between them.
  EXPECT_TRUE(out == LcgBytes(before, 16) || out == LcgBytes(after, 16));
}

TEST(SimpleRandTest, NullBufferIsRefusedAndEmptyRequestSucceeds) {
  RngPtr rng = Build(0x07000063);
  EXPECT_EQ(rng->Generate(nullptr, 8), kNullPointer);
  uint8_t b = 0xAA;
  EXPECT_EQ(rng->Generate(&b, 0), kOk);
  EXPECT_EQ(b, 0xAA);
}

}  // namespace
}  // namespace lumvarin::test
