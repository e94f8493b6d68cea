/*
 * Checks GenerateRandomBytes directly, then C_GenerateRandom, which adds the session lookup and
 * its own argument check in front. The direct tests need no module state; the session test takes
 * ModuleTest for a clean session table. Buffers start with known bytes, so both missing output and
 * stray writes show.
 */
#include "cryptoki/random_data.h"

#include "tests/cryptoki/module_fixture.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace lumvarin::test {
namespace {

TEST(GenerateRandomBytesTest, TwoCallsGiveDifferentOutput) {
  std::vector<uint8_t> a(32, 0), b(32, 0);
  ASSERT_EQ(GenerateRandomBytes(a.data(), 32), CKR_OK);
  ASSERT_EQ(GenerateRandomBytes(b.data(), 32), CKR_OK);
  EXPECT_NE(a, b);
  // Two buffers could differ with one left unfilled, so the first is also compared with its
  // starting zeros.
  EXPECT_NE(a, std::vector<uint8_t>(32, 0));
}

TEST(GenerateRandomBytesTest, LengthsAcrossChunkAndCacheSizesAreFilled) {
  for (CK_ULONG length : {CK_ULONG{1}, CK_ULONG{31}, CK_ULONG{4096}, CK_ULONG{100000}}) {
    // Guard bytes on both sides catch a write outside the requested range.
    std::vector<uint8_t> buf(length + 32, 0xA5);
    ASSERT_EQ(GenerateRandomBytes(buf.data() + 16, length), CKR_OK) << length;
    for (int i = 0; i < 16; ++i) {
      ASSERT_EQ(buf[i], 0xA5) << length;
      ASSERT_EQ(buf[16 + length + i], 0xA5) << length;
    }
    // Shorter outputs are too small for statistics. At 4096 bytes there are 32768 bits, whose
    // share of ones strays by about 0.003, so the 0.02 margin leaves ample room.
    if (length >= 4096) {
      size_t ones = 0;
      for (CK_ULONG i = 0; i < length; ++i) ones += __builtin_popcount(buf[16 + i]);
      EXPECT_NEAR(static_cast<double>(ones) / (8.0 * length), 0.5, 0.02) << length;
      std::set<std::string> blocks;
      for (CK_ULONG i = 0; i + 16 <= length; i += 16) {
        blocks.insert(std::string(buf.begin() + 16 + i, buf.begin() + 32 + i));
      }
      // The set drops duplicates: 4096 bytes must give 256 distinct blocks and 100000 bytes 6250.
      EXPECT_EQ(blocks.size(), length / 16) << "a 16-byte block repeated";
    }
  }
}

TEST(GenerateRandomBytesTest, GeneratorRefusalsAreDeviceErrors) {
  uint8_t byte = 0x5A;
  EXPECT_EQ(GenerateRandomBytes(&byte, 0), CKR_DEVICE_ERROR);
  EXPECT_EQ(GenerateRandomBytes(nullptr, 16), CKR_DEVICE_ERROR);
  EXPECT_EQ(byte, 0x5A);
}

TEST(GenerateRandomBytesTest, LengthBeyondThirtyTwoBitsIsRefusedNotTruncated) {
  // Large enough for the truncated 8-byte request, so a cut length would show as changed bytes and
  // not as an overrun.
  uint8_t small[8] = {};
  // 2^32 + 8 would be an 8-byte request if cut to 32 bits.
  EXPECT_EQ(GenerateRandomBytes(small, (CK_ULONG{1} << 32) + 8), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(std::vector<uint8_t>(small, small + 8), std::vector<uint8_t>(8, 0));
}

class GenerateRandomSessionTest : public ModuleTest {};

TEST_F(GenerateRandomSessionTest, SessionIsLookedUpBeforeAnyByteIsMade) {
  uint8_t buf[16] = {};
  EXPECT_EQ(C_GenerateRandom(0, buf, 16), static_cast<CK_RV>(CKR_SESSION_HANDLE_INVALID));
  EXPECT_EQ(C_GenerateRandom(0x1234, buf, 16), static_cast<CK_RV>(CKR_SESSION_HANDLE_INVALID));
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 16), std::vector<uint8_t>(16, 0));

  const auto session = AddSession(0x101);
  ASSERT_EQ(C_GenerateRandom(session->handle, buf, 16), static_cast<CK_RV>(CKR_OK));
  EXPECT_NE(std::vector<uint8_t>(buf, buf + 16), std::vector<uint8_t>(16, 0));
  // Length 0 gets the generator's own refusal, while a null buffer answers CKR_ARGUMENTS_BAD here,
  // not the CKR_DEVICE_ERROR of a direct call.
  EXPECT_EQ(C_GenerateRandom(session->handle, buf, 0), static_cast<CK_RV>(CKR_DEVICE_ERROR));
  EXPECT_EQ(C_GenerateRandom(session->handle, nullptr, 16), static_cast<CK_RV>(CKR_ARGUMENTS_BAD));
}

}  // namespace
}  // namespace lumvarin::test
