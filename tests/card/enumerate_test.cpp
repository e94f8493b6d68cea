#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>

#include "card/apdu.h"
#include "card/card_factory.h"
#include "card/pcsc.h"
#include "tests/support/connected_reader.h"
#include "tests/support/pcsc_shim.h"
#include "tests/support/slot_refresh.h"
#include "tests/support/vectors.h"

namespace lumvarin {
namespace {

using test::Apdu;
using test::BrevantaCardModel;

std::string Field(const uint8_t* field, size_t size) {
  return std::string(reinterpret_cast<const char*>(field), size);
}

// The device list C_Initialize makes, over a simulated PC/SC service.
class EnumerateTest : public ::testing::Test {
 protected:
  void SetUp() override { devices_ = ProcessCardFactory().Create(); }

  void AddReader(const std::string& name) { shim_.readers.push_back({name, nullptr, {}, false}); }

  test::ShimCard& InsertBrevanta(size_t reader, BrevantaCardModel model = {}) {
    test::ShimCard& card = shim_.InsertCard(reader);
    card.responder = model;
    return card;
  }

  // What the Cryptoki layer does on a slot-list refresh.
  SlotList Refresh() { return test::RefreshSlots(devices_, &generic_slots_); }
  // "Reader A" with a Brevanta card in it, enumerated.
  SlotList OneBrevantaReader() {
    AddReader("Reader A");
    InsertBrevanta(0);
    return Refresh();
  }

  test::PcscShim shim_;
  DeviceList devices_;
  SlotList generic_slots_;
};

TEST_F(EnumerateTest, BuildingDevicesDoesNotTouchPcsc) {
  DeviceList more = ProcessCardFactory().Create();
  EXPECT_EQ(shim_.establish_calls, 0);
  EXPECT_FALSE(ProcessPcsc().established);
}

TEST_F(EnumerateTest, EstablishContextOnceAndReportFailure) {
  EXPECT_TRUE(devices_[0]->EstablishContext());
  EXPECT_TRUE(devices_[1]->EstablishContext());
  EXPECT_EQ(shim_.establish_calls, 1);
  devices_[0]->ReleaseContext();
  EXPECT_FALSE(ProcessPcsc().established);
  EXPECT_EQ(shim_.release_calls, 1);
  devices_[1]->ReleaseContext();  // nothing left to release
  EXPECT_EQ(shim_.release_calls, 1);

  shim_.establish_result = SCARD_E_NO_SERVICE;
  EXPECT_FALSE(devices_[0]->EstablishContext());
  EXPECT_EQ(ProcessPcsc().context, 0);
}

TEST_F(EnumerateTest, NoReaderGivesNoSlot) {
  EXPECT_TRUE(Refresh().empty());
  EXPECT_TRUE(ProcessReaderTypes().empty());
}

TEST_F(EnumerateTest, FailedReaderListingGivesNoSlot) {
  AddReader("Reader A");
  shim_.list_result = SCARD_E_NO_SERVICE;
  EXPECT_TRUE(Refresh().empty());
}

TEST_F(EnumerateTest, TwoReadersWithACardInTheSecond) {
  AddReader("Reader A");
  AddReader("Reader B");
  InsertBrevanta(1);
  SlotList slots = Refresh();
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0]->slot_id, 256u);
  EXPECT_EQ(slots[0]->device_type, kDeviceTypeGeneric);
  EXPECT_FALSE(slots[0]->HasToken());
  EXPECT_EQ(slots[0]->record.card_handle, 0);
  EXPECT_EQ(slots[1]->slot_id, 513u);
  EXPECT_EQ(slots[1]->device_type, kDeviceTypeBrevanta);
  EXPECT_EQ(slots[1]->record.reader_index, 2u);
  EXPECT_STREQ(slots[1]->record.reader_name, "Reader B");
  EXPECT_NE(slots[1]->record.card_handle, 0);
  EXPECT_EQ(slots[1]->record.protocol_pci, SCARD_PCI_T1);
  EXPECT_EQ(slots[1]->record.serial_length, 8u);
  EXPECT_EQ(test::ToHex(slots[1]->record.serial, 8), "1021324354657687");
  // The Brevanta device takes every reader; the generic device finds none.
  EXPECT_TRUE(generic_slots_.empty());
  EXPECT_EQ(ProcessReaderTypes(),
            (ReaderTypeMap{{1, kDeviceTypeGeneric}, {2, kDeviceTypeBrevanta}}));
}

TEST_F(EnumerateTest, ProtocolBlockFollowsTheActiveProtocol) {
  AddReader("Reader A");
  InsertBrevanta(0).protocol = SCARD_PROTOCOL_T0;
  SlotList slots = Refresh();
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0]->record.protocol_pci, SCARD_PCI_T0);
}

