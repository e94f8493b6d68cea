// What other applications and the readers do to the module's cards, seen
// through the Cryptoki functions on the real card device over the simulated
// PC/SC service: resets by another application, removals, swaps and returns
// of cards, and a module finalised and initialised again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "cryptoki/entry.h"
#include "tests/cryptoki/card_stack.h"

namespace lumvarin {
namespace {

using test::kRw;
using test::Apdu;
using test::Raw;

class CardEvents : public test::CardStack {
 protected:
  // The slots as a program sees them that lists with a buffer only.
  static std::vector<CK_SLOT_ID> BufferList(CK_BBOOL token_present) {
    CK_SLOT_ID ids[8] = {};
    CK_ULONG count = 8;
    EXPECT_EQ(C_GetSlotList(token_present, ids, &count), CKR_OK);
    return std::vector<CK_SLOT_ID>(ids, ids + count);
  }
  static std::vector<CK_SLOT_ID> TokenSlots() { return BufferList(CK_TRUE); }
  static std::vector<CK_SLOT_ID> AllSlots() { return BufferList(CK_FALSE); }

  // A new session on the slot logs in and signs with the slot's card (whose
  // signatures begin with fill); returns the session.
  CK_SESSION_HANDLE SignInNewSession(CK_SLOT_ID slot, CK_BYTE fill) {
    const CK_SESSION_HANDLE h = Open(slot);
    EXPECT_NE(h, 0u);
    if (h == 0) return 0;
    LogIn(h);
    CK_BYTE first = 0;
    EXPECT_EQ(Sign(h, AddKey(h, true), &first), CKR_OK);
    EXPECT_EQ(first, fill);
    return h;
  }

  CK_RV Sign(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key, CK_BYTE* first_byte = nullptr) {
    CK_MECHANISM raw = Raw();
    if (CK_RV rv = C_SignInit(h, &raw, key); rv != CKR_OK) return rv;
    CK_BYTE hash[32] = {}, signature[64] = {};
    CK_ULONG length = sizeof signature;
    const CK_RV rv = C_Sign(h, hash, 32, signature, &length);
    if (first_byte != nullptr) *first_byte = signature[0];
    return rv;
  }
};

// Another application logs out of the token (its module resets the card to
// clear the PIN) or exits: the card is still there, only its state is gone.
// This application's next signature reconnects, selects and verifies with
// its own cached PIN and signs, every time; its session stays logged in.
TEST_F(CardEvents, ResetByAnotherApplicationIsSurvived) {
  const CK_SESSION_HANDLE h = Open(257);
  LogIn(h);
  const CK_OBJECT_HANDLE key = AddKey(h, true);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    shim_.ResetByAnother(0);
    CK_BYTE first = 0;
    EXPECT_EQ(Sign(h, key, &first), CKR_OK);
    EXPECT_EQ(first, 0xA1);
  }
  EXPECT_EQ(cards_[0].resets, 3);
  EXPECT_EQ(shim_.reconnects, 3);
  CK_SESSION_INFO info;
  ASSERT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
  // The other card was not touched.
  EXPECT_EQ(cards_[1].resets, 0);
}

// The reader fails the signature command inside the signature's transaction
// (a reset in the middle of it, or an exchange that did not happen):
// C_Sign answers CKR_DEVICE_ERROR at once, nothing waits for the reader the
// transaction held, and the reader is free again. The card is still there,
// so the session stays logged in and its next signature is the card's.
TEST_F(CardEvents, FailedExchangeInsideASignatureIsSurvived) {
  const CK_SESSION_HANDLE h = Open(257);
  LogIn(h);
  const CK_OBJECT_HANDLE key = AddKey(h, true);
  for (const LONG failure : {SCARD_W_RESET_CARD, SCARD_E_NOT_TRANSACTED}) {
    SCOPED_TRACE(failure);
    shim_.readers[0].card->transmit_failure = [&, failed = false](const Apdu& c) mutable {
      const bool signature = c.size() >= 4 && c[1] == 0x2A && c[2] == 0x9E;
      return signature && !std::exchange(failed, true) ? failure : SCARD_S_SUCCESS;
    };
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Sign(h, key), CKR_DEVICE_ERROR);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_EQ(shim_.transactions_begun, shim_.transactions_ended);
    CK_BYTE first = 0;
    EXPECT_EQ(Sign(h, key, &first), CKR_OK);
    EXPECT_EQ(first, 0xA1);
    CK_SESSION_INFO info;
    ASSERT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
  }
}

