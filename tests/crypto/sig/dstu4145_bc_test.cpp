// DSTU 4145 against Bouncy Castle's DSTU4145Signer on every curve: our
// signatures verify there (and a changed one does not), and its signatures
// of our keys verify here.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/core/released.h"
#include "crypto/mp/sizes.h"
#include "crypto/rng/irng.h"
#include "crypto/sig/signature.h"
#include "crypto/sig/factory.h"
#include "tests/support/bouncy_castle.h"
#include "tests/support/vectors.h"
#include "tests/support/xorshift_rng.h"

namespace lumvarin {
namespace {

using Bytes = std::vector<uint8_t>;

// The DSTU 4145 degrees in the order of the curve table.
constexpr auto& kDegrees = kDstu4145Degrees;

using test::XorShiftRng;


// Little-endian bytes as a big-endian hex number.
std::string BigHex(Bytes le) {
  std::reverse(le.begin(), le.end());
  return test::ToHex(le);
}

// A big-endian hex number as L little-endian bytes.
Bytes LittleBytes(std::string hex, size_t len) {
  // Two digits make a byte, so a number written with an odd count gets a leading zero: "1a2"
  // becomes "01a2", bytes 01 a2, and then a2 01 in little-endian order.
  if (hex.size() % 2 != 0) hex = "0" + hex;
  Bytes be = test::FromHex(hex);
  Bytes le(be.rbegin(), be.rend());
  // In little-endian order the appended zeros are the high bytes, so padding keeps the value; a
  // longer number would lose its high bytes.
  le.resize(len, 0);
  return le;
}

// Carries one key, hash and signature from the building of the requests to the checking of the
// answers. Coordinates, d, r and s are little-endian, L bytes each.
struct Case {
  int row;
  Bytes q;     // X || Y
  Bytes d;
  Bytes hash;
  Bytes sig;   // r || s
};

// The first loop makes three cases per curve and queues three requests for each; one helper run
// then answers them all, and the second loop matches answers to cases by position alone, so the
// order of the pushes must stay in step with the indices used there.
TEST(Dstu4145BouncyCastle, SignaturesAgreeBothWays) {
  if (const std::string why = test::BouncyCastleMissing(); !why.empty()) GTEST_SKIP() << why;
  XorShiftRng rng(20261227);
  std::vector<Case> cases;
  std::vector<std::string> requests;
  for (int row = 0; row < 10; ++row) {
    const int m = static_cast<int>(kDegrees[row]);
    const size_t L = (static_cast<size_t>(m) + 7) / 8;
    IDSPrivateKey* raw = nullptr;
    ASSERT_EQ(CreateSigner(kAlgDstu4145, &rng, m, 0, 0, &raw), kOk);
    Released<IDSPrivateKey> key(raw);
    for (int k = 0; k < 3; ++k) {
      Case c{row, Bytes(2 * L), Bytes(L), Bytes(32), Bytes(2 * L)};
      ASSERT_EQ(key->GenerateKey(), kOk);
      // len is the buffer's capacity on entry and may be rewritten by the call, so it is set again
      // before each export.
      uint32_t len = static_cast<uint32_t>(L);
      ASSERT_EQ(key->ExportKey(c.d.data(), &len, 0), kOk);
      IDSPublicKey* pubRaw = nullptr;
      ASSERT_EQ(key->DerivePublicKey(&pubRaw), kOk);
      Released<IDSPublicKey> pub(pubRaw);
      len = static_cast<uint32_t>(2 * L);
      ASSERT_EQ(pub->ExportKey(c.q.data(), &len, kPointXY), kOk);
      ASSERT_EQ(rng.Generate(c.hash.data(), 32), kOk);
      ISignature* sigRaw = nullptr;
      ASSERT_EQ(key->CreateSignature(&sigRaw), kOk);
      Released<ISignature> sig(sigRaw);
      ASSERT_EQ(key->PrepareSign(), kOk);
      ASSERT_EQ(key->Sign(c.hash.data(), 32, sig.get()), kOk);
      len = static_cast<uint32_t>(2 * L);
      ASSERT_EQ(sig->Export(c.sig.data(), &len, 0, 0), kOk);
      const std::string q = BigHex(Bytes(c.q.begin(), c.q.begin() + L)) + " " + BigHex(Bytes(c.q.begin() + L, c.q.end()));
      const std::string r = BigHex(Bytes(c.sig.begin(), c.sig.begin() + L));
      const std::string s = BigHex(Bytes(c.sig.begin() + L, c.sig.end()));
      Bytes otherHash = c.hash;
      // Bit 0 of the first byte is the lowest bit of the hash number, so the change counts on
      // every curve; on a field such as m = 163 the high bits of a 32-byte hash are not used.
      otherHash[0] ^= 1;
      std::ostringstream row_s;
      row_s << row;
      // The hash goes out in its own byte order, while the coordinates, r and s are turned into
      // big-endian numbers.
      requests.push_back("verify " + row_s.str() + " " + q + " " + test::ToHex(c.hash) + " " + r + " " + s);
      requests.push_back("verify " + row_s.str() + " " + q + " " + test::ToHex(otherHash) + " " + r + " " + s);
      requests.push_back("sign " + row_s.str() + " " + BigHex(c.d) + " " + test::ToHex(c.hash) + " " +
                         std::to_string(row * 10 + k));
      cases.push_back(std::move(c));
    }
  }
  std::string error;
  const auto answers = test::RunBouncyCastleClass("BcDstu4145", requests, &error);
  // A short answer list must stop the test here, because the loop below indexes it without a
  // check: case 4 reads answers 12, 13 and 14.
  ASSERT_EQ(answers.size(), requests.size()) << error;

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const int m = static_cast<int>(kDegrees[c.row]);
    const size_t L = (static_cast<size_t>(m) + 7) / 8;
    SCOPED_TRACE("m = " + std::to_string(m) + " case " + std::to_string(i));
    EXPECT_EQ(answers[3 * i], "valid");
    EXPECT_EQ(answers[3 * i + 1], "invalid");
    std::istringstream rs(answers[3 * i + 2]);
    std::string r, s;
    rs >> r >> s;
    Bytes sig = LittleBytes(r, L);
    const Bytes sBytes = LittleBytes(s, L);
    sig.insert(sig.end(), sBytes.begin(), sBytes.end());

    IDSPrivateKey* raw = nullptr;
    // Verification draws no random numbers, so this signer gets no generator; it only serves to
    // create the public key.
    ASSERT_EQ(CreateSigner(kAlgDstu4145, nullptr, m, 0, 0, &raw), kOk);
    Released<IDSPrivateKey> key(raw);
    IDSPublicKey* pubRaw = nullptr;
    ASSERT_EQ(key->CreatePublicKey(&pubRaw), kOk);
    Released<IDSPublicKey> pub(pubRaw);
    ASSERT_EQ(pub->ImportKey(c.q.data(), static_cast<uint32_t>(c.q.size()), 1, 0), kOk);
    ISignature* sigRaw = nullptr;
    ASSERT_EQ(pub->CreateSignature(&sigRaw), kOk);
    Released<ISignature> value(sigRaw);
    ASSERT_EQ(value->Import(sig.data(), static_cast<uint32_t>(sig.size()), 0, 0), kOk);
    EXPECT_EQ(pub->Verify(c.hash.data(), 32, value.get()), kOk);
  }
}

}  // namespace
}  // namespace lumvarin