TEST_F(EnumerateTest, UnknownCardIsASlotWithoutToken) {
  AddReader("Reader A");
  BrevantaCardModel foreign;
  foreign.has_card_manager = false;
  test::ShimCard& card = InsertBrevanta(0, foreign);
  SlotList slots = Refresh();
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0]->slot_id, 256u);
  EXPECT_EQ(slots[0]->device_type, kDeviceTypeGeneric);
  EXPECT_EQ(card.commands.size(), 1u);  // nothing after the refused card manager
}

TEST_F(EnumerateTest, ReaderNameAndVendorBecomeBlankPaddedFields) {
  const std::string long_name(70, 'R');
  AddReader("Ten bytes!");
  AddReader(long_name);
  AddReader("Plain");
  shim_.readers[0].vendor = Apdu(40, 'V');
  shim_.readers[1].vendor = Apdu{'A', 'c', 'm', 'e', 0};  // PC/SC counted the NUL
  SlotList slots = Refresh();
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_EQ(Field(slots[0]->record.reader_description, 64), "Ten bytes!" + std::string(54, ' '));
  EXPECT_EQ(Field(slots[0]->record.reader_vendor, 32), std::string(32, 'V'));
  EXPECT_EQ(Field(slots[1]->record.reader_description, 64), long_name.substr(0, 64));
  EXPECT_EQ(Field(slots[1]->record.reader_vendor, 32), "Acme" + std::string(28, ' '));
  // A reader that answers no attribute leaves the vendor blank, never NUL.
  EXPECT_EQ(Field(slots[2]->record.reader_vendor, 32), std::string(32, ' '));
  // Every probe connection was closed again.
  EXPECT_EQ(shim_.OpenHandles(), 0u);
}

TEST_F(EnumerateTest, SecondEnumerationCutsConnectionsNobodyHolds) {
  SlotList first = OneBrevantaReader();
  ASSERT_EQ(first.size(), 1u);
  std::weak_ptr<Slot> old = first[0];
  first.clear();
  SlotList second = Refresh();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(shim_.disconnects, 1);
  EXPECT_EQ(shim_.OpenHandles(), 1u);
  EXPECT_TRUE(old.expired());
  // The cut slot's context went with its connection: the process's and the
  // new slot's are left.
  EXPECT_EQ(shim_.LiveContexts(), 2u);
}

// pcsc-lite serialises the calls of one context, so every slot talks to its
// card in a context of its own, and none in the process context the readers
// are listed in.
TEST_F(EnumerateTest, EachSlotReachesItsCardInAContextOfItsOwn) {
  AddReader("Reader A");
  AddReader("Reader B");
  InsertBrevanta(0);
  InsertBrevanta(1);
  SlotList slots = Refresh();
  ASSERT_EQ(slots.size(), 2u);
  const SCARDCONTEXT a = shim_.ContextOf(slots[0]->record.card_handle);
  const SCARDCONTEXT b = shim_.ContextOf(slots[1]->record.card_handle);
  EXPECT_NE(a, 0u);
  EXPECT_NE(b, 0u);
  EXPECT_NE(a, b);
  EXPECT_NE(a, ProcessPcsc().context);
  EXPECT_NE(b, ProcessPcsc().context);
  EXPECT_EQ(slots[0]->record.context, a);
  EXPECT_EQ(slots[1]->record.context, b);
  EXPECT_EQ(shim_.LiveContexts(), 3u);
}

TEST_F(EnumerateTest, HeldSlotWithUnchangedCardKeepsItsConnection) {
  SlotList first = OneBrevantaReader();
  ASSERT_EQ(first.size(), 1u);
  std::shared_ptr<Slot> session_slot = first[0];  // an open session holds it
  first[0]->record.pin_length = 8;
  std::memset(first[0]->record.pin, 0x31, 8);
  const SCARDHANDLE handle = session_slot->record.card_handle;
  first.clear();
  const int connects = shim_.shared_connects;

  SlotList second = Refresh();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0], session_slot);
  EXPECT_EQ(session_slot->record.card_handle, handle);
  EXPECT_EQ(session_slot->record.pin_length, 8u);
  EXPECT_EQ(shim_.shared_connects, connects);
  EXPECT_EQ(shim_.disconnects, 0);
}

TEST_F(EnumerateTest, HeldSlotWhoseCardChangedIsCutAndTheSessionSeesItGone) {
  SlotList first = OneBrevantaReader();
  std::shared_ptr<Slot> session_slot = first.at(0);
  first.clear();
  InsertBrevanta(0);  // another card in the same reader

  SlotList second = Refresh();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], session_slot);
  EXPECT_EQ(session_slot->record.card_handle, 0);
  EXPECT_NE(second[0]->record.card_handle, 0);
  ApduBuffer apdu;
  ASSERT_EQ(apdu.SetCommand(0xD0, 0xCA, 0x00, 0x01, {}, 0), CKR_OK);
  EXPECT_EQ(TransmitApdu(session_slot->record, apdu, 0x9000), CKR_DEVICE_REMOVED);
}

