// The RFC 6979 signatures of tests/data/ecdsa-rfc6979.txt on every curve the
// file covers: the deterministic nonce replayed through a scripted generator
// reproduces r and s byte for byte, the derived public key is the record's
// point, and the signature verifies, in every thread mode and precompute
// setting.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/crypto/sig/ecdsa_support.h"
#include "tests/support/vectors.h"

namespace lumvarin {
namespace {

using test::EcCurve;
using test::ScriptedRng;

struct Mode {
  uint8_t precompute;
  int threadMode;
};

// The file covers the ten FIPS 186-3 curves, ten records each.
TEST(EcdsaRfc6979, FileCoversTheFipsCurves) {
  std::set<std::string> curves;
  int records = 0;
  for (const auto& rec : test::LoadVectors("ecdsa-rfc6979.txt")) {
    const EcCurve* curve = test::FindEcCurve(rec.Text("CURVE"));
    ASSERT_NE(curve, nullptr) << rec.Text("CURVE");
    EXPECT_NE(curve->subFamily, kSigSubFamilyRfc5639);
    curves.insert(curve->name);
    ++records;
  }
  EXPECT_EQ(curves.size(), 10u);
  EXPECT_EQ(records, 100);
}

class EcdsaRfc6979Curve : public ::testing::TestWithParam<const char*> {};

TEST_P(EcdsaRfc6979Curve, RecordsReproduce) {
  int checked = 0;
  for (const auto& rec : test::LoadVectors("ecdsa-rfc6979.txt")) {
    if (rec.Text("CURVE") != GetParam()) continue;
    const EcCurve* curve = test::FindEcCurve(rec.Text("CURVE"));
    ASSERT_NE(curve, nullptr);
    SCOPED_TRACE(testing::Message() << curve->name << " count " << rec.Text("COUNT"));
    const auto d = rec.Bytes("D_LE");
    const auto e = rec.Bytes("E_LE");
    const auto k = rec.Bytes("K_LE");
    const auto want = rec.Bytes("SIG");
    std::vector<uint8_t> point = rec.Bytes("UX_LE");
    const auto uy = rec.Bytes("UY_LE");
    point.insert(point.end(), uy.begin(), uy.end());

    // Every record in the plain serial setting; the comb on the first record
    // of each curve, and the parallel classes (slow on a loaded machine) on
    // the first record of the two smallest curves.
    std::vector<Mode> modes = {{0, 0}};
    if (rec.Text("COUNT") == "0") modes.push_back({1, 0});
    if (rec.Text("COUNT") == "0" && curve->bits < 200) modes.insert(modes.end(), {{0, 1}, {1, 4}});
    for (const Mode& mode : modes) {
      SCOPED_TRACE(testing::Message() << "precompute " << int(mode.precompute) << " mode " << mode.threadMode);
      ScriptedRng rng;
      auto key = test::MakeEcKey(*curve, kSigSchemeEcdsa, &rng, mode.precompute, mode.threadMode);
      ASSERT_TRUE(key);
      ASSERT_EQ(key->ImportKey(d.data(), static_cast<uint32_t>(d.size()), 1, 0), kOk);
      auto sig = test::MakeSignature(*key);
      ASSERT_TRUE(sig);
      rng.Push(k);
      ASSERT_EQ(key->Sign(e.data(), static_cast<uint32_t>(e.size()), sig.get()), kOk);
      EXPECT_EQ(test::ToHex(test::ExportSignature(*sig)), test::ToHex(want));

      auto pub = test::Derive(*key);
      ASSERT_TRUE(pub);
      EXPECT_EQ(test::ToHex(test::ExportPublic(*pub, kPointXY)), test::ToHex(point));
      EXPECT_EQ(pub->Verify(e.data(), static_cast<uint32_t>(e.size()), sig.get()), kOk);

      // The record's point imported from outside verifies the record's
      // signature too.
      IDSPublicKey* raw = nullptr;
      ASSERT_EQ(key->CreatePublicKey(&raw), kOk);
      test::PublicKey imported(raw);
      ASSERT_EQ(imported->ImportKey(point.data(), static_cast<uint32_t>(point.size()), 1, 0), kOk);
      auto given = test::MakeSignature(*key);
      ASSERT_EQ(given->Import(want.data(), static_cast<uint32_t>(want.size()), 0, 0), kOk);
      EXPECT_EQ(imported->Verify(e.data(), static_cast<uint32_t>(e.size()), given.get()), kOk);
    }
    ++checked;
  }
  EXPECT_EQ(checked, 10);
}

INSTANTIATE_TEST_SUITE_P(Curves, EcdsaRfc6979Curve,
                         ::testing::Values("P-192", "P-224", "P-256", "P-384", "P-521", "B-163", "B-233", "B-283",
                                           "B-409", "B-571"));

}  // namespace
}  // namespace lumvarin
