#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "tests/cryptoki/module_fixture.h"

namespace lumvarin::test {
namespace {

using Handles = ModuleTest;

TEST_F(Handles, ObjectHandlesAreNeverZeroAndNeverRepeated) {
  std::set<CK_OBJECT_HANDLE> seen;
  for (int i = 0; i < 4000; ++i) {
    auto object = AddObject(257, 0);
    EXPECT_GE(object->handle, 1u);
    EXPECT_LE(object->handle, kMaxHandle);
    EXPECT_TRUE(seen.insert(object->handle).second) << object->handle;
  }
}

// Every one of the 32767 handles can be used; one more is refused instead of
// searching for ever, and a freed handle is found again.
TEST_F(Handles, ExhaustionIsReportedAsHostMemory) {
  std::set<CK_OBJECT_HANDLE> seen;
  for (CK_ULONG i = 0; i < kMaxHandle; ++i) {
    auto object = std::make_shared<TokenObject>();
    ASSERT_EQ(FileObject(object, 0), static_cast<CK_RV>(CKR_OK)) << i;
    seen.insert(object->handle);
  }
  EXPECT_EQ(seen.size(), kMaxHandle);
  EXPECT_EQ(*seen.begin(), 1u);
  EXPECT_EQ(*seen.rbegin(), kMaxHandle);

  CK_OBJECT_HANDLE handle = 99;
  EXPECT_EQ(NewObjectHandle(&handle), static_cast<CK_RV>(CKR_HOST_MEMORY));
  EXPECT_EQ(FileObject(std::make_shared<TokenObject>(), 0), static_cast<CK_RV>(CKR_HOST_MEMORY));

  ASSERT_TRUE(State().registry.RemoveHandle(12345));
  ASSERT_EQ(NewObjectHandle(&handle), static_cast<CK_RV>(CKR_OK));
  EXPECT_EQ(handle, 12345u);
}

// A session still holding an object under a handle keeps that handle from
// new objects, even after the object left the registry.
TEST_F(Handles, HandlesHeldBySessionsAreNotReused) {
  auto session = AddSession(257);
  auto old = AddObject(257, 0);
  session->objects_seen[old->handle] = old;
  ASSERT_TRUE(State().registry.RemoveHandle(old->handle));
  for (CK_ULONG i = 0; i < kMaxHandle - 1; ++i) {
    auto object = std::make_shared<TokenObject>();
    ASSERT_EQ(FileObject(object, 0), static_cast<CK_RV>(CKR_OK));
    ASSERT_NE(object->handle, old->handle);
  }
  CK_OBJECT_HANDLE handle = 0;
  EXPECT_EQ(NewObjectHandle(&handle), static_cast<CK_RV>(CKR_HOST_MEMORY));
  session->objects_seen.clear();
  ASSERT_EQ(NewObjectHandle(&handle), static_cast<CK_RV>(CKR_OK));
  EXPECT_EQ(handle, old->handle);
}

TEST_F(Handles, RemovedObjectsFreeTheirHandles) {
  auto kept = AddObject(257, 0);
  AddObject(257, 7);
  AddObject(513, 7);
  State().registry.RemoveOwnedBy(7);
  ASSERT_EQ(State().registry.objects().size(), 1u);
  EXPECT_EQ(State().registry.HandleCount(), 1u);
  EXPECT_TRUE(State().registry.HasHandle(kept->handle));
  EXPECT_FALSE(State().registry.RemoveHandle(kept->handle + 1 > kMaxHandle ? 1 : kept->handle + 1));
}

TEST_F(Handles, SessionHandlesAreUniqueAmongOpenSessions) {
  std::set<CK_SESSION_HANDLE> seen;
  for (int i = 0; i < 1000; ++i) {
    auto session = AddSession(257);
    EXPECT_NE(session->handle, 0u);
    EXPECT_TRUE(seen.insert(session->handle).second);
  }
}

// Drawing handles leaves the application's rand() sequence alone.
TEST_F(Handles, DoNotTouchTheApplicationsRandomSequence) {
  std::srand(1234);
  const int expected = std::rand();
  std::srand(1234);
  for (int i = 0; i < 10; ++i) AddObject(257, 0);
  EXPECT_EQ(std::rand(), expected);
}

}  // namespace
}  // namespace lumvarin::test
