#include "crypto/cipher/dstu_params.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/support/vectors.h"

namespace lumvarin {
namespace {

TEST(DstuParams, BuiltInParametersMatchTheStandardSet) {
  const auto records = test::LoadVectors("dstu-sboxes.txt");
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  for (int i = 0; i < 4; ++i) {
    const auto s = r.Bytes("S" + std::to_string(i));
    ASSERT_EQ(s.size(), 256u);
    EXPECT_EQ(0, std::memcmp(kDstuSboxes + 256 * i, s.data(), 256)) << "S" << i;
  }
  EXPECT_EQ(r.Bytes("MDS"), std::vector<uint8_t>(kDstuMixMatrix, kDstuMixMatrix + 64));
}

TEST(DstuParams, BuiltInTablesMatchTheRecordedTables) {
  const auto records = test::LoadVectors("dstu-tables.txt");
  ASSERT_EQ(records.size(), 1u);
  for (int t = 0; t < 8; ++t) {
    const auto expected = records[0].Bytes("T" + std::to_string(t));
    ASSERT_EQ(expected.size(), 2048u);
    EXPECT_EQ(0, std::memcmp(kDstuTables.data() + 256 * t, expected.data(), 2048)) << "T" << t;
  }
}

TEST(DstuParams, BuildFromStandardParametersGivesBuiltInTables) {
  std::vector<uint64_t> built(kDstuTableEntries, 0xDEADBEEF);
  BuildDstuTables(kDstuMixMatrix, kDstuSboxes, built.data());
  EXPECT_TRUE(std::equal(built.begin(), built.end(), kDstuTables.begin()));
}

TEST(DstuParams, BuildFollowsOtherParameters) {
  // Identity matrix: entry Tr[x] carries S(r mod 4)[x] in byte r only.
  // Reversed S-boxes check that each table reads S(r mod 4).
  uint8_t identity[64] = {};
  for (int j = 0; j < 8; ++j) identity[8 * j + j] = 1;
  std::vector<uint8_t> sboxes(1024);
  for (int i = 0; i < 1024; ++i) sboxes[i] = kDstuSboxes[1023 - i];
  std::vector<uint64_t> t(kDstuTableEntries);
  BuildDstuTables(identity, sboxes.data(), t.data());
  for (int r = 0; r < 8; ++r)
    for (int x = 0; x < 256; ++x)
      ASSERT_EQ(t[256 * r + x], static_cast<uint64_t>(sboxes[256 * (r % 4) + x]) << (8 * r))
          << "T" << r << "[" << x << "]";

  // Matrix of all 2s: every byte is the field double of the S-box value,
  // which checks the reduction by 0x11D.
  uint8_t twos[64];
  std::memset(twos, 2, sizeof twos);
  BuildDstuTables(twos, kDstuSboxes, t.data());
  for (int x = 0; x < 256; ++x) {
    const unsigned s = kDstuSboxes[x];
    const uint8_t doubled = static_cast<uint8_t>((s << 1) ^ ((s & 0x80) ? 0x1D : 0));
    ASSERT_EQ(t[x], 0x0101010101010101ull * doubled) << x;
  }
}

}  // namespace
}  // namespace lumvarin
