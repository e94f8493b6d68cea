// Digests, signatures and verifications of several sessions through the
// Cryptoki functions, on the real card device over the simulated PC/SC
// service: each session's operation is its own, a signature goes to the card
// of its key's slot, operations run outside the module lock, and a removed
// card ends its sessions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "card/card_brevanta.h"
#include "tests/cryptoki/card_stack.h"
#include "tests/support/vectors.h"
#include "tests/support/watchdog.h"

namespace lumvarin {
namespace {

using test::Apdu;
using test::kFalse;
using test::kRw;
using test::kTrue;
using test::Raw;
using test::ToHex;

class Operations : public test::CardStack {};

TEST_F(Operations, InterleavedSessionsGetTheirOwnResults) {
  const CK_SESSION_HANDLE a = Open(257), b = Open(257), c = Open(513);
  LogIn(a);
  LogIn(c);
  const CK_OBJECT_HANDLE key_a = AddKey(a, true), key_c = AddKey(c, true);
  const CK_OBJECT_HANDLE public_a = AddKey(a, false, known_[0].ec_point);
  const CK_OBJECT_HANDLE public_b = AddKey(b, false, known_[1].ec_point);

  CK_MECHANISM sha{CKM_SHA256, nullptr, 0}, gost{CKM_LUMVARIN_GOST34311, nullptr, 0};
  CK_MECHANISM raw = Raw();
  ASSERT_EQ(C_DigestInit(a, &sha), CKR_OK);
  ASSERT_EQ(C_SignInit(a, &raw, key_a), CKR_OK);
  ASSERT_EQ(C_VerifyInit(a, &raw, public_a), CKR_OK);
  ASSERT_EQ(C_DigestInit(b, &gost), CKR_OK);
  ASSERT_EQ(C_VerifyInit(b, &raw, public_b), CKR_OK);
  ASSERT_EQ(C_SignInit(c, &raw, key_c), CKR_OK);

  CK_BYTE abc[] = {'a', 'b', 'c'};
  ASSERT_EQ(C_DigestUpdate(a, abc, 1), CKR_OK);
  ASSERT_EQ(C_DigestUpdate(b, abc, 3), CKR_OK);
  ASSERT_EQ(C_VerifyUpdate(b, known_[1].hash.data(), 16), CKR_OK);
  ASSERT_EQ(C_VerifyUpdate(a, known_[0].hash.data(), 32), CKR_OK);
  ASSERT_EQ(C_DigestUpdate(a, abc + 1, 2), CKR_OK);
  ASSERT_EQ(C_VerifyUpdate(b, known_[1].hash.data() + 16, 16), CKR_OK);

  // The signature of c's key goes to c's card, a's to a's, in any order.
  CK_BYTE hash[32] = {7};
  CK_BYTE signature[64];
  CK_ULONG length = sizeof signature;
  ASSERT_EQ(C_Sign(c, hash, 32, signature, &length), CKR_OK);
  EXPECT_EQ(signature[0], 0xB2);
  length = sizeof signature;
  ASSERT_EQ(C_Sign(a, hash, 32, signature, &length), CKR_OK);
  EXPECT_EQ(signature[0], 0xA1);

  EXPECT_EQ(C_VerifyFinal(b, known_[1].signature.data(), 64), CKR_OK);
  EXPECT_EQ(C_VerifyFinal(a, known_[0].signature.data(), 64), CKR_OK);
  CK_BYTE digest[32];
  length = sizeof digest;
  ASSERT_EQ(C_DigestFinal(a, digest, &length), CKR_OK);
  EXPECT_EQ(ToHex(digest, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  length = sizeof digest;
  ASSERT_EQ(C_DigestFinal(b, digest, &length), CKR_OK);
  CK_BYTE alone[32];
  ASSERT_EQ(C_DigestInit(c, &gost), CKR_OK);
  length = sizeof alone;
  ASSERT_EQ(C_Digest(c, abc, 3, alone, &length), CKR_OK);
  EXPECT_EQ(ToHex(digest, 32), ToHex(alone, 32));
}

// The length a NULL-buffer call reports is what the call then writes, and a
// buffer of exactly that length is enough.
TEST_F(Operations, SignatureLengthQueryMatchesTheSignature) {
  const CK_SESSION_HANDLE a = Open(257);
  LogIn(a);
  const CK_OBJECT_HANDLE key = AddKey(a, true);
  CK_MECHANISM raw = Raw();
  CK_BYTE hash[32] = {};
  ASSERT_EQ(C_SignInit(a, &raw, key), CKR_OK);
  CK_ULONG length = 0;
  ASSERT_EQ(C_Sign(a, hash, 32, nullptr, &length), CKR_OK);
  ASSERT_EQ(length, 64u);
  std::vector<CK_BYTE> signature(length + 1, 0xEE);
  ASSERT_EQ(C_Sign(a, hash, 32, signature.data(), &length), CKR_OK);
  EXPECT_EQ(length, 64u);
  EXPECT_EQ(signature[64], 0xEE);

  ASSERT_EQ(C_SignInit(a, &raw, key), CKR_OK);
  ASSERT_EQ(C_SignUpdate(a, hash, 32), CKR_OK);
  length = 0;
  ASSERT_EQ(C_SignFinal(a, nullptr, &length), CKR_OK);
  ASSERT_EQ(length, 64u);
  ASSERT_EQ(C_SignFinal(a, signature.data(), &length), CKR_OK);
  EXPECT_EQ(length, 64u);
}

TEST_F(Operations, RawHashLongerThanTheMechanismTakesEndsTheSignature) {
  const CK_SESSION_HANDLE a = Open(257);
  LogIn(a);
  const CK_OBJECT_HANDLE key = AddKey(a, true);
  CK_MECHANISM raw = Raw();
  CK_BYTE hash[33] = {};
  CK_BYTE signature[64];
  CK_ULONG length = sizeof signature;
  ASSERT_EQ(C_SignInit(a, &raw, key), CKR_OK);
  EXPECT_EQ(C_Sign(a, hash, 33, signature, &length), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(C_SignUpdate(a, hash, 32), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(C_SignInit(a, &raw, key), CKR_OK);
}

// A card that stops answering holds up the calls on its own card only:
// digests of another session, slot and token information, the slot list,
// and another card's login and signature go on (the simulated service, like
// pcsc-lite, holds a context for the whole of each call made through it).
TEST_F(Operations, AHungCardHoldsUpNoOtherSession) {
  const CK_SESSION_HANDLE a = Open(257), b = Open(257), c = Open(513);
  LogIn(a);
  LogIn(c);
  const CK_OBJECT_HANDLE key_a = AddKey(a, true), key_c = AddKey(c, true);
  CK_MECHANISM raw = Raw();
  ASSERT_EQ(C_SignInit(a, &raw, key_a), CKR_OK);
  CK_TOKEN_INFO token;
  const CK_RV token_answer = C_GetTokenInfo(513, &token);

  cards_[0].hold = true;
  std::atomic<CK_RV> held_result{CKR_GENERAL_ERROR};
  std::thread signer([&] {
    CK_BYTE hash[32] = {};
    CK_BYTE signature[64];
    CK_ULONG length = sizeof signature;
    held_result = C_Sign(a, hash, 32, signature, &length);
  });
  {
    std::unique_lock<std::mutex> l(cards_[0].lock);
    ASSERT_TRUE(cards_[0].changed.wait_for(l, std::chrono::seconds(10),
                                           [&] { return cards_[0].held; }));
  }
  // The signer is inside its card command now.
  test::RunWithWatchdog("calls beside a hung card", std::chrono::seconds(20), [&] {
    CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
    CK_BYTE abc[] = {'a', 'b', 'c'}, digest[32];
    CK_ULONG length = sizeof digest;
    EXPECT_EQ(C_DigestInit(b, &sha), CKR_OK);
    EXPECT_EQ(C_Digest(b, abc, 3, digest, &length), CKR_OK);
    CK_SLOT_INFO info;
    EXPECT_EQ(C_GetSlotInfo(257, &info), CKR_OK);
    EXPECT_EQ(C_GetTokenInfo(513, &token), token_answer);
    CK_SLOT_ID list[2];
    CK_ULONG count = 2;
    EXPECT_EQ(C_GetSlotList(CK_TRUE, list, &count), CKR_OK);
    EXPECT_EQ(count, 2u);
    // A refresh lists the other card again and leaves the busy one as it
    // was, with its objects.
    count = 0;
    EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 2u);
    {
      RegistryLock registry(ModuleLock());
      EXPECT_TRUE(State().registry.HasHandle(key_a));
      EXPECT_FALSE(State().registry.HasHandle(key_c));
    }
    EXPECT_EQ(C_Logout(c), CKR_OK);
    LogIn(c);
    EXPECT_EQ(C_SignInit(c, &raw, key_c), CKR_OK);
    CK_BYTE hash[32] = {}, signature[64];
    length = sizeof signature;
    EXPECT_EQ(C_Sign(c, hash, 32, signature, &length), CKR_OK);
    EXPECT_EQ(signature[0], 0xB2);
  });
  EXPECT_EQ(held_result.load(), CKR_GENERAL_ERROR);  // still held

  {
    std::lock_guard<std::mutex> l(cards_[0].lock);
    cards_[0].hold = false;
  }
  cards_[0].changed.notify_all();
  signer.join();
  EXPECT_EQ(held_result.load(), CKR_OK);
}

// The same holds for a card that stops answering in a login or in the
// listing of a refresh: the other card's token information, logins (with
// their listing), signatures and the slot list go on. A slot listing that
// meets the stopped refresh waits for it only briefly and reports the slots
// as they stand.
TEST_F(Operations, ACardStoppedInALoginOrAListingHoldsUpNoOtherCard) {
  struct Case {
    const char* name;
    std::function<CK_RV(CK_SESSION_HANDLE a)> held_call;
  };
  const Case cases[] = {
      {"login",
       [](CK_SESSION_HANDLE a) {
         CK_UTF8CHAR pin[] = "12345678";
         return C_Login(a, CKU_USER, pin, 8);
       }},
      {"refresh",
       [](CK_SESSION_HANDLE) {
         CK_ULONG count = 0;
         return C_GetSlotList(CK_TRUE, nullptr, &count);
       }},
  };
  for (const Case& held_case : cases) {
    SCOPED_TRACE(held_case.name);
    const CK_SESSION_HANDLE a = Open(257), c = Open(513);
    LogIn(c);
    const CK_OBJECT_HANDLE key_c = AddKey(c, true);
    CK_TOKEN_INFO token;
    const CK_RV token_answer = C_GetTokenInfo(513, &token);
    {
      std::lock_guard<std::mutex> l(cards_[0].lock);
      cards_[0].hold = cards_[0].hold_any = true;
      cards_[0].held = false;
    }
    std::atomic<CK_RV> held_result{CKR_GENERAL_ERROR};
    std::thread holder([&] { held_result = held_case.held_call(a); });
    {
      std::unique_lock<std::mutex> l(cards_[0].lock);
      ASSERT_TRUE(cards_[0].changed.wait_for(l, std::chrono::seconds(10),
                                             [&] { return cards_[0].held; }));
    }
    test::RunWithWatchdog(held_case.name, std::chrono::seconds(20), [&] {
      EXPECT_EQ(C_GetTokenInfo(513, &token), token_answer);
      CK_ULONG count = 0;
      EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
      EXPECT_EQ(count, 2u);
      EXPECT_EQ(C_Logout(c), CKR_OK);
      LogIn(c);
      CK_MECHANISM raw = Raw();
      EXPECT_EQ(C_SignInit(c, &raw, key_c), CKR_OK);
      CK_BYTE hash[32] = {}, signature[64];
      CK_ULONG length = sizeof signature;
      EXPECT_EQ(C_Sign(c, hash, 32, signature, &length), CKR_OK);
      EXPECT_EQ(signature[0], 0xB2);
    });
    EXPECT_EQ(held_result.load(), CKR_GENERAL_ERROR);  // still held
    {
      std::lock_guard<std::mutex> l(cards_[0].lock);
      cards_[0].hold = cards_[0].hold_any = false;
    }
    cards_[0].changed.notify_all();
    holder.join();
    EXPECT_EQ(held_result.load(), CKR_OK);
    EXPECT_EQ(C_CloseAllSessions(257), CKR_OK);
    EXPECT_EQ(C_CloseAllSessions(513), CKR_OK);
  }
}

// The card of a slot is taken out in the middle: the next card command
// answers CKR_DEVICE_REMOVED and ends the session; the slot's other
// sessions answer CKR_DEVICE_REMOVED at their next call and end too. After
// the card is back and the slots are listed again, a new session signs.
TEST_F(Operations, RemovedCardEndsTheSessionsOfItsSlot) {
  const CK_SESSION_HANDLE a = Open(257), b = Open(257), c = Open(513);
  LogIn(a);
  const CK_OBJECT_HANDLE key = AddKey(a, true);
  CK_MECHANISM raw = Raw();
  ASSERT_EQ(C_SignInit(a, &raw, key), CKR_OK);
  auto card = shim_.readers[0].card;
  shim_.RemoveCard(0);

  CK_BYTE hash[32] = {}, signature[64];
  CK_ULONG length = sizeof signature;
  EXPECT_EQ(C_Sign(a, hash, 32, signature, &length), CKR_DEVICE_REMOVED);
  EXPECT_EQ(C_SignInit(a, &raw, key), CKR_SESSION_HANDLE_INVALID);
  CK_SESSION_INFO info;
  EXPECT_EQ(C_GetSessionInfo(b, &info), CKR_DEVICE_REMOVED);
  EXPECT_EQ(C_GetSessionInfo(b, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(C_GetSessionInfo(c, &info), CKR_OK);
  // A removed slot takes no new session until the slots are listed again.
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(C_OpenSession(257, kRw, nullptr, nullptr, &h), CKR_TOKEN_NOT_PRESENT);
  // A session of the removed card that made no call since still closes.
  const CK_SESSION_HANDLE late = Open(513);
  ASSERT_NE(late, 0u);
  Record(late)->slot = State().slots.at(257);
  EXPECT_EQ(C_CloseSession(late), CKR_OK);
  EXPECT_EQ(C_CloseSession(late), CKR_SESSION_HANDLE_INVALID);

  shim_.readers[0].card = card;
  CK_ULONG count = 0;
  ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
  ASSERT_EQ(count, 2u);
  const CK_SESSION_HANDLE d = Open(257);
  LogIn(d);
  const CK_OBJECT_HANDLE again = AddKey(d, true);
  ASSERT_EQ(C_SignInit(d, &raw, again), CKR_OK);
  length = sizeof signature;
  EXPECT_EQ(C_Sign(d, hash, 32, signature, &length), CKR_OK);
  EXPECT_EQ(signature[0], 0xA1);
}

// Eight threads, each with its own session on one of two slots, verify
// known signatures side by side; every verdict is the one a lone session
// gets.
TEST_F(Operations, ThreadsVerifyInTheirOwnSessions) {
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  ASSERT_EQ(C_Initialize(&args), CKR_OK);  // counted: a second initialisation
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  constexpr int kThreads = 8, kRounds = 20;
  std::vector<CK_SESSION_HANDLE> sessions;
  std::vector<CK_OBJECT_HANDLE> keys;
  for (int i = 0; i < kThreads; ++i) {
    sessions.push_back(Open(i % 2 ? 513 : 257));
    keys.push_back(AddKey(sessions.back(), false, known_[i % known_.size()].ec_point));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const auto& k = known_[i % known_.size()];
      CK_MECHANISM raw = Raw();
      for (int round = 0; round < kRounds; ++round) {
        std::vector<uint8_t> signature = k.signature;
        const bool valid = round % 3 != 0;
        if (!valid) signature[round % 64] ^= 0x10;
        std::vector<uint8_t> hash = k.hash;
        if (C_VerifyInit(sessions[i], &raw, keys[i]) != CKR_OK) ++wrong;
        const CK_RV rv = C_Verify(sessions[i], hash.data(), 32, signature.data(), 64);
        if (rv != (valid ? CKR_OK : CKR_SIGNATURE_INVALID)) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A verification's computation runs without the module lock: two sessions
// are inside their verification at the same time.
TEST_F(Operations, VerificationsRunAtTheSameTime) {
  struct Rendezvous : VerifyOperation {
    std::mutex* lock;
    std::condition_variable* changed;
    int* inside;
    CK_ULONG SignatureLength() const override { return 64; }
    CK_RV Update(std::span<const uint8_t>) override { return CKR_OK; }
    CK_RV Final(std::span<const uint8_t>) override {
      std::unique_lock<std::mutex> l(*lock);
      ++*inside;
      changed->notify_all();
      return changed->wait_for(l, std::chrono::seconds(10), [&] { return *inside == 2; })
                 ? CKR_OK
                 : CKR_FUNCTION_FAILED;
    }
  };
  std::mutex lock;
  std::condition_variable changed;
  int inside = 0;
  const CK_SESSION_HANDLE a = Open(257), b = Open(513);
  for (CK_SESSION_HANDLE h : {a, b}) {
    auto operation = std::make_unique<Rendezvous>();
    operation->lock = &lock;
    operation->changed = &changed;
    operation->inside = &inside;
    Record(h)->verify = std::move(operation);
  }
  CK_BYTE signature[64] = {};
  std::atomic<CK_RV> first{CKR_GENERAL_ERROR};
  std::thread other([&] { first = C_VerifyFinal(a, signature, 64); });
  EXPECT_EQ(C_VerifyFinal(b, signature, 64), CKR_OK);
  other.join();
  EXPECT_EQ(first.load(), CKR_OK);
}

}  // namespace
}  // namespace lumvarin
