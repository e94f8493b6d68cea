/*
 * Runs CardBrevanta::ListPrivateObjects against a simulated card and checks the keys it lists. The
 * fixture connects a shim reader whose responder hands each command to a KeyCard model held in the
 * fixture, so a test can change the model or the slot record after set-up and then call List. List
 * passes in objects as a public listing would have found them and gets back the key objects read
 * from the card. The tests compare those objects, the commands the shim recorded and the state
 * left in the slot record.
 */
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <map>
#include <string>
#include <vector>

#include "card/card_brevanta.h"
#include "card/key_application.h"
#include "card/key_identifier.h"
#include "card/object_builders.h"
#include "card/pcsc.h"
#include "card/point_conversion.h"
#include "pkcs11/vendor.h"
#include "tests/support/connected_reader.h"
#include "tests/support/dstu_keys.h"
#include "tests/support/pcsc_shim.h"
#include "tests/support/vectors.h"

namespace lumvarin {
namespace {

using test::Apdu;
using test::ToHex;

// Derives the expected CKA_ID with ComputeKeyId itself, so the tests check that the right point is
// hashed, not that the hash is correct.
Bytes KeyIdOf(const Bytes& compressed) {
  std::array<uint8_t, kKeyIdLength> id{};
  EXPECT_EQ(ComputeKeyId(compressed, id), CKR_OK);
  return Bytes(id.begin(), id.end());
}

std::shared_ptr<TokenObject> ObjectWithId(CK_OBJECT_CLASS object_class, const Bytes& id,
                                          const std::string& label) {
  auto object = std::make_shared<TokenObject>();
  EXPECT_EQ(object->AddAttribute(CKA_CLASS, UlongBytes(object_class)), CKR_OK);
  EXPECT_EQ(object->AddAttribute(CKA_ID, id), CKR_OK);
  EXPECT_EQ(object->AddAttribute(CKA_LABEL, Bytes(label.begin(), label.end())), CKR_OK);
  return object;
}

// Key applications with public keys (X ‖ Y) and a PIN check.
struct KeyCard {
  test::BrevantaCardModel base;
  std::map<uint8_t, Apdu> keys;  // type byte -> READ PUBLIC KEY answer
  Apdu verify_answer = {0x90, 0x00};
  // Type byte of the application selected last, or 0 when that SELECT failed. READ PUBLIC KEY
  // answers from it.
  uint8_t selected = 0;

  Apdu operator()(const Apdu& c) {
    // SELECT by name: five header bytes and a ten-byte identifier make 15, so c[14] is the
    // identifier's last byte, the type.
    if (c.size() == 15 && c[1] == 0xA4 && c[2] == 0x04) {
      Apdu answer = base(c);
      selected = answer == Apdu{0x90, 0x00} ? c[14] : 0;
      return answer;
    }
    // The PIN in the command is not compared; a test sets the outcome through verify_answer.
    if (c[1] == 0x20) return verify_answer;
    if (c[1] == 0x46 && c[2] == 0x01) {
      auto it = keys.find(selected);
      // An application can exist without a key, as 0x12 does in this fixture: it selects and takes
      // the PIN, and only this answer shows the lack.
      if (it == keys.end()) return {0x6A, 0x88};
      Apdu answer = it->second;
      answer.insert(answer.end(), {0x90, 0x00});
      return answer;
    }
    return base(c);
  }
};

class PrivateListing : public ::testing::Test {
 protected:
  void SetUp() override {
    model_.base.applications = {0x02, 0x12, 0x04};
    model_.keys[0x02] = signature_point_.card_answer;
    model_.keys[0x04] = agreement_point_.card_answer;
    card_ = test::ConnectReader(shim_, device_, record_);
    ASSERT_NE(card_, nullptr);
    // The lambda works on the fixture's model_, so changes a test makes after SetUp still reach
    // the card.
    card_->responder = [this](const Apdu& c) { return model_(c); };
    record_.device_type = kDeviceTypeBrevanta;  // as recognition leaves it
    test::CacheTestPin(record_);
  }

  // The given objects serve for matching only and are not part of the returned list. 0x101 is the
  // slot id expected on the results.
  TokenObjectList List(TokenObjectList given = {}) {
    return device_.ListPrivateObjects(7, 0x101, record_, std::move(given));
  }
  // A missing label and an empty one both come back as an empty string.
  static std::string Label(const TokenObject& o) {
    const Bytes* label = o.FindAttribute(CKA_LABEL);
    return label ? std::string(label->begin(), label->end()) : "";
  }
  static Bytes Tag(uint8_t type_byte) {
    const auto tag = SlotDataTagBytes(MakeKeyApplicationAid(type_byte));
    return Bytes(tag.begin(), tag.end());
  }

