// The module's card layer against the virtual card, in process: the card
// answers the layer's commands through a simulated PC/SC service, so the two
// are checked to agree without a running pcscd.
#include <gtest/gtest.h>

#include "card/card_factory.h"
#include "card/object_store.h"
#include "card/pcsc.h"
#include "tests/support/pcsc_shim.h"
#include "tests/support/slot_refresh.h"
#include "tools/vcard/brevanta_card.h"
#include "tools/vcard/card_image.h"

namespace lumvarin::vcard {
namespace {

const std::string kDefaultImage = std::string(LUMVARIN_SOURCE_DIR) + "/tests/e2e/cards/default.card";

// Joins the two sides under test: the card layer's devices talk to shim_, whose responder passes
// each command to card_. A test edits image_ first, then calls Plug to insert the card and Refresh
// to let the layer find it. card_ is declared after engine_, so the card is destroyed before the
// engine it was given.
class CardLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devices_ = ProcessCardFactory().Create();
    shim_.readers.push_back({"Virtual PCD 00 00", nullptr, {}, false});
    std::string error;
    auto image = LoadCardImage(kDefaultImage, &error);
    ASSERT_TRUE(image) << error;
    image_ = std::move(*image);
  }

  // Puts a virtual card made from image_ into the reader.
  test::ShimCard& Plug() {
    // Without a save callback the card's changes stay in memory, and the image file on disk is
    // left alone.
    card_ = std::make_unique<BrevantaCard>(image_, engine_, nullptr);
    test::ShimCard& shim_card = shim_.InsertCard(0);
    // The lambda looks card_ up at each command, so it reaches whichever card the fixture holds at
    // that moment.
    shim_card.responder = [this](const test::Apdu& command) { return card_->Transmit(command).response; };
    return shim_card;
  }

  // What the Cryptoki layer does on a slot-list refresh.
  SlotList Refresh() { return test::RefreshSlots(devices_); }

  static std::string Hex(const test::Apdu& bytes) { return ToHex(bytes); }

  test::PcscShim shim_;
  DeviceList devices_;
  CardImage image_;
  PlaceholderKeyEngine engine_;
  std::unique_ptr<BrevantaCard> card_;
};

TEST_F(CardLayerTest, DefaultCardIsRecognisedWithItsSerial) {
  test::ShimCard& card = Plug();
  SlotList slots = Refresh();
  ASSERT_EQ(slots.size(), 1u);
  // Slot 0x101 stands for a card with a key application; a card without one gets 0x100, as a later
  // test shows.
  EXPECT_EQ(slots[0]->slot_id, 0x101u);
  EXPECT_EQ(slots[0]->device_type, kDeviceTypeBrevanta);
  EXPECT_EQ(ToHex(std::span(slots[0]->record.serial, 8)), "4C554D5641524E01");
  ASSERT_GE(card.commands.size(), 3u);
  // The layer first selects the card manager, then reads the serial with class D0, and only then
  // tries the first key application, type 02.
  EXPECT_EQ(Hex(card.commands[0]), "00A4040008A000000003000000");
  EXPECT_EQ(Hex(card.commands[1]), "D0CA000100");
  EXPECT_EQ(Hex(card.commands[2]), "00A404000AA042726576616E746102");
}

TEST_F(CardLayerTest, ScanStopsAtTheOnlyApplication) {
  // Leaves one application that sits late in the scan order, so the layer has to try and fail on
  // several others first.
  std::erase_if(image_.applications, [](const KeyApplication& a) { return a.type_byte != 0x34; });
  test::ShimCard& card = Plug();
  SlotList slots = Refresh();
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0]->slot_id, 0x101u);
  std::vector<std::string> selects;
  // Starts at 2 to skip the card manager's SELECT and the serial read. Each remaining SELECT has 5
  // header bytes and 9 fixed identifier bytes, 14 bytes or 28 hex digits, so substr(28) leaves
  // just the type byte.
  for (size_t i = 2; i < card.commands.size(); ++i) selects.push_back(Hex(card.commands[i]).substr(28));
  // Types ending in 2 are tried before those ending in 4, and nothing is sent after 34 answers.
  EXPECT_EQ(selects, (std::vector<std::string>{"02", "12", "22", "32", "42", "04", "14", "24", "34"}));
}