// A card is taken out while a command of one session runs on it, and
// another session's command finds it gone: the next enumeration drops the
// slot, but the running command keeps the connection and context it is
// using; a later enumeration closes them once that command is done.
TEST_F(CardEvents, EnumerationClosesNoConnectionACommandIsUsing) {
  const CK_SESSION_HANDLE h = Open(257);
  LogIn(h);
  const CK_OBJECT_HANDLE key = AddKey(h, true);
  const std::shared_ptr<Slot> slot = Record(h)->slot;
  ASSERT_NE(slot, nullptr);
  {
    std::lock_guard<std::mutex> l(cards_[0].lock);
    cards_[0].hold = true;
    cards_[0].held = false;
  }
  std::thread signer([&] { (void)Sign(h, key); });
  {
    std::unique_lock<std::mutex> l(cards_[0].lock);
    cards_[0].changed.wait(l, [&] { return cards_[0].held; });
  }
  // Read while the signer holds the card lock: nothing writes the record
  // until it is done.
  const SCARDHANDLE handle = slot->record.card_handle;
  const SCARDCONTEXT context = slot->record.context;
  ASSERT_NE(handle, 0u);
  shim_.RemoveCard(0);
  slot->removed = true;
  CK_ULONG count = 0;
  auto listing = std::async(std::launch::async, [&] { return C_GetSlotList(CK_FALSE, nullptr, &count); });
  // Before the command goes on (a listing that waits for it waits for ever).
  const bool in_time = listing.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  EXPECT_TRUE(in_time) << "the listing waited for the command on the gone card";
  if (in_time) {
    EXPECT_EQ(shim_.ContextOf(handle), context) << "the connection went under the command";
  }
  {
    std::lock_guard<std::mutex> l(cards_[0].lock);
    cards_[0].hold = false;
  }
  cards_[0].changed.notify_all();
  signer.join();
  EXPECT_EQ(listing.get(), CKR_OK);
  EXPECT_EQ(C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
  EXPECT_EQ(shim_.ContextOf(handle), 0u) << "the dropped slot's connection was kept";
  EXPECT_EQ(slot->record.card_handle, 0u);
  EXPECT_EQ(slot->record.context, 0u);
  EXPECT_EQ(slot->record.pin_length, 0u) << "the gone card's PIN is still cached";
  EXPECT_EQ(TokenSlots(), (std::vector<CK_SLOT_ID>{513}));
}

// The module is finalised and initialised again, and the application keeps
// the slot ids it had (no new listing): the token's slot takes a session, a
// login and a signature, on each card, under the same ids as before.
TEST_F(CardEvents, ReinitialisedModuleServesTheSameSlotIds) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const CK_SESSION_HANDLE before = Open(257);
    LogIn(before);
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    for (const auto& [slot, fill] : {std::pair<CK_SLOT_ID, CK_BYTE>{257, 0xA1}, {513, 0xB2}}) {
      EXPECT_EQ(C_CloseSession(SignInNewSession(slot, fill)), CKR_OK);
    }
    CK_SLOT_ID slots[4];
    CK_ULONG count = 4;
    ASSERT_EQ(C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    EXPECT_EQ(std::vector<CK_SLOT_ID>(slots, slots + count), (std::vector<CK_SLOT_ID>{257, 513}));
  }
}

// A listing outside an initialisation (after C_Finalize) sets up a PC/SC
// context and connects the cards; the next C_Initialize releases it with
// its connections, and the module then works on a context of its own.
TEST_F(CardEvents, ContextOfAListingOutsideAnInitialisationIsReleased) {
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(shim_.OpenHandles(), 0u);
  ASSERT_EQ(shim_.LiveContexts(), 0u);
  CK_ULONG count = 0;
  ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_GT(shim_.OpenHandles(), 0u);
  EXPECT_GT(shim_.LiveContexts(), 0u);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(shim_.LiveContexts(), 0u);
  EXPECT_EQ(shim_.OpenHandles(), 0u);
  SignInNewSession(513, 0xB2);
}