  const test::KnownPoint signature_point_ = test::PointOfCurve("257", 1);
  const test::KnownPoint agreement_point_ = test::PointOfCurve("431", 1);
  test::PcscShim shim_;
  test::ShimCard* card_ = nullptr;
  KeyCard model_;
  CardBrevanta device_;
  SlotRecord record_;
};

TEST_F(PrivateListing, EveryKeyGivesAPrivateAndAPublicKey) {
  const TokenObjectList objects = List();
  ASSERT_EQ(objects.size(), 4u);
  struct Expected {
    CK_OBJECT_CLASS object_class;
    std::string label;
    uint8_t type_byte;
    uint32_t size;
    const Bytes* compressed;
  };
  // Applications come in the order they are tried, private key before public. The private size
  // equals the length of one coordinate, 257 bits in 33 bytes or 431 bits in 54; the public size
  // adds the two header bytes of the encoded point, giving 35 and 56.
  const Expected expected[] = {
      {CKO_PRIVATE_KEY, "Signature 257-0", 0x02, 33, &signature_point_.compressed},
      {CKO_PUBLIC_KEY, "Signature 257-0", 0x02, 35, &signature_point_.compressed},
      {CKO_PRIVATE_KEY, "KeyAgreement 431-0", 0x04, 54, &agreement_point_.compressed},
      {CKO_PUBLIC_KEY, "KeyAgreement 431-0", 0x04, 56, &agreement_point_.compressed},
  };
  for (size_t i = 0; i < 4; ++i) {
    const TokenObject& o = *objects[i];
    const Expected& e = expected[i];
    EXPECT_EQ(o.ObjectClass(), e.object_class) << i;
    EXPECT_EQ(Label(o), e.label) << i;
    EXPECT_EQ(o.key_application, Tag(e.type_byte)) << i;
    EXPECT_EQ(o.size, e.size) << i;
    EXPECT_EQ(o.slot_id, 0x101u);
    const auto params = EcParams(KeyTypeOf(e.type_byte));
    EXPECT_EQ(*o.FindAttribute(CKA_EC_PARAMS), Bytes(params.begin(), params.end()));
    EXPECT_TRUE(o.IsTrue(CKA_TOKEN));
    EXPECT_TRUE(o.IsTrue(CKA_LOCAL));
    // Both keys of a pair carry the hash of the compressed point; only the
    // public one carries the point, and neither a value.
    const Bytes* id = o.FindAttribute(CKA_ID);
    ASSERT_NE(id, nullptr) << i;
    EXPECT_EQ(*id, KeyIdOf(*e.compressed)) << i;
    const Bytes* point = o.FindAttribute(CKA_EC_POINT);
    if (e.object_class == CKO_PUBLIC_KEY) {
      // 0x04 is the DER OCTET STRING tag here, not the mark of an uncompressed point. One length
      // byte is enough because 33 and 54 are below 128.
      Bytes value{0x04, static_cast<uint8_t>(e.compressed->size())};
      value.insert(value.end(), e.compressed->begin(), e.compressed->end());
      ASSERT_NE(point, nullptr) << i;
      EXPECT_EQ(*point, value) << i;
    } else {
      EXPECT_EQ(point, nullptr) << i;
    }
    EXPECT_EQ(o.FindAttribute(CKA_VALUE), nullptr);
  }
  EXPECT_TRUE(objects[0]->IsTrue(CKA_SIGN));
  EXPECT_FALSE(objects[0]->IsTrue(CKA_DERIVE));
  EXPECT_TRUE(objects[0]->IsTrue(CKA_SENSITIVE));
  EXPECT_TRUE(objects[2]->IsTrue(CKA_DERIVE));
  EXPECT_TRUE(objects[1]->IsTrue(CKA_VERIFY));
  EXPECT_FALSE(objects[1]->IsTrue(CKA_PRIVATE));
  const auto mechanisms = AllowedMechanisms(kKeyTypeAgreement431);
  EXPECT_EQ(objects[2]->FindAttribute(CKA_ALLOWED_MECHANISMS)->size(),
            mechanisms.size() * sizeof(CK_MECHANISM_TYPE));
  // The totals catch an attribute that is added or lost without a check of its own, so a change to
  // either attribute set has to be repeated here.
  EXPECT_EQ(objects[0]->attributes.size(), 30u);
  EXPECT_EQ(objects[1]->attributes.size(), 25u);
}

// Each application: SELECT, the cached PIN again, READ PUBLIC KEY; all of it
// in one transaction, and the selection is not kept.
TEST_F(PrivateListing, CommandsPerApplication) {
  List();
  std::vector<std::string> sent;
  for (const auto& c : card_->commands) sent.push_back(ToHex(c));
  const std::string verify = "00200001083132333435363738";
  // Ten type bytes are tried, 02 to 42 and then 04 to 44. Only the three applications that exist
  // cost a VERIFY and a READ PUBLIC KEY, so 10 + 3 * 2 = 16 commands are sent.
  const std::vector<std::string> expected = {
      "00a404000aa042726576616e746102", verify, "0046010000",
      "00a404000aa042726576616e746112", verify, "0046010000",
      "00a404000aa042726576616e746122", "00a404000aa042726576616e746132",
      "00a404000aa042726576616e746142", "00a404000aa042726576616e746104", verify, "0046010000",
      "00a404000aa042726576616e746114", "00a404000aa042726576616e746124",
      "00a404000aa042726576616e746134", "00a404000aa042726576616e746144"};
  EXPECT_EQ(sent, expected);
  for (bool inside : card_->in_transaction) EXPECT_TRUE(inside);
  EXPECT_EQ(record_.selected_application_length, 0u);
}

TEST_F(PrivateListing, WithoutACachedPinNothingIsSent) {
  // SetUp cached a PIN. Without one the listing has to end before the first SELECT, not at VERIFY.
  record_.ClearPinCache();
  EXPECT_TRUE(List().empty());
  EXPECT_TRUE(card_->commands.empty());
}

TEST_F(PrivateListing, ReaderWithoutARecognisedCardIsNotRead) {
  // The PIN is still cached, so the device type alone stops the listing.
  record_.device_type = kDeviceTypeGeneric;
  EXPECT_TRUE(List().empty());
  EXPECT_TRUE(card_->commands.empty());
}

// A refused PIN is forgotten and the listing stops: no further tries spent.
TEST_F(PrivateListing, RefusedPinStopsTheListing) {
  // 63 C2 means a wrong PIN with two tries left. The two commands are SELECT and VERIFY for 0x02;
  // going on to 0x12 and 0x04 with the same PIN could use up the remaining tries.
  model_.verify_answer = {0x63, 0xC2};
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(record_.pin_length, 0u);
  EXPECT_EQ(card_->commands.size(), 2u);
}

// The public listing's objects are matched by CKA_ID: a public key with the
// key's identifier is not repeated, one with another identifier is.
TEST_F(PrivateListing, PublicKeyAlreadyListedIsNotRepeated) {
  // The first object suppresses the signature pair's public key and the second matches nothing,
  // which leaves private 0x02, private 0x04 and public 0x04.
  const TokenObjectList objects =
      List({ObjectWithId(CKO_PUBLIC_KEY, KeyIdOf(signature_point_.compressed), "p"),
            ObjectWithId(CKO_PUBLIC_KEY, Bytes(32, 0x5A), "q")});
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_EQ(objects[0]->ObjectClass(), CKO_PRIVATE_KEY);
  EXPECT_EQ(objects[1]->ObjectClass(), CKO_PRIVATE_KEY);
  EXPECT_EQ(objects[2]->ObjectClass(), CKO_PUBLIC_KEY);
  EXPECT_EQ(objects[2]->key_application, Tag(0x04));
}

// A certificate with the key's CKA_ID lends its label to the key pair when
// the label has 1 to 128 bytes.
TEST_F(PrivateListing, CertificateLabelNamesTheKey) {
  const Bytes signature_id = KeyIdOf(signature_point_.compressed);
  const Bytes agreement_id = KeyIdOf(agreement_point_.compressed);
  // The data object has the right identifier and comes first, so matching on CKA_ID without the
  // class would take the wrong label. The 129-byte label is one over the limit and leaves the
  // default in place.
  const TokenObjectList objects =
      List({ObjectWithId(CKO_DATA, signature_id, "not a certificate"),
            ObjectWithId(CKO_CERTIFICATE, signature_id, "Signing certificate"),
            ObjectWithId(CKO_CERTIFICATE, agreement_id, std::string(129, 'x'))});
  ASSERT_EQ(objects.size(), 4u);
  EXPECT_EQ(Label(*objects[0]), "Signing certificate");
  EXPECT_EQ(Label(*objects[1]), "Signing certificate");
  EXPECT_EQ(Label(*objects[2]), "KeyAgreement 431-0");
  EXPECT_EQ(Label(*objects[3]), "KeyAgreement 431-0");
}

TEST_F(PrivateListing, ShortPublicKeyIsSkipped) {
  model_.keys[0x02] = Apdu(64, 0x22);  // halves of 32 bytes: below 33
  const TokenObjectList objects = List();
  // A bad key costs only its own pair: application 0x04 is still read and gives its two objects.
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0]->key_application, Tag(0x04));
}

}  // namespace
}  // namespace lumvarin