TEST_F(EnumerateTest, HeldSlotWhoseCardWasRemovedBecomesASlotWithoutToken) {
  SlotList first = OneBrevantaReader();
  std::shared_ptr<Slot> session_slot = first.at(0);
  first.clear();
  shim_.RemoveCard(0);
  SlotList second = Refresh();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]->slot_id, 256u);
  EXPECT_EQ(session_slot->record.card_handle, 0);
  EXPECT_EQ(session_slot->record.context, 0u);
  EXPECT_EQ(shim_.OpenHandles(), 0u);
  EXPECT_EQ(shim_.LiveContexts(), 2u);
}

TEST_F(EnumerateTest, HeldSlotWhoseReaderMovedIsCut) {
  AddReader("Reader B");
  InsertBrevanta(0);
  SlotList first = Refresh();
  std::shared_ptr<Slot> session_slot = first.at(0);
  first.clear();
  // A reader listed before it: the card now sits in reader 2.
  shim_.readers.insert(shim_.readers.begin(), {"Reader A", nullptr, {}, false});
  SlotList second = Refresh();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1]->slot_id, 513u);
  EXPECT_NE(second[1], session_slot);
  EXPECT_EQ(session_slot->record.card_handle, 0);
  EXPECT_EQ(shim_.OpenHandles(), 1u);
}

TEST_F(EnumerateTest, ReleaseContextDropsTheConnections) {
  SlotList slots = OneBrevantaReader();
  ASSERT_EQ(slots.size(), 1u);
  for (auto& d : devices_) d->ReleaseContext();
  EXPECT_EQ(slots[0]->record.card_handle, 0);
  EXPECT_EQ(slots[0]->record.context, 0u);
  EXPECT_EQ(shim_.OpenHandles(), 0u);
  EXPECT_EQ(shim_.LiveContexts(), 0u);
  EXPECT_FALSE(ProcessPcsc().established);
  // The next refresh sets everything up again.
  EXPECT_EQ(Refresh().size(), 1u);
}

TEST_F(EnumerateTest, RecognitionSendsItsCommandsInOneTransaction) {
  AddReader("Reader A");
  BrevantaCardModel model;
  model.applications = {0x34};
  test::ShimCard& card = InsertBrevanta(0, model);
  SlotList slots = Refresh();
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0]->slot_id, 257u);

  std::vector<std::string> expected = {"00a4040008a000000003000000", "d0ca000100"};
  for (const char* type : {"02", "12", "22", "32", "42", "04", "14", "24", "34"}) {
    expected.push_back(std::string("00a404000aa042726576616e7461") + type);
  }
  ASSERT_EQ(card.commands.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(test::ToHex(card.commands[i]), expected[i]) << i;
    EXPECT_TRUE(card.in_transaction[i]) << i;
  }
  EXPECT_EQ(shim_.transactions_begun, 1);
  EXPECT_EQ(shim_.transactions_ended, 1);
  // The scan leaves the last identifier tried; the length says nothing is
  // known to be selected.
  const SlotRecord& record = slots[0]->record;
  EXPECT_EQ(test::ToHex(record.selected_application, 10), "a042726576616e746134");
  EXPECT_EQ(record.selected_application_length, 0u);
  EXPECT_EQ(record.pin_length, 0u);
}

// Cards the Brevanta device does not take: the plain reader device gives
// the reader its slot (256), after the commands the scan got to send.
struct UnrecognisedCard {
  const char* name;
  std::vector<Apdu> script;                 // answered first, in order
  std::optional<BrevantaCardModel> model;   // then answers; none: silence
  size_t commands;
};

void PrintTo(const UnrecognisedCard& c, std::ostream* os) { *os << c.name; }

BrevantaCardModel WithoutKeyApplications() {
  BrevantaCardModel model;
  model.applications = {};
  return model;
}

class NotRecognised : public EnumerateTest,
                      public ::testing::WithParamInterface<UnrecognisedCard> {};

TEST_P(NotRecognised, ReaderGetsThePlainSlot) {
  const UnrecognisedCard& c = GetParam();
  AddReader("Reader A");
  test::ShimCard& card = shim_.InsertCard(0);
  for (const Apdu& reply : c.script) card.script.push_back({SCARD_S_SUCCESS, reply});
  if (c.model) card.responder = *c.model;
  SlotList slots = Refresh();
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0]->slot_id, 256u);
  EXPECT_EQ(card.commands.size(), c.commands);
  EXPECT_EQ(shim_.transactions_begun, shim_.transactions_ended);
}