// A program that lists the slots only with a buffer (no length query, even
// after a new C_Initialize) sees a card leave and come back: the slot of the
// card that left is no token slot, answers as one without a token, and its
// session ends with CKR_DEVICE_REMOVED; the slot keeps its id, and once the
// card is back the next buffer listing has the token again and a new session
// signs with it.
TEST_F(CardEvents, BufferListingSeesACardLeaveAndComeBack) {
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(TokenSlots(), (std::vector<CK_SLOT_ID>{257, 513}));
  const CK_SESSION_HANDLE before = Open(257);
  LogIn(before);
  const auto card = shim_.readers[0].card;
  shim_.RemoveCard(0);

  EXPECT_EQ(TokenSlots(), (std::vector<CK_SLOT_ID>{513}));
  EXPECT_EQ(AllSlots(), (std::vector<CK_SLOT_ID>{257, 513}));
  {
    // The PIN cached for the card that left is wiped as soon as it is seen gone.
    RegistryLock registry(ModuleLock());
    const auto it = State().slots.find(257);
    ASSERT_NE(it, State().slots.end());
    EXPECT_EQ(it->second->record.pin_length, 0u);
    EXPECT_EQ(std::count(std::begin(it->second->record.pin), std::end(it->second->record.pin), 0),
              static_cast<std::ptrdiff_t>(sizeof it->second->record.pin));
  }
  CK_SLOT_INFO slot_info;
  ASSERT_EQ(C_GetSlotInfo(257, &slot_info), CKR_OK);
  EXPECT_EQ(slot_info.flags & CKF_TOKEN_PRESENT, 0u);
  CK_TOKEN_INFO token_info;
  EXPECT_EQ(C_GetTokenInfo(257, &token_info), CKR_TOKEN_NOT_PRESENT);
  CK_SESSION_INFO session_info;
  EXPECT_EQ(C_GetSessionInfo(before, &session_info), CKR_DEVICE_REMOVED);
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(C_OpenSession(257, kRw, nullptr, nullptr, &h), CKR_TOKEN_NOT_PRESENT);
  // The other card is untouched.
  ASSERT_EQ(C_GetSlotInfo(513, &slot_info), CKR_OK);
  EXPECT_NE(slot_info.flags & CKF_TOKEN_PRESENT, 0u);

  shim_.readers[0].card = card;
  EXPECT_EQ(TokenSlots(), (std::vector<CK_SLOT_ID>{257, 513}));
  ASSERT_EQ(C_GetSlotInfo(257, &slot_info), CKR_OK);
  EXPECT_NE(slot_info.flags & CKF_TOKEN_PRESENT, 0u);
  EXPECT_EQ(C_GetTokenInfo(257, &token_info), CKR_OK);
  SignInNewSession(257, 0xA1);
}

// Another card in the reader (a swap) or a restarted PC/SC service, seen by
// a signature or a buffer listing: the signature ends its session with
// CKR_DEVICE_REMOVED instead of failing for ever, and the buffer listing
// rebuilds the slots, so a new session on the same slot id signs.
TEST_F(CardEvents, SwapAndServiceRestartAreNoticed) {
  enum class Event { kSwap, kRestart };
  for (const Event event : {Event::kSwap, Event::kRestart}) {
    for (const bool sign_first : {true, false}) {
      SCOPED_TRACE(::testing::Message() << (event == Event::kSwap ? "swap" : "restart")
                                        << (sign_first ? ", signature first" : ""));
      const CK_SESSION_HANDLE h = Open(257);
      LogIn(h);
      const CK_OBJECT_HANDLE key = AddKey(h, true);
      if (event == Event::kSwap) {
        test::ShimCard& replacement = shim_.InsertCard(0);
        test::Card* model = &cards_[0];
        replacement.responder = [model](const test::Apdu& c) { return (*model)(c); };
      } else {
        shim_.RestartService();
      }
      if (sign_first) {
        EXPECT_EQ(Sign(h, key), CKR_DEVICE_REMOVED);
      }
      EXPECT_EQ(TokenSlots(), (std::vector<CK_SLOT_ID>{257, 513}));
      CK_SESSION_INFO info;
      EXPECT_NE(C_GetSessionInfo(h, &info), CKR_OK);
      EXPECT_EQ(C_CloseSession(SignInNewSession(257, 0xA1)), CKR_OK);
    }
  }
}

// pcscd restarted under a program that lists only with a buffer, in the
// steps a restart goes through: the old service gone and the new one not up
// yet at the first check, then up without its readers, then with readers
// whose cards are not back, then with the cards. Each check finds the next
// step by itself, and once the cards are back the tokens are listed under
// their old ids and a new session signs.
TEST_F(CardEvents, BufferListingFollowsAServiceRestartStepByStep) {
  const CK_SESSION_HANDLE before = Open(257);
  LogIn(before);
  const auto readers = shim_.readers;
  shim_.RestartService();
  shim_.establish_result = SCARD_E_NO_SERVICE;
  EXPECT_EQ(TokenSlots(), (std::vector<CK_SLOT_ID>{}));
  EXPECT_EQ(TokenSlots(), (std::vector<CK_SLOT_ID>{}));
  CK_SESSION_INFO info;
  EXPECT_EQ(C_GetSessionInfo(before, &info), CKR_DEVICE_REMOVED);

  shim_.establish_result = SCARD_S_SUCCESS;
  shim_.readers.clear();
  EXPECT_EQ(AllSlots(), (std::vector<CK_SLOT_ID>{}));
  shim_.readers = readers;
  shim_.RemoveCard(0);
  shim_.RemoveCard(1);
  EXPECT_EQ(AllSlots(), (std::vector<CK_SLOT_ID>{256, 512}));
  EXPECT_EQ(TokenSlots(), (std::vector<CK_SLOT_ID>{}));
  shim_.readers = readers;
  EXPECT_EQ(TokenSlots(), (std::vector<CK_SLOT_ID>{257, 513}));
  CK_TOKEN_INFO token_info;
  EXPECT_EQ(C_GetTokenInfo(513, &token_info), CKR_OK);
  EXPECT_EQ(C_CloseSession(SignInNewSession(257, 0xA1)), CKR_OK);
}

