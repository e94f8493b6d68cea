#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "pkcs11/vendor.h"
#include "tests/cryptoki/module_fixture.h"
#include "tests/support/sample_objects.h"

namespace lumvarin::test {
namespace {

// After C_Initialize: the card device takes two readers, a card in the
// second; each slot with a card lists a certificate and a public key.
class Slots : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    card().readers = {false, true};
    card().public_objects = [](CK_SLOT_ID slot) {
      if ((slot & 0xFF) == 0) return TokenObjectList{};
      return TokenObjectList{SampleCertificate(slot), SampleKey(slot, false)};
    };
  }
  FakeDevice& card() { return Fake(State().devices[0]); }
  FakeDevice& generic() { return Fake(State().devices[1]); }

  std::vector<CK_SLOT_ID> List(CK_BBOOL token_present) {
    CK_ULONG count = 0;
    EXPECT_EQ(C_GetSlotList(token_present, nullptr, &count), CKR_OK);
    std::vector<CK_SLOT_ID> ids(count);
    EXPECT_EQ(C_GetSlotList(token_present, ids.data(), &count), CKR_OK);
    ids.resize(count);
    return ids;
  }
};

TEST(SlotListBeforeInitialize, IsADeviceError) {
  ResetModule();
  CK_ULONG count = 5;
  EXPECT_EQ(C_GetSlotList(CK_FALSE, nullptr, &count), CKR_DEVICE_ERROR);
  EXPECT_EQ(C_GetSlotList(CK_FALSE, nullptr, nullptr), CKR_ARGUMENTS_BAD);
}