INSTANTIATE_TEST_SUITE_P(
    EnumerateTest, NotRecognised,
    ::testing::Values(
        UnrecognisedCard{"WithoutKeyApplication", {}, WithoutKeyApplications(), 12},
        UnrecognisedCard{"ShortSerial",
                         {{0x90, 0x00}, {0x01, 0x02, 0x03, 0x90, 0x00}},
                         BrevantaCardModel{},
                         2},
        // The scan stops at the first silence.
        UnrecognisedCard{"StopsAnsweringMidScan",
                         {{0x90, 0x00}, {1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00}, {0x6A, 0x82}},
                         std::nullopt,
                         4}),
    [](const ::testing::TestParamInfo<UnrecognisedCard>& info) { return info.param.name; });

TEST_F(EnumerateTest, RecogniserAsksTheNextHandlerWhenNoApplicationAnswers) {
  struct Accepting : AbstractHandler {
    int asked = 0;
    bool Recognise(SlotRecord&) override {
      ++asked;
      return false;
    }
  } next;
  CardBrevanta brevanta;
  brevanta.SetNext(&next);
  SlotRecord record;
  test::ShimCard* card = test::ConnectReader(shim_, brevanta, record);
  ASSERT_NE(card, nullptr);
  BrevantaCardModel model;
  model.applications = {};
  card->responder = model;
  EXPECT_FALSE(brevanta.Recognise(record));
  EXPECT_EQ(next.asked, 1);
  // A card without card manager is not passed on.
  shim_.readers[0].card->responder = [](const Apdu&) { return Apdu{0x6A, 0x82}; };
  EXPECT_FALSE(brevanta.Recognise(record));
  EXPECT_EQ(next.asked, 1);
}

struct HexCase {
  size_t bytes;
  size_t width;
  const char* field;
};

// The process's PC/SC state ends with the library: a context still up then
// (no finalisation, or a listing outside an initialisation) is released.
TEST(PcscContextState, ContextStillUpIsReleasedWhenTheStateEnds) {
  test::PcscShim shim;
  shim.readers = {{"Reader A", nullptr, std::nullopt, false}};
  shim.InsertCard(0);
  {
    PcscContext state;
    state.api = &shim;
    ASSERT_EQ(shim.EstablishContext(SCARD_SCOPE_SYSTEM, &state.context), SCARD_S_SUCCESS);
    state.established = true;
    // A slot's own context with its card connection.
    SCARDCONTEXT slot_context = 0;
    ASSERT_EQ(shim.EstablishContext(SCARD_SCOPE_SYSTEM, &slot_context), SCARD_S_SUCCESS);
    state.record_contexts.push_back(slot_context);
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    ASSERT_EQ(shim.Connect(slot_context, "Reader A", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1,
                           &card, &protocol),
              SCARD_S_SUCCESS);
  }
  EXPECT_EQ(shim.release_calls, 2);
  EXPECT_EQ(shim.LiveContexts(), 0u);
  EXPECT_EQ(shim.OpenHandles(), 0u);
  {
    PcscContext never_up;
    never_up.api = &shim;
  }
  EXPECT_EQ(shim.release_calls, 2);
}

TEST(HexEncodePadded, FillsTheFieldWithDigitsThenBlanks) {
  const uint8_t serial[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  const HexCase cases[] = {
      {8, 32, "0123456789abcdef                "},
      {8, 16, "0123456789abcdef"},
      {8, 6, "012345"},
      {0, 4, "    "},
      {2, 7, "0123  #"},  // an odd width leaves its last character alone
  };
  for (const auto& c : cases) {
    std::string field(c.width, '#');
    HexEncodePadded({serial, c.bytes}, field);
    EXPECT_EQ(field, c.field) << c.bytes << "/" << c.width;
  }
}

// The service restarts under the process context: the next refresh finds
// the context dead, makes a new one and lists the readers again, and the
// old connections are not used any more.
TEST_F(EnumerateTest, RestartedServiceIsFoundAgainAtTheNextRefresh) {
  SlotList before = OneBrevantaReader();
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(before[0]->slot_id, 257u);
  const SCARDHANDLE old_handle = before[0]->record.card_handle;
  ASSERT_NE(old_handle, 0u);
  const int established = shim_.establish_calls;

  shim_.RestartService();
  SlotList after = Refresh();
  // A new process context and the new slot's own.
  EXPECT_EQ(shim_.establish_calls, established + 2);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]->slot_id, 257u);
  EXPECT_NE(after[0], before[0]);
  EXPECT_NE(after[0]->record.card_handle, 0u);
  EXPECT_EQ(before[0]->record.card_handle, 0u);
  // A live context is not made again.
  Refresh();
  EXPECT_EQ(shim_.establish_calls, established + 2);
}

}  // namespace
}  // namespace lumvarin
