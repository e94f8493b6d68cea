/*
 * Four threads each run whole session rounds on a slot of their own, from open and login through a
 * search to logout and close, while a fifth keeps refreshing the slot list and one token's
 * information. They share the module and an atomic failure count. Once all are joined, the main
 * thread checks that count and looks into the module state for leftovers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/cryptoki/module_fixture.h"
#include "tests/support/sample_objects.h"

namespace lumvarin::test {
namespace {

// Applications that call the module from several threads at once get every
// call serialised: sessions, logins, searches and slot refreshes running
// side by side leave consistent registries behind.
TEST_F(ModuleTest, CallsFromManyThreadsAreSerialised) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  FakeDevice& card = Fake(State().devices[0]);
  card.readers = {true, true, true, true};
  card.keep_slots = true;
  card.public_objects = [](CK_SLOT_ID slot) {
    return TokenObjectList{SampleCertificate(slot), SampleKey(slot, false)};
  };
  card.private_objects = [](CK_SLOT_ID slot) { return TokenObjectList{SampleKey(slot, true)}; };
  CK_ULONG count = 0;
  ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
  ASSERT_EQ(count, 4u);

  constexpr int kRounds = 300;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (CK_SLOT_ID slot : {257, 513, 769, 1025}) {
    // The slot is copied because the loop variable moves on while the thread runs; failures is
    // shared by reference and outlives the threads through the joins.
    threads.emplace_back([slot, &failures] {
      CK_UTF8CHAR pin[] = "12345678";
      for (int i = 0; i < kRounds; ++i) {
        CK_SESSION_HANDLE h = 0;
        if (C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) != CKR_OK ||
            C_Login(h, CKU_USER, pin, 8) != CKR_OK || C_FindObjectsInit(h, nullptr, 0) != CKR_OK) {
          ++failures;
          continue;
        }
        CK_OBJECT_HANDLE found[8];
        CK_ULONG n = 0;
        // Certificate and public key, plus the private key once logged in: 2 + 1 = 3, whatever the
        // refreshing thread does meanwhile.
        if (C_FindObjects(h, found, 8, &n) != CKR_OK || n != 3) ++failures;
        for (CK_ULONG k = 0; k < n; ++k) {
          CK_ATTRIBUTE label = {CKA_LABEL, nullptr, 0};
          if (C_GetAttributeValue(h, found[k], &label, 1) != CKR_OK) ++failures;
        }
        if (C_FindObjectsFinal(h) != CKR_OK || C_Logout(h) != CKR_OK || C_CloseSession(h) != CKR_OK) {
          ++failures;
        }
      }
    });
  }
  threads.emplace_back([] {
    for (int i = 0; i < kRounds; ++i) {
      CK_ULONG n = 0;
      (void)C_GetSlotList(CK_FALSE, nullptr, &n);
      CK_TOKEN_INFO info;
      (void)C_GetTokenInfo(513, &info);
    }
  });
  // State() is read without a lock below, so no thread may still run.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(State().sessions.empty());
  // Only the public objects of the last refresh are left, each handle once.
  EXPECT_EQ(State().registry.objects().size(), 8u);
  // Four slots with two public objects each make 8.
  EXPECT_EQ(State().registry.HandleCount(), 8u);
}

}  // namespace
}  // namespace lumvarin::test
