/*
 * Checks how the cache splits a request into chunks, serves them and reacts to failures, using a
 * CountingGenerator in place of a real one. Its trace records R for a reseed check, P for a
 * produced block and U for an update, so the tests can compare the exact order of steps. Its
 * blocks carry consecutive StreamByte values, which shows which produced bytes reached the caller.
 */
#include "crypto/rng/rand_cache.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/crypto/rng/rng_doubles.h"

namespace lumvarin::test {
namespace {

constexpr uint64_t kDefaultLargest = 65536;

// The stream bytes at positions from up to, but not including, to.
std::vector<uint8_t> Stream(uint64_t from, uint64_t to) {
  std::vector<uint8_t> v;
  for (uint64_t i = from; i < to; ++i) v.push_back(StreamByte(i));
  return v;
}

// One 32-byte block fills positions 0 to 31. A request for 10 takes 22 to 31, the next for 5 takes
// 17 to 21; each slice keeps its order in the output.
TEST(RandCacheTest, ServesFromTheTopOfTheCacheDownward) {
  CountingGenerator gen(32);  // a hash generator with a 32-byte digest
  std::vector<uint8_t> out(10);
  ASSERT_EQ(gen.Get<32>(out.data(), 10, kDefaultLargest, nullptr, 0), kOk);
  EXPECT_EQ(gen.Count('P'), 1u);
  EXPECT_EQ(out, Stream(22, 32));
  EXPECT_EQ(gen.FillCount(), 22u);

  out.assign(5, 0);
  ASSERT_EQ(gen.Get<32>(out.data(), 5, kDefaultLargest, nullptr, 0), kOk);
  EXPECT_EQ(gen.Count('P'), 1u) << "the second request is served from the cache";
  EXPECT_EQ(out, Stream(17, 22));
  EXPECT_EQ(gen.FillCount(), 17u);
  // Served bytes are zeroed in the cache, so output already handed out does not remain in memory
  // there.
  for (uint32_t i = 17; i < 32; ++i) EXPECT_EQ(gen.CacheBytes()[i], 0) << "served byte " << i;
}

// 65537 bytes are one byte over the largest request and so make two chunks, each with its own
// check and closing update.
TEST(RandCacheTest, LongRequestRunsOneReseedCheckAndClosingUpdatePerChunk) {
  CountingGenerator gen(32);
  std::vector<uint8_t> out(65537);
  ASSERT_EQ(gen.Get<32>(out.data(), 65537, kDefaultLargest, nullptr, 0), kOk);
  EXPECT_EQ(gen.Count('R'), 2u);
  EXPECT_EQ(gen.Count('U'), 2u);
  // Chunk one: 16 passes of 128 blocks fill and empty the cache; chunk two
  // needs one block for its single byte.
  EXPECT_EQ(gen.trace, "R" + std::string(2048, 'P') + "U" + "RPU");
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 65536, Stream(0, 65536).begin()));
  // The second chunk's block holds stream bytes 65536 to 65567, and its single byte comes from the
  // top. The other 31 stay cached.
  EXPECT_EQ(out[65536], StreamByte(65536 + 31));
  EXPECT_EQ(gen.FillCount(), 31u);
}

// The extra update needs both a non-null pointer and a non-zero length; the closing update runs
// either way.
TEST(RandCacheTest, UpdateBeforeAChunkOnlyWithAdditionalInput) {
  const uint8_t ai[4] = {1, 2, 3, 4};
  struct Case {
    const uint8_t* additional;
    uint32_t length;
    const char* trace;
  } cases[] = {
      {ai, 4, "RUPU"},
      {ai, 0, "RPU"},
      {nullptr, 4, "RPU"},
      {nullptr, 0, "RPU"},
  };
  for (const Case& c : cases) {
    CountingGenerator gen(32);
    uint8_t out[8];
    ASSERT_EQ(gen.Get<32>(out, 8, kDefaultLargest, c.additional, c.length), kOk);
    EXPECT_EQ(gen.trace, c.trace) << "additional input length " << c.length;
  }
}

