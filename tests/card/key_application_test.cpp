/*
 * Exercises how a key application is named, described and selected on the card. A type byte
 * carries the key type in its low half and an instance number in its high half; it ends the
 * application identifier, which in turn travels inside a 20-byte slot data tag. The selection
 * tests hand such a tag to SelectKeyApplication and compare the return code, the commands a
 * scripted card received, and the PIN and selection kept in the slot record.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "card/card_device.h"
#include "card/key_application.h"
#include "card/pcsc.h"
#include "pkcs11/vendor.h"
#include "tests/support/connected_reader.h"
#include "tests/support/pcsc_shim.h"
#include "tests/support/vectors.h"

namespace lumvarin {
namespace {

using test::Apdu;
using test::FromHex;

TEST(KeyApplication, IdentifierIsPrefixProductWordAndTypeByte) {
  EXPECT_EQ(test::ToHex(MakeKeyApplicationAid(0x42).data(), 10), "a042726576616e746142");
  std::string order;
  // The scan covers instances 0 to 4 of type 2 before those of type 4.
  for (uint8_t t : kKeyApplicationScanOrder) order += test::ToHex(&t, 1);
  EXPECT_EQ(order, "02122232420414243444");
}

TEST(KeyApplication, PerTypeConstants) {
  struct Row {
    uint8_t type;
    size_t field, half;
    const char* label_of_instance_3;
    size_t mechanisms;
  };
  // Field lengths are whole bytes: 257 bits need 33 and 431 bits need 54. A signature half for
  // type 2 is 32, one less than its field, so the two lengths are not interchangeable. Types 0 and
  // 5 give zeros and empty results rather than an error.
  const Row rows[] = {
      {1, 24, 24, "", 0}, {2, 33, 32, "Signature 257-3", 3}, {3, 46, 46, "", 0},
      {4, 54, 54, "KeyAgreement 431-3", 4}, {0, 0, 0, "", 0}, {5, 0, 0, "", 0},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(FieldLength(r.type), r.field) << int(r.type);
    EXPECT_EQ(SignatureHalfLength(r.type), r.half) << int(r.type);
    // 0x30 sets instance 3, so type 2 becomes 0x32 and reads "Signature 257-3".
    EXPECT_EQ(KeyLabel(0x30 | r.type), r.label_of_instance_3) << int(r.type);
    EXPECT_EQ(AllowedMechanisms(r.type).size(), r.mechanisms) << int(r.type);
  }
  EXPECT_EQ(test::ToHex(EcParams(2).data(), EcParams(2).size()),
            "300f060d2a862402010101010301010206");
  EXPECT_EQ(test::ToHex(EcParams(4).data(), EcParams(4).size()),
            "300f060d2a862402010101010301010209");
  EXPECT_TRUE(EcParams(3).empty());
  EXPECT_EQ(AllowedMechanisms(4).back(), CKM_LUMVARIN_DSTU4145_DERIVE);
  EXPECT_EQ(KeyLabel(0x02), "Signature 257-0");
}

TEST(KeyApplication, SlotDataTagRoundTrip) {
  const KeyApplicationAid aid = MakeKeyApplicationAid(0x14);
  const auto bytes = SlotDataTagBytes(aid);
  SlotDataTag tag;
  ASSERT_TRUE(ParseSlotDataTag(bytes, tag));
  EXPECT_EQ(tag.aid_length, 10u);
  EXPECT_EQ(std::memcmp(tag.aid, aid.data(), 10), 0);
  EXPECT_FALSE(ParseSlotDataTag(std::span(bytes).first(19), tag));
  auto bad = bytes;
  bad[0] = 17;  // longer than the tag holds
  EXPECT_FALSE(ParseSlotDataTag(bad, tag));
}

class SelectKeyApplicationTest : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, so the tests can use card_ without a null check.
  void SetUp() override {
    card_ = test::ConnectReader(shim_, device_, record_);
    ASSERT_NE(card_, nullptr);
    test::CacheTestPin(record_);
  }

  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const auto& c : card_->commands) out.push_back(test::ToHex(c));
    return out;
  }

  test::PcscShim shim_;
  test::ShimCard* card_ = nullptr;
  CardDevice device_;
  SlotRecord record_;
  const std::array<uint8_t, 20> key34_ = SlotDataTagBytes(MakeKeyApplicationAid(0x34));
};

TEST_F(SelectKeyApplicationTest, SelectsAndPresentsTheCachedPin) {
  // The answers are used in order: the first goes to SELECT, the second to VERIFY.
  card_->Script({{0x90, 0x00}, {0x90, 0x00}});
  EXPECT_EQ(SelectKeyApplication(record_, key34_, SelectionUse::kOperation), CKR_OK);
  // SELECT carries 0x0a bytes of identifier, VERIFY 0x08 bytes of PIN.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"00a404000aa042726576616e746134",
                                              "00200001083132333435363738"}));
  // An operation does not record the selection: the next one selects again.
  EXPECT_EQ(record_.selected_application_length, 0u);
  card_->Script({{0x90, 0x00}, {0x90, 0x00}});
  EXPECT_EQ(SelectKeyApplication(record_, key34_, SelectionUse::kOperation), CKR_OK);
  // The command log keeps growing across Script calls, so 4 means two commands for each of the two
  // selections.
  EXPECT_EQ(card_->commands.size(), 4u);
}

TEST_F(SelectKeyApplicationTest, KeyRegenerationRecordsTheSelection) {
  card_->Script({{0x90, 0x00}, {0x90, 0x00}});
  EXPECT_EQ(SelectKeyApplication(record_, key34_, SelectionUse::kKeyRegeneration), CKR_OK);
  EXPECT_EQ(record_.selected_application_length, 10u);
  EXPECT_EQ(test::ToHex(record_.selected_application, 10), "a042726576616e746134");
  // The recorded selection is not trusted: someone may have selected
  // another application since, so the key is selected and verified again.
  card_->Script({{0x90, 0x00}, {0x90, 0x00}});
  EXPECT_EQ(SelectKeyApplication(record_, key34_, SelectionUse::kOperation), CKR_OK);
  EXPECT_EQ(card_->commands.size(), 4u);
  EXPECT_EQ(test::ToHex(card_->commands[2]), "00a404000aa042726576616e746134");
}

TEST_F(SelectKeyApplicationTest, OtherSelectedApplicationIsSwitched) {
  // Plants instance 4 as the recorded selection while the test asks for instance 3.
  record_.selected_application_length = 10;
  auto aid44 = MakeKeyApplicationAid(0x44);
  std::memcpy(record_.selected_application, aid44.data(), 10);
  card_->Script({{0x90, 0x00}, {0x90, 0x00}});
  EXPECT_EQ(SelectKeyApplication(record_, key34_, SelectionUse::kOperation), CKR_OK);
  EXPECT_EQ(card_->commands.size(), 2u);
}

TEST_F(SelectKeyApplicationTest, WithoutCachedPinNothingIsSent) {
  record_.ClearPinCache();
  EXPECT_EQ(SelectKeyApplication(record_, key34_, SelectionUse::kOperation),
            CKR_USER_NOT_LOGGED_IN);
  EXPECT_TRUE(card_->commands.empty());
}

TEST_F(SelectKeyApplicationTest, RefusedSelectStopsBeforeVerify) {
  card_->Script({{0x6A, 0x82}});
  EXPECT_EQ(SelectKeyApplication(record_, key34_, SelectionUse::kOperation), CKR_DEVICE_ERROR);
  EXPECT_EQ(card_->commands.size(), 1u);
  // The card never got to judge the PIN, so it stays cached.
  EXPECT_EQ(record_.pin_length, 8u);
}

TEST_F(SelectKeyApplicationTest, RefusedPinIsForgotten) {
  // 63 C2 is a failed verification with two tries left; offering the same PIN again would use up
  // another.
  card_->Script({{0x90, 0x00}, {0x63, 0xC2}});
  EXPECT_EQ(SelectKeyApplication(record_, key34_, SelectionUse::kOperation), CKR_DEVICE_ERROR);
  EXPECT_EQ(record_.pin_length, 0u);
  // The buffer is cleared well past the 8 bytes that were in use.
  EXPECT_EQ(std::count(std::begin(record_.pin), std::end(record_.pin), 0), 256);
  // And is never offered again.
  EXPECT_EQ(SelectKeyApplication(record_, key34_, SelectionUse::kOperation),
            CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(card_->commands.size(), 2u);
}

TEST_F(SelectKeyApplicationTest, MalformedReferenceIsRefused) {
  // The slice holds 10 of the tag's 20 bytes, so it is refused before a command goes out.
  EXPECT_EQ(SelectKeyApplication(record_, std::span(key34_).first(10), SelectionUse::kOperation),
            CKR_ARGUMENTS_BAD);
  EXPECT_TRUE(card_->commands.empty());
}

}  // namespace
}  // namespace lumvarin
