#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "card/card_brevanta.h"
#include "card/key_application.h"
#include "card/object_builders.h"
#include "card/pcsc.h"
#include "cryptoki/vendor.h"
#include "tests/support/pcsc_shim.h"
#include "tests/support/vectors.h"

namespace lumvarin {
namespace {

using test::Apdu;
using test::ToHex;

// Key applications with public keys (X ‖ Y) and a PIN check.
struct KeyCard {
  test::BrevantaCardModel base;
  std::map<uint8_t, Apdu> keys;  // type byte -> READ PUBLIC KEY answer
  Apdu verify_answer = {0x90, 0x00};
  uint8_t selected = 0;

  Apdu operator()(const Apdu& c) {
    if (c.size() == 15 && c[1] == 0xA4 && c[2] == 0x04) {
      Apdu answer = base(c);
      selected = answer == Apdu{0x90, 0x00} ? c[14] : 0;
      return answer;
    }
    if (c[1] == 0x20) return verify_answer;
    if (c[1] == 0x46 && c[2] == 0x01) {
      auto it = keys.find(selected);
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
    model_.keys[0x02] = Apdu(66, 0x22);
    model_.keys[0x04] = Apdu(108, 0x44);
    shim_.readers.push_back({"Reader A", nullptr, std::nullopt, false});
    test::ShimCard& card = shim_.InsertCard(0);
    card.responder = [this](const Apdu& c) { return model_(c); };
    card_ = &card;
    ASSERT_TRUE(device_.EstablishContext());
    PcscContext& pcsc = ProcessPcsc();
    pcsc.readers = {"Reader A"};
    DWORD protocol = 0;
    ASSERT_EQ(shim_.Connect(pcsc.context, "Reader A", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1,
                            &record_.card_handle, &protocol),
              SCARD_S_SUCCESS);
    record_.reader_index = 1;
    record_.protocol_pci = SCARD_PCI_T1;
    record_.device_type = kDeviceTypeBrevanta;  // as recognition leaves it
    record_.pin_length = 8;
    std::memcpy(record_.pin, "12345678", 8);
  }

  TokenObjectList List(TokenObjectList given = {}) {
    return device_.ListPrivateObjects(7, 0x101, record_, std::move(given));
  }
  static std::string Label(const TokenObject& o) {
    const Bytes* label = o.FindAttribute(CKA_LABEL);
    return label ? std::string(label->begin(), label->end()) : "";
  }
  static Bytes Tag(uint8_t type_byte) {
    const auto tag = SlotDataTagBytes(MakeKeyApplicationAid(type_byte));
    return Bytes(tag.begin(), tag.end());
  }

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
  };
  const Expected expected[] = {
      {CKO_PRIVATE_KEY, "Signature 257-0", 0x02, 33},
      {CKO_PUBLIC_KEY, "Signature 257-0", 0x02, 35},
      {CKO_PRIVATE_KEY, "KeyAgreement 431-0", 0x04, 54},
      {CKO_PUBLIC_KEY, "KeyAgreement 431-0", 0x04, 56},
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
    // No compressed point yet, hence neither point nor identifier.
    EXPECT_EQ(o.FindAttribute(CKA_ID), nullptr);
    EXPECT_EQ(o.FindAttribute(CKA_EC_POINT), nullptr);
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
  EXPECT_EQ(objects[0]->attributes.size(), 29u);  // 30 less the identifier
  EXPECT_EQ(objects[1]->attributes.size(), 23u);  // 25 less identifier and point
}

// Each application: SELECT, the cached PIN again, READ PUBLIC KEY; all of it
// in one transaction, and the selection is not kept.
TEST_F(PrivateListing, CommandsPerApplication) {
  List();
  std::vector<std::string> sent;
  for (const auto& c : card_->commands) sent.push_back(ToHex(c));
  const std::string verify = "00200001083132333435363738";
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
  record_.ClearPinCache();
  EXPECT_TRUE(List().empty());
  EXPECT_TRUE(card_->commands.empty());
}

TEST_F(PrivateListing, ReaderWithoutARecognisedCardIsNotRead) {
  record_.device_type = kDeviceTypeGeneric;
  EXPECT_TRUE(List().empty());
  EXPECT_TRUE(card_->commands.empty());
}

// A refused PIN is forgotten and the listing stops: no further tries spent.
TEST_F(PrivateListing, RefusedPinStopsTheListing) {
  model_.verify_answer = {0x63, 0xC2};
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(record_.pin_length, 0u);
  EXPECT_EQ(card_->commands.size(), 2u);
}

TEST_F(PrivateListing, PublicKeyAlreadyListedIsNotRepeated) {
  CardKeyInfo info;
  const Bytes point(35, 1), label{'p'}, params{1}, tag = Tag(0x02);
  info.slot_id = 0x101;
  info.key_length = point.size();
  info.key_value = point;
  info.label = label;
  info.application = tag;
  info.ec_params = params;
  const TokenObjectList objects = List({BuildKeyObject(info)});
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_EQ(objects[0]->ObjectClass(), CKO_PRIVATE_KEY);
  EXPECT_EQ(objects[1]->ObjectClass(), CKO_PRIVATE_KEY);
  EXPECT_EQ(objects[2]->ObjectClass(), CKO_PUBLIC_KEY);
  EXPECT_EQ(objects[2]->key_application, Tag(0x04));
}

TEST_F(PrivateListing, ShortPublicKeyIsSkipped) {
  model_.keys[0x02] = Apdu(64, 0x22);  // halves of 32 bytes: below 33
  const TokenObjectList objects = List();
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0]->key_application, Tag(0x04));
}

}  // namespace
}  // namespace lumvarin