TEST(RandCacheTest, BlockGeneratorPassesAddOnlyOneBytePerCall) {
  // The block generator is counted with its block length but appends one
  // byte per call, so the serving loop repeats until the chunk is served.
  CountingGenerator one(1);
  uint8_t byte = 0;
  ASSERT_EQ(one.Get<16>(&byte, 1, kDefaultLargest, nullptr, 0), kOk);
  EXPECT_EQ(one.trace, "RPU");
  EXPECT_EQ(byte, StreamByte(0));

  CountingGenerator many(1);
  std::vector<uint8_t> out(100);
  ASSERT_EQ(many.Get<16>(out.data(), 100, kDefaultLargest, nullptr, 0), kOk);
  // Passes of ceil(owed / 16) calls: 7, 6, 6, ... until nothing is owed.
  EXPECT_EQ(many.Count('P'), 100u);
  EXPECT_EQ(many.trace.substr(0, 8), "RPPPPPPP");
  EXPECT_EQ(many.FillCount(), 0u);
}

TEST(RandCacheTest, ChunksFollowTheLargestRequest) {
  CountingGenerator gen(16);
  std::vector<uint8_t> out(10000);
  ASSERT_EQ(gen.Get<16>(out.data(), 10000, 4096, nullptr, 0), kOk);
  EXPECT_EQ(gen.Count('R'), 3u);  // 4096 + 4096 + 1808
  EXPECT_EQ(gen.Count('U'), 3u);
}

// An empty request succeeds without running a step. A largest request of 0 could not make
// progress, so it is refused before the output is touched.
TEST(RandCacheTest, EmptyRequestAndZeroLargestRequestCallNothing) {
  CountingGenerator gen(32);
  uint8_t out[4] = {9, 9, 9, 9};
  EXPECT_EQ(gen.Get<32>(out, 0, kDefaultLargest, nullptr, 0), kOk);
  EXPECT_EQ(gen.Get<32>(out, 4, 0, nullptr, 0), kOutOfRange);
  EXPECT_EQ(gen.trace, "");
  EXPECT_EQ(out[0], 9);
}

TEST(RandCacheTest, FailingReseedInTheFirstChunkServesNothing) {
  CountingGenerator gen(32);
  gen.fail_reseed_check = 1;
  std::vector<uint8_t> out(64, 0xAA);
  EXPECT_EQ(gen.Get<32>(out.data(), 64, kDefaultLargest, nullptr, 0), kEntropyFailed);
  EXPECT_EQ(gen.trace, "R");
  EXPECT_EQ(out, std::vector<uint8_t>(64, 0xAA));
}

// The warm-up takes 8 of 32 bytes and leaves 24 cached. Each case then asks for 80 bytes in chunks
// of 40 and fails after some output was written.
TEST(RandCacheTest, FailingStepInALaterChunkWipesWhatTheRequestWrote) {
  struct Case {
    const char* name;
    int fail_reseed_check;
    Status update_status;
    Status produce_status;
  } cases[] = {
      {"reseed", 3, kOk, kOk},  // the second chunk's check
      {"update", 0, kEntropyFailed, kOk},
      {"produce", 0, kOk, kEntropyFailed},
  };
  for (const Case& c : cases) {
    CountingGenerator gen(32);
    gen.fail_reseed_check = c.fail_reseed_check;
    // Serve one request first so the cache holds bytes for the next one.
    uint8_t warm[8];
    ASSERT_EQ(gen.Get<32>(warm, 8, 40, nullptr, 0), kOk) << c.name;
    // Set only after the warm-up, which runs an update and a produce of its own and must succeed.
    gen.update_status = c.update_status;
    gen.produce_status = c.produce_status;
    std::vector<uint8_t> out(80, 0xAA);
    EXPECT_EQ(gen.Get<32>(out.data(), 80, 40, nullptr, 0), kEntropyFailed) << c.name;
    // Chunk one takes the 24 cached bytes, then 16 of a new block.
    const size_t written = c.produce_status != kOk ? 24 : 40;
    // A failed produce stops after the 24 cached bytes; the other two cases stop after the full
    // first chunk of 40. What was written must be zero.
    for (size_t i = 0; i < written; ++i) ASSERT_EQ(out[i], 0) << c.name << " byte " << i;
    // Bytes the request had not reached keep the caller's content, so the wipe covers only what
    // was written.
    for (size_t i = written; i < out.size(); ++i) ASSERT_EQ(out[i], 0xAA) << c.name << " byte " << i;
  }
}

}  // namespace
}  // namespace lumvarin::test
