/*
 * Runs object searches through C_FindObjectsInit, C_FindObjects and C_FindObjectsFinal, and the
 * helpers FindKeyObjectsById and CollectStoreObjects, against a registry the fixture fills itself.
 * Four objects go into slot 0x101 and two into 0x201; Init starts a search and Drain reads it to
 * its end. The tests name the expected handles by their index in slot_objects: 0 certificate, 1
 * public key, 2 private key, 3 data object. A search stays active on its session until
 * C_FindObjectsFinal, so a test must end one before it starts the next on the same session.
 */
#include <gtest/gtest.h>

#include <vector>

#include "cryptoki/object_search.h"
#include "tests/cryptoki/module_fixture.h"
#include "tests/support/sample_objects.h"

namespace lumvarin::test {
namespace {

// Two token slots with objects of every store kind, private keys included,
// and a user session on the first.
class Search : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    // The user state lets this session find the private key; in a public or security officer
    // session slot_objects[2] would be missing from the results.
    session = AddSession(0x101, CKS_RW_USER_FUNCTIONS);
    for (auto object : {SampleCertificate(0x101), SampleKey(0x101, false, "pub"),
                        SampleKey(0x101, true, "priv"), SampleData(0x101, "note"),
                        SampleData(0x201, "elsewhere"), SampleKey(0x201, false, "other pub")}) {
      // Owner 0 is no session's handle, so these objects belong to no session. The filing order
      // fixes the indexes used with slot_objects, so a new sample in the middle shifts them.
      EXPECT_EQ(FileObject(object, 0), static_cast<CK_RV>(CKR_OK));
      if (object->slot_id == 0x101) slot_objects.push_back(object->handle);
    }
  }

  // Handle 0 stands for the fixture's session, so tests of the invalid handle 0 must call the
  // Cryptoki functions directly. The entries array is gone when this returns: later finds depend
  // on the search having kept its own copy.
  CK_RV Init(std::vector<CK_ATTRIBUTE> entries, CK_SESSION_HANDLE h = 0) {
    return C_FindObjectsInit(h ? h : session->handle, entries.data(), entries.size());
  }
  // Every handle a search returns, asking for up to max at a time.
  std::vector<CK_OBJECT_HANDLE> Drain(CK_ULONG max, CK_SESSION_HANDLE h = 0) {
    std::vector<CK_OBJECT_HANDLE> all;
    std::vector<CK_OBJECT_HANDLE> buffer(max);
    for (;;) {
      // Non-zero, so a count the call failed to write is not taken for the end of the search.
      CK_ULONG count = 99;
      EXPECT_EQ(C_FindObjects(h ? h : session->handle, buffer.data(), max, &count), CKR_OK);
      EXPECT_LE(count, max);
      if (count == 0) return all;
      all.insert(all.end(), buffer.begin(), buffer.begin() + count);
    }
  }

  std::shared_ptr<Session> session;
  std::vector<CK_OBJECT_HANDLE> slot_objects;  // registry order
};

TEST_F(Search, EmptyTemplateReturnsEveryObjectOfTheSlotOnce) {
  ASSERT_EQ(Init({}), CKR_OK);
  EXPECT_EQ(Drain(100), slot_objects);
  // A found handle must also be usable in the session. The null value pointer asks only for the
  // label's length, so no buffer is needed.
  for (CK_OBJECT_HANDLE h : slot_objects) {
    CK_ATTRIBUTE label = {CKA_LABEL, nullptr, 0};
    EXPECT_EQ(C_GetAttributeValue(session->handle, h, &label, 1), CKR_OK) << h;
  }
  EXPECT_EQ(C_FindObjectsFinal(session->handle), CKR_OK);
}