// One card stops answering inside a slot listing, the first after
// C_Initialize or a later one: another thread's length query, buffer listing
// and C_GetTokenInfo of the other card answer while it is stopped, with the
// other card's token listed. Once the card answers again the stopped listing
// ends with both tokens, under their usual ids.
TEST_F(CardEvents, StoppedCardHoldsUpNoOtherThreadsListing) {
  struct Case {
    bool first_listing;
    size_t stopped;  // the card that stops; the other one is asked
  };
  for (const Case c : {Case{true, 0}, Case{true, 1}, Case{false, 0}, Case{false, 1}}) {
    SCOPED_TRACE(::testing::Message() << (c.first_listing ? "first" : "later")
                                      << " listing, card " << c.stopped << " stopped");
    if (c.first_listing) {
      ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
      ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    }
    const CK_SLOT_ID other = c.stopped == 0 ? 513 : 257;
    test::Card& stopped = cards_[c.stopped];
    {
      std::lock_guard<std::mutex> l(stopped.lock);
      stopped.hold = stopped.hold_any = true;
      stopped.held = false;
    }
    CK_ULONG stopped_count = 0;
    std::thread listing([&] { EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, &stopped_count), CKR_OK); });
    {
      std::unique_lock<std::mutex> l(stopped.lock);
      stopped.changed.wait(l, [&] { return stopped.held; });
    }
    struct Answers {
      CK_RV length_rv, token_info_rv;
      CK_ULONG count;
      std::vector<CK_SLOT_ID> listed;
    };
    std::packaged_task<Answers()> asks([other] {
      Answers a{};
      a.length_rv = C_GetSlotList(CK_TRUE, nullptr, &a.count);
      a.listed = TokenSlots();
      CK_TOKEN_INFO info;
      a.token_info_rv = C_GetTokenInfo(other, &info);
      return a;
    });
    std::future<Answers> answered = asks.get_future();
    std::thread asker(std::move(asks));
    // Before the card goes on (a call that waits for it waits for ever).
    const bool in_time = answered.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    {
      std::lock_guard<std::mutex> l(stopped.lock);
      stopped.hold = stopped.hold_any = false;
    }
    stopped.changed.notify_all();
    asker.join();
    listing.join();
    EXPECT_TRUE(in_time);
    const Answers a = answered.get();
    EXPECT_EQ(a.length_rv, CKR_OK);
    EXPECT_EQ(a.token_info_rv, CKR_OK);
    EXPECT_NE(std::find(a.listed.begin(), a.listed.end(), other), a.listed.end());
    EXPECT_GE(a.count, 1u);
    EXPECT_EQ(stopped_count, 2u);
    EXPECT_EQ(TokenSlots(), (std::vector<CK_SLOT_ID>{257, 513}));
  }
}

// The card-event check ends a token only on an answer that says its card (or
// the service) is gone: a communication error of the moment leaves the
// session and the token slot as they are.
TEST_F(CardEvents, PassingStatusFailureEndsNoToken) {
  const CK_SESSION_HANDLE h = Open(257);
  LogIn(h);
  for (const LONG answer : {LONG{SCARD_F_COMM_ERROR}, LONG{SCARD_W_UNPOWERED_CARD}}) {
    shim_.status_answer = answer;
    EXPECT_EQ(TokenSlots(), (std::vector<CK_SLOT_ID>{257, 513}));
    CK_SESSION_INFO info;
    EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
  }
  // The answer of a card taken out (and, here, put back at once) does.
  shim_.status_answer = SCARD_W_REMOVED_CARD;
  (void)TokenSlots();
  shim_.status_answer.reset();
  CK_SESSION_INFO info;
  EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_DEVICE_REMOVED);
}

}  // namespace
}  // namespace lumvarin
