// The card's public points on the host: every point read from a card or a
// key object is validated before it is converted, identified or used to
// verify.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "card/host_verification.h"
#include "card/point_conversion.h"
#include "tests/support/vectors.h"

namespace lumvarin {
namespace {

using test::FromHex;
using test::ToHex;
using Bytes = std::vector<uint8_t>;

// The base point of the 257-bit curve, X ‖ Y big-endian as the card sends it.
const Bytes kGx = FromHex("002A29EF207D0E9B6C55CD260B306C7E007AC491CA1B10C62334A9E8DCD8D20FB7");
const Bytes kGy = FromHex("010686D41FF744D4449FCCF6D8EEA03102E6812C93A9D60B978B702CF156D814EF");

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(CardPoints, PointsOutsideTheGroupAreNotConverted) {
  const Bytes g = Concat(kGx, kGy);
  std::vector<uint8_t> compressed;
  ASSERT_EQ(CardPointToCompressed(g, compressed), CKR_OK);
  ASSERT_EQ(compressed.size(), 33u);
  std::vector<uint8_t> back;
  ASSERT_EQ(CompressedToCardPoint(compressed, back), CKR_OK);
  EXPECT_EQ(ToHex(back), ToHex(g));

  Bytes off = g;
  off[40] ^= 4;
  Bytes highX = g;
  highX[0] ^= 2;  // + x^257
  const struct {
    const char* what;
    Bytes point;
  } cases[] = {{"off the curve", off}, {"x + f(z)", highX}, {"infinity", Bytes(66, 0)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CardPointToCompressed(c.point, compressed), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(compressed.empty());
  }
  // x = 0 decompresses to (0, sqrt b), the point of order 2.
  EXPECT_EQ(CompressedToCardPoint(Bytes(33, 0), back), CKR_FUNCTION_FAILED);
  EXPECT_TRUE(back.empty());
}

// Under the point of order 2 every s verifies with r = the low bits of
// h·x(s·G): here s = 1, h = 1 and r = x(G). The host refuses the key, so the
// forged signature is no signature.
TEST(CardPoints, DegenerateKeyVerifiesNothing) {
  const Bytes ecPoint = Concat(FromHex("0421"), Bytes(33, 0));
  std::array<uint8_t, 32> hash{};
  hash[0] = 1;
  Bytes r(kGx.rbegin(), kGx.rend());
  Bytes s(33, 0);
  s[0] = 1;
  const Bytes forged = Concat(r, s);
  EXPECT_EQ(VerifyCardSignature(ecPoint, hash, forged), CKR_SIGNATURE_INVALID);
}

}  // namespace
}  // namespace lumvarin