TEST_F(CardLayerTest, CardWithoutKeyApplicationsIsASlotWithoutToken) {
  image_.applications.clear();
  Plug();
  SlotList slots = Refresh();
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0]->slot_id, 0x100u);
  EXPECT_EQ(slots[0]->device_type, kDeviceTypeGeneric);
}

TEST_F(CardLayerTest, CardAnsweringThroughGetResponseIsRecognised) {
  // In this mode answer data that does not fit the command's Le waits on the card, and the layer
  // has to fetch it with GET RESPONSE.
  image_.response_mode = ResponseMode::kGetResponse;
  Plug();
  SlotList slots = Refresh();
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0]->slot_id, 0x101u);
}

TEST_F(CardLayerTest, ObjectStoreWrittenIsReadBackAndKeptOnTheCard) {
  Plug();
  SlotList slots = Refresh();
  ASSERT_EQ(slots.size(), 1u);
  SlotRecord& record = slots[0]->record;

  CertInfoTag cert;
  // The full application identifier: A0, the name's letters and the type byte 02, the same 10
  // bytes a SELECT carries.
  cert.application = {0xA0, 'B', 'r', 'e', 'v', 'a', 'n', 't', 'a', 0x02};
  cert.identifier.assign(32, 0x11);
  cert.label = {'c', 'e', 'r', 't'};
  cert.certificate.assign(300, 0x30);  // longer than one 255-byte chunk
  cert.public_key_info = {0x00, 0x04, 0x02, 0xAA, 0xBB};
  DataInfoTag data;
  data.label = {'l', 'a', 'b'};
  data.application = {'a', 'p', 'p'};
  data.value = {1, 2, 3, 4, 5};
  ASSERT_EQ(WriteObjectStore(record, {cert}, {data}), CKR_OK);

  ObjectStoreContents store = ReadObjectStore(record);
  ASSERT_TRUE(store.index && store.data_list);
  StoreIndexEntry entry;
  const auto encodings = SplitIndex(*store.index);
  // One certificate gives one index entry. The data object is not in the index but in the separate
  // list parsed below.
  ASSERT_EQ(encodings.size(), 1u);
  ASSERT_EQ(ReadIndexEntry(encodings[0], entry), CKR_OK);
  EXPECT_EQ(entry.certificate, cert.certificate);
  EXPECT_EQ(entry.label, cert.label);
  std::vector<DataObjectRecord> records;
  ASSERT_EQ(ParseDataObjectList(*store.data_list, records), CKR_OK);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].value, data.value);

  // The card holds the index length at offset 0 of EF0A and the bytes left
  // after the index, little-endian, at offset 0 of EF01.
  const auto& ef0a = card_->image().FindFile({0x3F00, 0xDF01, 0xEF0A})->content;
  // The first byte is widened before the shift: as a promoted int, a value of 0x80 or more shifted
  // by 24 would not fit. The length is big-endian here, while the count in EF01 below is
  // little-endian.
  const uint32_t index_length = uint32_t{ef0a[0]} << 24 | ef0a[1] << 16 | ef0a[2] << 8 | ef0a[3];
  EXPECT_EQ(index_length, store.index->size());
  const auto& ef01 = card_->image().FindFile({0x3F00, 0xDF01, 0xEF01})->content;
  const uint32_t left = ef01[0] | ef01[1] << 8 | ef01[2] << 16 | uint32_t{ef01[3]} << 24;
  // 8192 is the size of EF0A and 4 the length word in front of the index. An index of 100 bytes
  // would leave 8192 - 4 - 100 = 8088.
  EXPECT_EQ(left, 8192 - 4 - index_length);
}

}  // namespace
}  // namespace lumvarin::vcard