// Applications may skip the length query when their buffer is large enough:
// the first call since C_Initialize reports the slots all the same. Later
// buffer calls report what the last length query found.
TEST_F(Slots, FirstListingWithABufferReportsTheSlots) {
  CK_SLOT_ID ids[4] = {};
  CK_ULONG count = 4;
  ASSERT_EQ(C_GetSlotList(CK_TRUE, ids, &count), CKR_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(ids[0], 513u);
  card().readers = {false, true, true};
  count = 4;
  ASSERT_EQ(C_GetSlotList(CK_TRUE, ids, &count), CKR_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(List(CK_TRUE), (std::vector<CK_SLOT_ID>{513, 769}));

  // A new initialisation lists afresh at its first buffer call.
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  Fake(State().devices[0]).readers = {true};
  count = 4;
  ASSERT_EQ(C_GetSlotList(CK_FALSE, ids, &count), CKR_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(ids[0], 257u);
}

// A buffer call asks the devices for card events; when one reports a change
// the registry is rebuilt as a length query rebuilds it. The devices are
// asked at most once per interval.
TEST_F(Slots, BufferListingRebuildsOnACardEvent) {
  const auto buffer_list = [] {
    CK_SLOT_ID ids[4] = {};
    CK_ULONG count = 4;
    EXPECT_EQ(C_GetSlotList(CK_TRUE, ids, &count), CKR_OK);
    return std::vector<CK_SLOT_ID>(ids, ids + count);
  };
  ASSERT_EQ(buffer_list(), (std::vector<CK_SLOT_ID>{513}));
  card().readers = {true, true};
  EXPECT_EQ(buffer_list(), (std::vector<CK_SLOT_ID>{513}));  // no event reported
  card().card_events_answer = true;
  EXPECT_EQ(buffer_list(), (std::vector<CK_SLOT_ID>{257, 513}));
  EXPECT_GT(generic().card_events_calls, 0);

  State().card_event_interval = std::chrono::hours(1);
  State().last_card_events = {};
  card().readers = {true, false};
  const int asked = card().card_events_calls;
  EXPECT_EQ(buffer_list(), (std::vector<CK_SLOT_ID>{257}));  // the first call of the interval
  EXPECT_EQ(card().card_events_calls, asked + 1);
  card().readers = {true, true};
  EXPECT_EQ(buffer_list(), (std::vector<CK_SLOT_ID>{257}));
  EXPECT_EQ(card().card_events_calls, asked + 1);
}

TEST_F(Slots, ReaderIBecomesSlot256TimesI) {
  EXPECT_EQ(List(CK_FALSE), (std::vector<CK_SLOT_ID>{256, 513}));
  EXPECT_EQ(List(CK_TRUE), (std::vector<CK_SLOT_ID>{513}));
  EXPECT_EQ(State().context_flag, ModuleState::kContextUp);
}

TEST_F(Slots, ShortListReportsTheCountAndWritesNothing) {
  CK_ULONG count = 0;
  ASSERT_EQ(C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
  ASSERT_EQ(count, 2u);
  CK_SLOT_ID one[2] = {77, 77};
  count = 1;
  EXPECT_EQ(C_GetSlotList(CK_FALSE, one, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(one[0], 77u);
  // The list call reports the registry as the length query left it.
  card().readers = {true, true, true};
  count = 2;
  EXPECT_EQ(C_GetSlotList(CK_FALSE, one, &count), CKR_OK);
  EXPECT_EQ(one[0], 256u);
  EXPECT_EQ(one[1], 513u);
}

// Contexts first, then every device's reader types cleared, then each device
// enumerates from where the last left off; the slots' objects are listed
// once every device has enumerated (enumerating asks no card).
TEST_F(Slots, RefreshOrderAndBases) {
  generic().readers = {true};
  log.clear();
  List(CK_FALSE);
  EXPECT_EQ(log, (std::vector<std::string>{
                     "card1 establish", "generic1 establish", "card1 clear", "generic1 clear",
                     "card1 enumerate 256", "generic1 enumerate 768", "card1 public 256",
                     "card1 public 513", "generic1 public 769"}));
}

TEST_F(Slots, EveryRefreshListsThePublicObjectsAfresh) {
  List(CK_FALSE);
  ASSERT_EQ(State().registry.objects().size(), 2u);
  const auto first = State().registry.objects();
  auto owned = AddObject(513, 999);  // a session's object stays
  List(CK_FALSE);
  const auto& now = State().registry.objects();
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now[0], owned);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(now[i]->owner, 0u);
    EXPECT_EQ(now[i]->slot_id, 513u);
    EXPECT_NE(now[i], first[i - 1]);
  }
}

TEST_F(Slots, NoContextIsADeviceError) {
  card().establish_answer = false;
  generic().establish_answer = false;
  CK_ULONG count = 0;
  EXPECT_EQ(C_GetSlotList(CK_FALSE, nullptr, &count), CKR_DEVICE_ERROR);
  generic().establish_answer = true;
  EXPECT_EQ(C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 2u);
}

// A record the refresh replaced forgets its PIN; one handed out again keeps it.
TEST_F(Slots, ReplacedRecordsForgetTheirPin) {
  List(CK_FALSE);
  auto old = State().slots.at(513);
  List(CK_FALSE);
  // Each through the device that serves its slot.
  EXPECT_EQ(card().forgot, std::vector<SlotRecord*>{&old->record});
  EXPECT_EQ(generic().forgot.size(), 1u);
  card().keep_slots = true;
  card().forgot.clear();
  List(CK_FALSE);
  EXPECT_TRUE(card().forgot.empty());
}

TEST_F(Slots, SlotInfo) {
  List(CK_FALSE);
  auto& record = State().slots.at(513)->record;
  std::memset(record.reader_description, ' ', sizeof(record.reader_description));
  std::memcpy(record.reader_description, "Virtual Reader", 14);
  // A vendor the reader did not give stays zero in the record.
  std::memset(record.reader_vendor, 0, sizeof(record.reader_vendor));

  CK_SLOT_INFO info;
  ASSERT_EQ(C_GetSlotInfo(513, &info), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.slotDescription), 64),
            "Virtual Reader" + std::string(50, ' '));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 32), std::string(32, ' '));
  EXPECT_EQ(info.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | CKF_TOKEN_PRESENT);
  EXPECT_EQ(info.hardwareVersion.major, 0);
  EXPECT_EQ(info.hardwareVersion.minor, 1);
  EXPECT_EQ(info.firmwareVersion.major, 0);
  EXPECT_EQ(info.firmwareVersion.minor, 1);
  ASSERT_EQ(C_GetSlotInfo(256, &info), CKR_OK);
  EXPECT_EQ(info.flags, 6u);
}

TEST_F(Slots, SlotInfoFailures) {
  List(CK_FALSE);
  CK_SLOT_INFO info;
  EXPECT_EQ(C_GetSlotInfo(0, &info), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_GetSlotInfo(514, &info), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.slotDescription), 64), std::string(64, ' '));
  EXPECT_EQ(info.flags, 0u);
  EXPECT_EQ(C_GetSlotInfo(513, nullptr), CKR_ARGUMENTS_BAD);
  State().devices.pop_back();  // no device serves the generic slot any more
  EXPECT_EQ(C_GetSlotInfo(256, &info), CKR_FUNCTION_FAILED);
}

TEST_F(Slots, TokenInfoCountsTheSlotsSessions) {
  List(CK_FALSE);
  AddSession(513, CKS_RO_PUBLIC_SESSION);
  AddSession(513, CKS_RW_USER_FUNCTIONS);
  AddSession(769, CKS_RW_PUBLIC_SESSION);
  CK_TOKEN_INFO info;
  ASSERT_EQ(C_GetTokenInfo(513, &info), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 32),
            "fake token" + std::string(22, ' '));
  EXPECT_EQ(info.ulSessionCount, 2u);
  EXPECT_EQ(info.ulRwSessionCount, 1u);
  EXPECT_EQ(info.ulMaxSessionCount, 4u);
}

