#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include "tests/cryptoki/module_fixture.h"
#include "tests/support/sample_objects.h"

namespace lumvarin::test {
namespace {

constexpr CK_FLAGS kRw = CKF_SERIAL_SESSION | CKF_RW_SESSION;
constexpr CK_FLAGS kRo = CKF_SERIAL_SESSION;

// Slots 256 (no card), 513 and 769 (cards); each card slot lists a
// certificate and a public key, and its private key at login.
class Sessions : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    card().readers = {false, true, true};
    card().public_objects = [](CK_SLOT_ID slot) {
      if ((slot & 0xFF) == 0) return TokenObjectList{};
      return TokenObjectList{SampleCertificate(slot), SampleKey(slot, false)};
    };
    card().private_objects = [](CK_SLOT_ID slot) {
      return TokenObjectList{SampleKey(slot, true, "private")};
    };
    CK_ULONG count = 0;
    ASSERT_EQ(C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    ASSERT_EQ(count, 3u);
  }
  FakeDevice& card() { return Fake(State().devices[0]); }

  CK_SESSION_HANDLE Open(CK_FLAGS flags, CK_SLOT_ID slot = 513) {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(C_OpenSession(slot, flags, nullptr, nullptr, &h), CKR_OK);
    return h;
  }
  CK_STATE StateOf(CK_SESSION_HANDLE h) {
    CK_SESSION_INFO info{};
    EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
    return info.state;
  }
  CK_RV Login(CK_SESSION_HANDLE h, const std::string& pin = "12345678",
              CK_USER_TYPE user = CKU_USER) {
    return C_Login(h, user, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                   pin.size());
  }
  // The private keys a search of the session finds (at most 4).
  CK_ULONG PrivateKeysFound(CK_SESSION_HANDLE h) {
    CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE want{CKA_CLASS, &key_class, sizeof key_class};
    CK_OBJECT_HANDLE found[4];
    CK_ULONG n = 0;
    EXPECT_EQ(C_FindObjectsInit(h, &want, 1), CKR_OK);
    EXPECT_EQ(C_FindObjects(h, found, 4, &n), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(h), CKR_OK);
    return n;
  }
  size_t PrivateObjectsInRegistry() {
    size_t n = 0;
    for (const auto& o : State().registry.objects()) n += o->ObjectClass() == CKO_PRIVATE_KEY;
    return n;
  }
};

TEST_F(Sessions, FourPerSlot) {
  std::vector<CK_SESSION_HANDLE> open;
  for (int i = 0; i < 4; ++i) open.push_back(Open(i % 2 ? kRw : kRo));
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(C_OpenSession(513, kRo, nullptr, nullptr, &h), CKR_SESSION_COUNT);
  EXPECT_EQ(h, 0u);
  EXPECT_NE(Open(kRo, 769), 0u);  // another slot counts on its own
  ASSERT_EQ(C_CloseSession(open[0]), CKR_OK);
  EXPECT_NE(Open(kRw), 0u);
}

TEST_F(Sessions, OpenFailures) {
  CK_SESSION_HANDLE h = 5;
  EXPECT_EQ(C_OpenSession(256, kRw, nullptr, nullptr, &h), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(C_OpenSession(514, kRw, nullptr, nullptr, &h), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(C_OpenSession(513, 0, nullptr, nullptr, &h), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  EXPECT_EQ(C_OpenSession(513, kRw, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_TRUE(State().sessions.empty());
}

TEST_F(Sessions, SessionInfo) {
  int application = 0;
  CK_SESSION_HANDLE h = 0;
  ASSERT_EQ(C_OpenSession(769, kRw, &application, nullptr, &h), CKR_OK);
  CK_SESSION_INFO info{};
  ASSERT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
  EXPECT_EQ(info.slotID, 769u);
  EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(info.flags, kRw);
  EXPECT_EQ(info.ulDeviceError, 0u);
  EXPECT_EQ(C_GetSessionInfo(h, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_GetSessionInfo(0, &info), CKR_SESSION_HANDLE_INVALID);
  ASSERT_EQ(C_CloseSession(h), CKR_OK);
  EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(C_CloseSession(h), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(C_CloseSession(0), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(Sessions, LoginStateTable) {
  const CK_SESSION_HANDLE rw = Open(kRw);
  ASSERT_EQ(Login(rw), CKR_OK);
  EXPECT_EQ(StateOf(rw), CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(Login(rw), CKR_USER_ALREADY_LOGGED_IN);
  ASSERT_EQ(C_Logout(rw), CKR_OK);
  EXPECT_EQ(StateOf(rw), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(C_Logout(rw), CKR_USER_NOT_LOGGED_IN);

  const CK_SESSION_HANDLE ro = Open(kRo);
  ASSERT_EQ(Login(ro), CKR_OK);
  EXPECT_EQ(StateOf(ro), CKS_RO_USER_FUNCTIONS);
  EXPECT_EQ(StateOf(rw), CKS_RW_USER_FUNCTIONS);  // the login is the token's
  EXPECT_EQ(Login(rw), CKR_USER_ALREADY_LOGGED_IN);
  ASSERT_EQ(C_Logout(ro), CKR_OK);
  EXPECT_EQ(StateOf(ro), CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(StateOf(rw), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(C_Logout(rw), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(card().pins, (std::vector<Bytes>{Text("12345678"), Text("12345678")}));
}

// A login made on one session logs the application in to the token: every
// session of the slot, open already or opened later, is in the user state
// and finds the private objects, until a logout on any of them or the close
// of the last one. Sessions of another slot stay as they were.
TEST_F(Sessions, LoginIsSharedByEverySessionOfTheToken) {
  CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE want{CKA_CLASS, &key_class, sizeof key_class};
  auto private_keys = [&](CK_SESSION_HANDLE h) {
    std::vector<CK_OBJECT_HANDLE> keys;
    EXPECT_EQ(C_FindObjectsInit(h, &want, 1), CKR_OK);
    CK_OBJECT_HANDLE found[4];
    CK_ULONG n = 0;
    EXPECT_EQ(C_FindObjects(h, found, 4, &n), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(h), CKR_OK);
    keys.assign(found, found + n);
    return keys;
  };
  CK_ATTRIBUTE label{CKA_LABEL, nullptr, 0};

  const struct {
    CK_FLAGS first, later;
    CK_STATE first_user, later_user;
  } cases[] = {
      {kRw, kRo, CKS_RW_USER_FUNCTIONS, CKS_RO_USER_FUNCTIONS},
      {kRo, kRw, CKS_RO_USER_FUNCTIONS, CKS_RW_USER_FUNCTIONS},
      {kRo, kRo, CKS_RO_USER_FUNCTIONS, CKS_RO_USER_FUNCTIONS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.later);
    card().pins.clear();
    const CK_SESSION_HANDLE a = Open(c.first);
    const CK_SESSION_HANDLE elsewhere = Open(kRw, 769);
    ASSERT_EQ(Login(a), CKR_OK);
    const CK_SESSION_HANDLE b = Open(c.later);
    EXPECT_EQ(StateOf(b), c.later_user);
    EXPECT_EQ(StateOf(elsewhere), CKS_RW_PUBLIC_SESSION);
    EXPECT_TRUE(private_keys(elsewhere).empty());
    const std::vector<CK_OBJECT_HANDLE> keys = private_keys(b);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(C_GetAttributeValue(b, keys[0], &label, 1), CKR_OK);
    // The handle names the key in the first session too, never on another
    // token.
    EXPECT_EQ(C_GetAttributeValue(a, keys[0], &label, 1), CKR_OK);
    EXPECT_EQ(C_GetAttributeValue(elsewhere, keys[0], &label, 1), CKR_OBJECT_HANDLE_INVALID);
    // Already logged in: no second PIN reaches the card.
    EXPECT_EQ(Login(b), CKR_USER_ALREADY_LOGGED_IN);
    EXPECT_EQ(card().pins.size(), 1u);

    // A logout on the later session logs the first one out too.
    ASSERT_EQ(C_Logout(b), CKR_OK);
    EXPECT_EQ(StateOf(a), c.first_user == CKS_RW_USER_FUNCTIONS ? CKS_RW_PUBLIC_SESSION
                                                                  : CKS_RO_PUBLIC_SESSION);
    EXPECT_EQ(C_Logout(a), CKR_USER_NOT_LOGGED_IN);
    EXPECT_TRUE(private_keys(a).empty());
    EXPECT_EQ(C_GetAttributeValue(b, keys[0], &label, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(PrivateObjectsInRegistry(), 0u);

    // Logged in again from the later session: the first one follows, and
    // the token stays logged in until its last session closes.
    ASSERT_EQ(Login(b), CKR_OK);
    EXPECT_EQ(StateOf(a), c.first_user);
    const std::vector<CK_OBJECT_HANDLE> again = private_keys(b);
    ASSERT_EQ(again.size(), 1u);
    ASSERT_EQ(C_CloseSession(b), CKR_OK);
    EXPECT_EQ(StateOf(a), c.first_user);
    // Found through a session that is closed since, used through another.
    EXPECT_EQ(C_GetAttributeValue(a, again[0], &label, 1), CKR_OK);
    EXPECT_EQ(private_keys(a).size(), 1u);
    ASSERT_EQ(C_CloseSession(a), CKR_OK);
    EXPECT_EQ(PrivateObjectsInRegistry(), 0u);

    // A session opened after the last one closed starts public.
    const CK_SESSION_HANDLE fresh = Open(c.later);
    EXPECT_EQ(StateOf(fresh), c.later == kRw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION);
    EXPECT_TRUE(private_keys(fresh).empty());
    ASSERT_EQ(C_CloseAllSessions(513), CKR_OK);
    ASSERT_EQ(C_CloseSession(elsewhere), CKR_OK);
  }
}

// The card has a user PIN only: no one logs in as security officer.
TEST_F(Sessions, OnlyTheUserLogsIn) {
  const CK_SESSION_HANDLE rw = Open(kRw);
  Open(kRo);
  EXPECT_EQ(Login(rw, "12345678", CKU_SO), CKR_USER_TYPE_INVALID);
  EXPECT_EQ(Login(rw, "12345678", CKU_CONTEXT_SPECIFIC), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(Login(rw, "12345678", 7), CKR_USER_TYPE_INVALID);
  EXPECT_EQ(StateOf(rw), CKS_RW_PUBLIC_SESSION);
  EXPECT_TRUE(card().pins.empty());
}

TEST_F(Sessions, RefusedLoginChangesNothing) {
  const CK_SESSION_HANDLE rw = Open(kRw);
  card().login_answer = CKR_PIN_INCORRECT;
  EXPECT_EQ(Login(rw, "wrong pin"), CKR_PIN_INCORRECT);
  EXPECT_EQ(StateOf(rw), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(PrivateObjectsInRegistry(), 0u);
  EXPECT_EQ(C_Login(rw, CKU_USER, nullptr, 8), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(card().pins.size(), 1u);
  EXPECT_EQ(Login(0), CKR_SESSION_HANDLE_INVALID);
}

size_t Count(const std::vector<std::string>& log, const std::string& entry) {
  return static_cast<size_t>(std::count(log.begin(), log.end(), entry));
}

// The private objects are listed once per token login, read-only and
// read-write sessions alike, and belong to the login rather than to the
// session that came first: they stay while any session of the slot is
// open and leave with the logout.
TEST_F(Sessions, PrivateObjectsListedOncePerTokenLogin) {
  const CK_SESSION_HANDLE a = Open(kRw), b = Open(kRo), c = Open(kRw);
  ASSERT_EQ(Login(a), CKR_OK);
  // The device got the slot's certificate and public key.
  ASSERT_EQ(card().private_objects_given.size(), 2u);
  EXPECT_EQ(card().private_objects_given[0]->ObjectClass(), CKO_CERTIFICATE);
  EXPECT_EQ(card().private_objects_given[1]->ObjectClass(), CKO_PUBLIC_KEY);
  EXPECT_EQ(Login(b), CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_EQ(Login(c), CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_EQ(Count(log, "card1 private 513"), 1u);
  EXPECT_EQ(card().pins.size(), 1u);
  ASSERT_EQ(PrivateObjectsInRegistry(), 1u);

  // The first session goes; the others still find the private key.
  ASSERT_EQ(C_CloseSession(a), CKR_OK);
  ASSERT_EQ(PrivateObjectsInRegistry(), 1u);
  for (CK_SESSION_HANDLE h : {b, c}) EXPECT_EQ(PrivateKeysFound(h), 1u);

  ASSERT_EQ(C_Logout(b), CKR_OK);
  EXPECT_EQ(PrivateObjectsInRegistry(), 0u);
  EXPECT_EQ(StateOf(c), CKS_RW_PUBLIC_SESSION);
  // The next token login lists again.
  ASSERT_EQ(Login(c), CKR_OK);
  EXPECT_EQ(Count(log, "card1 private 513"), 2u);
  EXPECT_EQ(PrivateObjectsInRegistry(), 1u);
}

// Waits (at most 10 s) until the thread with this id sleeps in the kernel,
// which a login does only where it waits for a lock another thread holds.
// False when it never did.
bool WaitUntilAsleep(const std::atomic<pid_t>& tid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (const pid_t id = tid.load(); id != 0) {
      std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      // The state follows the parenthesised command name.
      const size_t close = text.rfind(')');
      if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S') {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Two sessions of the token log in at once: the second call passes its
// state check while the first one is still at the card. The second PIN is
// judged by the card as well (a login the card accepts answers CKR_OK, one it
// refuses answers as the card does), and no session sees the token logged in
// before the token's private objects are filed.
TEST_F(Sessions, ConcurrentLoginsAreEachAnsweredByTheCard) {
  for (const CK_RV second_answer : {CKR_OK, CKR_PIN_INCORRECT}) {
    SCOPED_TRACE(second_answer);
    const CK_SESSION_HANDLE a = Open(kRw), b = Open(kRw);
    std::mutex m;
    std::condition_variable changed;
    bool listing = false, release = false;
    card().login_answer = CKR_OK;
    card().private_listing_hook = [&] {
      std::unique_lock<std::mutex> l(m);
      listing = true;
      changed.notify_all();
      changed.wait(l, [&] { return release; });
    };
    std::atomic<CK_RV> first{CKR_GENERAL_ERROR}, second{CKR_GENERAL_ERROR};
    std::thread first_login([&] { first = Login(a); });
    {
      std::unique_lock<std::mutex> l(m);
      ASSERT_TRUE(changed.wait_for(l, std::chrono::seconds(10), [&] { return listing; }));
    }
    // a's PIN was accepted and its listing runs: the token is not logged in
    // for anyone yet.
    EXPECT_EQ(StateOf(b), CKS_RW_PUBLIC_SESSION);
    card().login_answer = second_answer;
    std::atomic<pid_t> second_tid{0};
    std::thread second_login([&] {
      second_tid = static_cast<pid_t>(syscall(SYS_gettid));
      second = Login(b);
    });
    // b's call passes its state check, then waits for the card a's listing
    // holds.
    EXPECT_TRUE(WaitUntilAsleep(second_tid));
    {
      std::lock_guard<std::mutex> l(m);
      release = true;
    }
    changed.notify_all();
    first_login.join();
    second_login.join();
    card().private_listing_hook = nullptr;
    EXPECT_EQ(first.load(), CKR_OK);
    EXPECT_EQ(second.load(), second_answer);
    EXPECT_EQ(card().pins.size(), 2u);
    // Whoever sees the token logged in finds its private key.
    for (CK_SESSION_HANDLE h : {a, b}) {
      EXPECT_EQ(StateOf(h), CKS_RW_USER_FUNCTIONS);
      EXPECT_EQ(PrivateKeysFound(h), 1u);
    }
    ASSERT_EQ(C_CloseSession(a), CKR_OK);
    ASSERT_EQ(C_CloseSession(b), CKR_OK);
    card().pins.clear();
  }
}

TEST_F(Sessions, SetPinNeedsAReadWriteSession) {
  const CK_SESSION_HANDLE ro = Open(kRo), rw = Open(kRw);
  CK_UTF8CHAR old_pin[] = "12345678", new_pin[] = "87654321";
  EXPECT_EQ(C_SetPIN(ro, old_pin, 8, new_pin, 8), CKR_SESSION_READ_ONLY);
  EXPECT_TRUE(card().pins.empty());
  EXPECT_EQ(C_SetPIN(rw, old_pin, 8, new_pin, 8), CKR_OK);
  EXPECT_EQ(card().pins, (std::vector<Bytes>{Text("12345678"), Text("87654321")}));
  card().set_pin_answer = CKR_PIN_INCORRECT;
  EXPECT_EQ(C_SetPIN(rw, old_pin, 8, new_pin, 8), CKR_PIN_INCORRECT);
  EXPECT_EQ(C_SetPIN(rw, nullptr, 8, new_pin, 8), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_SetPIN(rw, old_pin, 8, nullptr, 8), CKR_ARGUMENTS_BAD);
}

TEST_F(Sessions, CloseAllSessionsOfOneSlot) {
  const CK_SESSION_HANDLE a = Open(kRw), b = Open(kRo), c = Open(kRw, 769);
  ASSERT_EQ(Login(a), CKR_OK);
  EXPECT_EQ(C_CloseAllSessions(514), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(C_CloseAllSessions(256), CKR_OK);
  ASSERT_EQ(C_CloseAllSessions(513), CKR_OK);
  CK_SESSION_INFO info;
  EXPECT_EQ(C_GetSessionInfo(a, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(C_GetSessionInfo(b, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(C_GetSessionInfo(c, &info), CKR_OK);
  EXPECT_EQ(PrivateObjectsInRegistry(), 0u);
}

// A refresh that no longer finds the session's card ends the session: its
// next call answers CKR_DEVICE_REMOVED, and the handle is gone after that.
TEST_F(Sessions, SessionOfAVanishedSlotIsRemovedThenClosed) {
  const CK_SESSION_HANDLE h = Open(kRw), other = Open(kRo);
  ASSERT_EQ(Login(h), CKR_OK);
  card().readers = {false};
  CK_ULONG count = 0;
  ASSERT_EQ(C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
  EXPECT_EQ(PrivateObjectsInRegistry(), 0u);
  CK_OBJECT_HANDLE found[4];
  CK_ULONG n = 0;
  EXPECT_EQ(C_FindObjectsInit(h, nullptr, 0), CKR_DEVICE_REMOVED);
  EXPECT_EQ(C_FindObjects(h, found, 4, &n), CKR_SESSION_HANDLE_INVALID);
  CK_UTF8CHAR pin[] = "12345678";
  EXPECT_EQ(C_SetPIN(other, pin, 8, pin, 8), CKR_DEVICE_REMOVED);
  EXPECT_EQ(C_Logout(other), CKR_SESSION_HANDLE_INVALID);
  EXPECT_TRUE(State().sessions.empty());
  EXPECT_EQ(C_OpenSession(513, kRw, nullptr, nullptr, &n), CKR_SLOT_ID_INVALID);
}

// The slot's PIN is forgotten as soon as no session of the slot is logged
// in: at the last logout, at the close of the last logged-in session, after
// a PIN change outside a login, and at finalisation.
TEST_F(Sessions, PinIsForgottenWhenTheLastLoginEnds) {
  SlotRecord* record = &State().slots.at(513)->record;
  const CK_SESSION_HANDLE a = Open(kRw), b = Open(kRo);
  ASSERT_EQ(Login(a), CKR_OK);
  // A logout on any session of the slot ends the token's login.
  ASSERT_EQ(C_Logout(b), CKR_OK);
  EXPECT_EQ(card().forgot, std::vector<SlotRecord*>{record});

  card().forgot.clear();
  ASSERT_EQ(Login(a), CKR_OK);
  ASSERT_EQ(C_CloseSession(b), CKR_OK);  // not the last session: a is still logged in
  EXPECT_TRUE(card().forgot.empty());
  ASSERT_EQ(C_CloseSession(a), CKR_OK);
  EXPECT_EQ(card().forgot, std::vector<SlotRecord*>{record});

  card().forgot.clear();
  const CK_SESSION_HANDLE c = Open(kRw);
  CK_UTF8CHAR pin[] = "12345678";
  ASSERT_EQ(C_SetPIN(c, pin, 8, pin, 8), CKR_OK);
  EXPECT_EQ(card().forgot, std::vector<SlotRecord*>{record});

  card().forgot.clear();
  ASSERT_EQ(Login(c), CKR_OK);
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  EXPECT_FALSE(card().forgot.empty());
  for (SlotRecord* forgotten : card().forgot) EXPECT_NE(forgotten, nullptr);
  EXPECT_NE(std::find(card().forgot.begin(), card().forgot.end(), record), card().forgot.end());
  EXPECT_TRUE(State().sessions.empty());
}

}  // namespace
}  // namespace lumvarin::test
