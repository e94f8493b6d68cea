// The card's DSTU 4145 key engine: its key pairs are curve points of the
// application's curve, its signatures verify with the library the way the
// card layer verifies them (the answer reversed is r || s), and both sides
// of a key agreement reach the same secret.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "crypto/core/released.h"
#include "crypto/sig/factory.h"
#include "crypto/sig/signature.h"
#include "tools/vcard/key_engine.h"

namespace lumvarin::vcard {
namespace {


Bytes Reversed(const Bytes& b) { return Bytes(b.rbegin(), b.rend()); }

// The library's public-key object for a card point X || Y (big-endian).
Released<IDSPublicKey> PublicKeyOf(const Bytes& point, int bits, Status* import) {
  IDSPrivateKey* raw = nullptr;
  EXPECT_EQ(CreateSigner(kAlgDstu4145, nullptr, bits, 0, 0, &raw), kOk);
  Released<IDSPrivateKey> key(raw);
  IDSPublicKey* pub = nullptr;
  EXPECT_EQ(key->CreatePublicKey(&pub), kOk);
  const size_t n = point.size() / 2;
  Bytes xy = Reversed(Bytes(point.begin(), point.begin() + static_cast<long>(n)));
  const Bytes y = Reversed(Bytes(point.begin() + static_cast<long>(n), point.end()));
  xy.insert(xy.end(), y.begin(), y.end());
  *import = pub->ImportKey(xy.data(), static_cast<uint32_t>(xy.size()), 1, 0);
  return Released<IDSPublicKey>(pub);
}

// Both key types sign: the key-agreement keys' objects carry CKA_SIGN too.
TEST(DstuKeyEngine, SignaturesVerifyAsTheCardLayerChecksThem) {
  struct Case {
    uint8_t type_byte;
    int bits;
    size_t n;
  };
  for (const Case& c : {Case{0x12, 257, 33}, Case{0x04, 431, 54}}) {
    SCOPED_TRACE(c.bits);
    DstuKeyEngine engine;
    KeyApplication app;
    app.type_byte = c.type_byte;
    ASSERT_TRUE(engine.Generate(app.type_byte, &app.public_point, &app.private_key));
    ASSERT_EQ(app.public_point.size(), 2 * c.n);
    ASSERT_EQ(app.private_key.size(), c.n);
    Status st = kOk;
    auto pub = PublicKeyOf(app.public_point, c.bits, &st);
    ASSERT_EQ(st, kOk) << "the public point is a point of order n";

    Bytes hash(32);
    for (size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<uint8_t>(7 * i + 3);
    const auto answer = engine.Sign(app, hash);
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->size(), 2 * c.n);
    // The card layer reverses the whole answer into r || s and verifies the
    // hash in the library's (reversed) order.
    const Bytes rs = Reversed(*answer);
    ISignature* raw = nullptr;
    ASSERT_EQ(pub->CreateSignature(&raw), kOk);
    Released<ISignature> sig(raw);
    ASSERT_EQ(sig->Import(rs.data(), static_cast<uint32_t>(rs.size()), 0, 0), kOk);
    const Bytes library_hash = Reversed(hash);
    EXPECT_EQ(pub->Verify(library_hash.data(), 32, sig.get()), kOk);
    EXPECT_EQ(pub->Verify(hash.data(), 32, sig.get()), kSignatureInvalid);
  }
}

TEST(DstuKeyEngine, BothSidesAgreeOnTheSecret) {
  DstuKeyEngine engine;
  KeyApplication a, b;
  a.type_byte = 0x04;
  b.type_byte = 0x14;
  ASSERT_TRUE(engine.Generate(a.type_byte, &a.public_point, &a.private_key));
  ASSERT_TRUE(engine.Generate(b.type_byte, &b.public_point, &b.private_key));
  ASSERT_EQ(a.public_point.size(), 108u);
  Status st = kOk;
  static_cast<void>(PublicKeyOf(a.public_point, 431, &st));
  EXPECT_EQ(st, kOk);
  const auto ab = engine.Agree(a, b.public_point);
  const auto ba = engine.Agree(b, a.public_point);
  ASSERT_TRUE(ab.has_value());
  ASSERT_TRUE(ba.has_value());
  EXPECT_EQ(ab->size(), 54u);
  EXPECT_EQ(*ab, *ba);
  Bytes off = b.public_point;
  off.back() ^= 1;
  EXPECT_FALSE(engine.Agree(a, off).has_value()) << "a point off the curve is refused";
  KeyApplication signing;
  signing.type_byte = 0x02;
  ASSERT_TRUE(engine.Generate(signing.type_byte, &signing.public_point, &signing.private_key));
  EXPECT_FALSE(engine.Agree(signing, Bytes(66, 1)).has_value()) << "type-2 keys do not agree";
}

}  // namespace
}  // namespace lumvarin::vcard