TEST_F(Search, ResumesWhereTheLastCallStopped) {
  ASSERT_EQ(Init({}), CKR_OK);
  CK_OBJECT_HANDLE h = 0;
  CK_ULONG count = 0;
  ASSERT_EQ(C_FindObjects(session->handle, &h, 1, &count), CKR_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(h, slot_objects[0]);
  // One handle was taken above, so this collects the other three, one per call, before a fourth
  // call reports 0.
  std::vector<CK_OBJECT_HANDLE> rest = Drain(1);
  rest.insert(rest.begin(), h);
  EXPECT_EQ(rest, slot_objects);
  // Past the end: further calls keep answering OK with nothing.
  ASSERT_EQ(C_FindObjects(session->handle, &h, 1, &count), CKR_OK);
  EXPECT_EQ(count, 0u);
}

TEST_F(Search, SeveralAttributesMustAllMatch) {
  CK_OBJECT_CLASS key_class = CKO_PUBLIC_KEY;
  CK_BBOOL yes = CK_TRUE;
  char label[] = "pub";
  ASSERT_EQ(Init({{CKA_CLASS, &key_class, sizeof(key_class)},
                  {CKA_VERIFY, &yes, 1},
                  {CKA_LABEL, label, 3}}),
            CKR_OK);
  EXPECT_EQ(Drain(10), std::vector<CK_OBJECT_HANDLE>{slot_objects[1]});
  ASSERT_EQ(C_FindObjectsFinal(session->handle), CKR_OK);

  // Length 2 offers "pu" against the stored "pub": a label must match whole, not by prefix.
  ASSERT_EQ(Init({{CKA_CLASS, &key_class, sizeof(key_class)}, {CKA_LABEL, label, 2}}), CKR_OK);
  EXPECT_TRUE(Drain(10).empty());
}

// CKA_CLASS is a CK_ULONG: 8 bytes here. Any other length matches nothing.
TEST_F(Search, ClassMatchesOnlyAtItsOwnLength) {
  CK_OBJECT_CLASS data_class = CKO_DATA;
  ASSERT_EQ(sizeof(data_class), 8u);
  ASSERT_EQ(Init({{CKA_CLASS, &data_class, 8}}), CKR_OK);
  EXPECT_EQ(Drain(10), std::vector<CK_OBJECT_HANDLE>{slot_objects[3]});
  ASSERT_EQ(C_FindObjectsFinal(session->handle), CKR_OK);
  // CKO_DATA is 0, so its first 2 or 4 bytes are zeros too; only the length can tell these
  // templates from the matching one.
  for (CK_ULONG length : {2, 4}) {
    ASSERT_EQ(Init({{CKA_CLASS, &data_class, length}}), CKR_OK);
    EXPECT_TRUE(Drain(10).empty()) << length;
    ASSERT_EQ(C_FindObjectsFinal(session->handle), CKR_OK);
  }
}

TEST_F(Search, NeverCrossesIntoAnotherSlot) {
  auto other = AddSession(0x201, CKS_RO_PUBLIC_SESSION);
  ASSERT_EQ(Init({}, other->handle), CKR_OK);
  const auto found = Drain(100, other->handle);
  ASSERT_EQ(found.size(), 2u);
  for (CK_OBJECT_HANDLE h : found) {
    // The lookup in objects_seen throws if the search did not enter the handle in the session's
    // map, so this checks the entry as well as the slot.
    EXPECT_EQ(other->objects_seen.at(h)->slot_id, 0x201u);
    EXPECT_EQ(std::count(slot_objects.begin(), slot_objects.end(), h), 0);
  }
}

TEST_F(Search, OneSearchAtATime) {
  CK_OBJECT_CLASS data_class = CKO_DATA;
  // The template matches one object, so the running search can be told from the refused empty one,
  // which would return all four.
  ASSERT_EQ(Init({{CKA_CLASS, &data_class, sizeof(data_class)}}), CKR_OK);
  EXPECT_EQ(Init({}), CKR_OPERATION_ACTIVE);
  // The running search keeps its own template.
  EXPECT_EQ(Drain(10), std::vector<CK_OBJECT_HANDLE>{slot_objects[3]});
  ASSERT_EQ(C_FindObjectsFinal(session->handle), CKR_OK);
  EXPECT_EQ(C_FindObjectsFinal(session->handle), CKR_OPERATION_NOT_INITIALIZED);
  // A new search starts from the first object again.
  ASSERT_EQ(Init({}), CKR_OK);
  EXPECT_EQ(Drain(100), slot_objects);
}

TEST_F(Search, FindWithoutInitIsRefused) {
  CK_OBJECT_HANDLE h;
  // Starts non-zero to show that a refused call still sets the count to 0.
  CK_ULONG count = 5;
  EXPECT_EQ(C_FindObjects(session->handle, &h, 1, &count), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(C_FindObjectsFinal(session->handle), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(Search, BadArgumentsAreRefusedWithoutCrashing) {
  EXPECT_EQ(C_FindObjectsInit(session->handle, nullptr, 1), CKR_ARGUMENTS_BAD);
  // A refused init must leave the find bit clear, or the next init would answer
  // CKR_OPERATION_ACTIVE.
  EXPECT_EQ(session->operations & Session::kFind, 0u);
  CK_ATTRIBUTE no_value = {CKA_LABEL, nullptr, 4};
  EXPECT_EQ(C_FindObjectsInit(session->handle, &no_value, 1), CKR_ATTRIBUTE_VALUE_INVALID);
  // A null template is accepted when its count is 0 and means the same as an empty one: match
  // everything visible.
  ASSERT_EQ(C_FindObjectsInit(session->handle, nullptr, 0), CKR_OK);

  CK_OBJECT_HANDLE h;
  CK_ULONG count = 5;
  EXPECT_EQ(C_FindObjects(session->handle, nullptr, 1, &count), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(count, 0u);
  count = 5;
  EXPECT_EQ(C_FindObjects(session->handle, &h, 0, &count), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(C_FindObjects(session->handle, &h, 1, nullptr), CKR_ARGUMENTS_BAD);
  // The search is still there and finds from the start.
  EXPECT_EQ(Drain(100), slot_objects);
}

TEST_F(Search, SessionLookupComesFirst) {
  CK_OBJECT_HANDLE h;
  CK_ULONG count;
  EXPECT_EQ(C_FindObjectsInit(0, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(C_FindObjects(0, &h, 1, &count), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(C_FindObjectsFinal(0), CKR_SESSION_HANDLE_INVALID);
  // The handle after the session's own, wrapping from kMaxHandle to 1. Only one session exists
  // here, so this handle names none.
  const CK_SESSION_HANDLE closed = session->handle % kMaxHandle + 1;
  EXPECT_EQ(C_FindObjectsInit(closed, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(C_FindObjects(closed, &h, 1, &count), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(C_FindObjectsFinal(closed), CKR_SESSION_HANDLE_INVALID);
}

// Sessions not logged in as the user neither find nor keep private objects.
TEST_F(Search, PrivateObjectsOnlyForTheUser) {
  for (CK_STATE state : {CKS_RO_PUBLIC_SESSION, CKS_RW_PUBLIC_SESSION, CKS_RW_SO_FUNCTIONS}) {
    auto other = AddSession(0x101, state);
    ASSERT_EQ(Init({}, other->handle), CKR_OK);
    auto expected = slot_objects;
    expected.erase(expected.begin() + 2);  // the private key
    EXPECT_EQ(Drain(100, other->handle), expected) << state;
    // Being left out of the results is not enough: a handle in objects_seen would still be known
    // to the session.
    EXPECT_EQ(other->objects_seen.count(slot_objects[2]), 0u);
  }
  auto reader = AddSession(0x101, CKS_RO_USER_FUNCTIONS);
  ASSERT_EQ(Init({}, reader->handle), CKR_OK);
  EXPECT_EQ(Drain(100, reader->handle), slot_objects);
}

// The walk is over the registry as it stands: objects added meanwhile are
// met, whoever owns them.
TEST_F(Search, MeetsObjectsAddedDuringTheSearch) {
  ASSERT_EQ(Init({}), CKR_OK);
  EXPECT_EQ(Drain(100), slot_objects);
  auto other = AddSession(0x101, CKS_RW_USER_FUNCTIONS);
  auto late = AddObject(0x101, other->handle);
  // The first Drain already reached the end, and the walk goes on from there, so only the late
  // object comes back and not the four before it.
  EXPECT_EQ(Drain(100), std::vector<CK_OBJECT_HANDLE>{late->handle});
  EXPECT_EQ(session->objects_seen.at(late->handle), late);
}

TEST_F(Search, FindKeyObjectsByIdMatchesTheSecondTemplate) {
  CK_OBJECT_CLASS private_class = CKO_PRIVATE_KEY;
  Bytes id(32, 0x1D);
  const CK_ATTRIBUTE key[2] = {{CKA_CLASS, &private_class, sizeof(private_class)},
                               {CKA_ID, id.data(), id.size()}};
  CK_OBJECT_HANDLE found = 0;
  // The empty first template lets all objects through, and the class and id in key pick the
  // private key. The walk meets certificate, public key and private key, then stops, which gives
  // the 3 entries checked below; the data object is not reached.
  ASSERT_EQ(FindKeyObjectsById(session->handle, nullptr, 0, key, &found), CKR_OK);
  EXPECT_EQ(found, slot_objects[2]);
  // Every object met on the way entered the session's map.
  EXPECT_EQ(session->objects_seen.size(), 3u);
  EXPECT_EQ(session->operations & Session::kFind, 0u);

  Bytes unknown(32, 0x77);
  const CK_ATTRIBUTE missing[2] = {{CKA_CLASS, &private_class, sizeof(private_class)},
                                   {CKA_ID, unknown.data(), unknown.size()}};
  // Preset to 99 so that the 0 checked below can only come from the failed call clearing it.
  found = 99;
  EXPECT_EQ(FindKeyObjectsById(session->handle, nullptr, 0, missing, &found), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(found, 0u);
  // The search it ran is over: the application may start its own.
  EXPECT_EQ(Init({}), CKR_OK);
  // The helper uses the session's one search itself, so it is refused while the application's own
  // is active.
  EXPECT_EQ(FindKeyObjectsById(session->handle, nullptr, 0, key, &found), CKR_OPERATION_ACTIVE);
  EXPECT_EQ(FindKeyObjectsById(0, nullptr, 0, key, &found), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(Search, CollectStoreObjectsRefillsTheScratchList) {
  TokenObjectList scratch;
  // An entry left from earlier use must be dropped, not added to: one data object in the slot has
  // to give a size of 1.
  scratch.push_back(SampleData(0x101, "stale"));
  TokenObjectList& result = CollectStoreObjects(0x101, CKO_DATA, scratch);
  EXPECT_EQ(&result, &scratch);
  ASSERT_EQ(scratch.size(), 1u);
  EXPECT_EQ(scratch[0]->handle, slot_objects[3]);
  CollectStoreObjects(0x201, CKO_PUBLIC_KEY, scratch);
  ASSERT_EQ(scratch.size(), 1u);
  EXPECT_EQ(scratch[0]->label, Text("other pub"));
  // Nothing is filed in this slot, so the list must come back empty instead of keeping the
  // previous result.
  CollectStoreObjects(0x301, CKO_CERTIFICATE, scratch);
  EXPECT_TRUE(scratch.empty());
}

}  // namespace
}  // namespace lumvarin::test