// The generic device has no token information: the structure stays blank.
TEST_F(Slots, TokenInfoFailuresLeaveBlanksAndZeros) {
  List(CK_FALSE);
  CK_TOKEN_INFO blank;
  std::memset(&blank, 0, sizeof(blank));
  std::memset(blank.label, ' ', 96);
  CK_TOKEN_INFO info;
  card().token_info_answer = CKR_DEVICE_ERROR;
  EXPECT_EQ(C_GetTokenInfo(513, &info), CKR_DEVICE_ERROR);
  EXPECT_EQ(std::memcmp(&info, &blank, sizeof(info)), 0);
  generic().token_info_answer = CKR_FUNCTION_NOT_SUPPORTED;
  EXPECT_EQ(C_GetTokenInfo(256, &info), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(std::memcmp(&info, &blank, sizeof(info)), 0);
  EXPECT_EQ(C_GetTokenInfo(1, &info), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(C_GetTokenInfo(513, nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(Slots, MechanismList) {
  List(CK_FALSE);
  const std::vector<CK_MECHANISM_TYPE> expected = {
      CKM_SHA256,          0x80420021, 0x80420022, 0x80420031,
      0x80420032,          0x80420044, 0x80420042};
  for (CK_SLOT_ID slot : {256, 513}) {
    CK_ULONG count = 0;
    ASSERT_EQ(C_GetMechanismList(slot, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 7u);
    std::vector<CK_MECHANISM_TYPE> list(8, 0);
    count = 6;
    EXPECT_EQ(C_GetMechanismList(slot, list.data(), &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 7u);
    count = 8;
    ASSERT_EQ(C_GetMechanismList(slot, list.data(), &count), CKR_OK);
    EXPECT_EQ(count, 7u);
    list.resize(7);
    EXPECT_EQ(list, expected);
  }
  CK_ULONG count = 7;
  EXPECT_EQ(C_GetMechanismList(514, nullptr, &count), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(C_GetMechanismList(513, nullptr, nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(Slots, MechanismInfo) {
  List(CK_FALSE);
  struct Row {
    CK_MECHANISM_TYPE type;
    CK_ULONG min, max;
    CK_FLAGS flags;
  };
  const Row rows[] = {
      {CKM_SHA256, 0, 0, CKF_DIGEST},         {0x80420021, 0, 0, 0x400},
      {0x80420022, 0, 0, 0x400},              {0x80420031, 163, 509, 0x2A02801},
      {0x80420032, 163, 509, 0x2A02801},      {0x80420044, 163, 509, 0x2280001},
      {0x80420042, 163, 509, 0x2A10001},
  };
  for (const Row& row : rows) {
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(C_GetMechanismInfo(513, row.type, &info), CKR_OK) << std::hex << row.type;
    EXPECT_EQ(info.ulMinKeySize, row.min);
    EXPECT_EQ(info.ulMaxKeySize, row.max);
    EXPECT_EQ(info.flags, row.flags) << std::hex << row.type;
  }
  CK_MECHANISM_INFO info;
  EXPECT_EQ(C_GetMechanismInfo(513, CKM_LUMVARIN_DSTU4145_DSTU7564, &info), CKR_MECHANISM_INVALID);
  EXPECT_EQ(C_GetMechanismInfo(514, CKM_SHA256, &info), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(C_GetMechanismInfo(513, CKM_SHA256, nullptr), CKR_ARGUMENTS_BAD);
}

// An object a session created on the card is listed again by every
// refresh; the session's object stands for its entry, so the slot never
// shows it twice. A second entry with the same bytes is still shown.
TEST_F(Slots, RefreshDoesNotDuplicateCreatedObjects) {
  const Bytes entry = {0x30, 0x03, 0x0C, 0x01, 'n'};
  auto listed_copy = [&] {
    auto data = SampleData(513);
    data->store_entry = entry;
    return data;
  };
  int copies_on_card = 1;
  card().public_objects = [&](CK_SLOT_ID slot) {
    TokenObjectList objects;
    if (slot == 513) {
      for (int i = 0; i < copies_on_card; ++i) objects.push_back(listed_copy());
    }
    return objects;
  };
  List(CK_FALSE);
  auto session = AddSession(513, CKS_RW_USER_FUNCTIONS);
  auto created = listed_copy();
  ASSERT_EQ(FileObject(created, session->handle), CKR_OK);

  auto with_entry = [&] {
    size_t n = 0;
    for (const auto& o : State().registry.objects()) n += o->store_entry == entry;
    return n;
  };
  State().registry.RemoveOwnedBy(0);
  List(CK_FALSE);
  EXPECT_EQ(with_entry(), 1u);
  copies_on_card = 2;
  List(CK_FALSE);
  EXPECT_EQ(with_entry(), 2u);
}

}  // namespace
}  // namespace lumvarin::test
