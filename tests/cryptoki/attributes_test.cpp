/*
 * Drives C_GetAttributeValue and C_SetAttributeValue through one open session and checks the
 * return code, the length written back into the template entries and, for changes, the attributes
 * the object then holds. The fixture files four sample objects and records them in the session's
 * objects_seen; the tests call the module through Get and Set and look at the same shared objects
 * directly through Object. The samples start out unmodifiable, so a test that expects a change to
 * succeed calls MakeModifiable first. Access also depends on the session state, which some tests
 * overwrite between calls.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/cryptoki/module_fixture.h"
#include "tests/support/sample_objects.h"

namespace lumvarin::test {
namespace {

// The length a failing entry must report. It has all bits set, so it cannot be mistaken for the
// length of a real value.
constexpr CK_ULONG kUnavailable = CK_UNAVAILABLE_INFORMATION;

// A session that has found the objects it reads, as an application's would.
class Attributes : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    // The session must exist before the Handed calls below, which write to its objects_seen. The
    // user state matters too: the private key cannot be read in a public or security officer
    // session.
    session = AddSession(0x101, CKS_RW_USER_FUNCTIONS);
    public_key = Handed(SampleKey(0x101, false, "public key"));
    private_key = Handed(SampleKey(0x101, true, "private key"));
    certificate = Handed(SampleCertificate(0x101));
    data = Handed(SampleData(0x101));
  }

  CK_OBJECT_HANDLE Handed(const std::shared_ptr<TokenObject>& object) {
    // EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(FileObject(object, 0), static_cast<CK_RV>(CKR_OK));
    session->objects_seen[object->handle] = object;
    return object->handle;
  }
  // Gives the object the module itself reads, not a copy, so edits to its attributes take effect
  // in the next call. A handle the session has not recorded makes at() throw.
  std::shared_ptr<TokenObject> Object(CK_OBJECT_HANDLE h) { return session->objects_seen.at(h); }
  // The card's objects all say CKA_MODIFIABLE false; the rules for the
  // attributes themselves are tried on copies that allow changes.
  void MakeModifiable() {
    for (CK_OBJECT_HANDLE h : {public_key, private_key, certificate, data}) {
      // Written straight into the map, since C_SetAttributeValue refuses any change while this
      // attribute is false.
      Object(h)->attributes[CKA_MODIFIABLE] = Bytes{CK_TRUE};
    }
  }

  // The entries are taken by reference because the call writes each ulValueLen back for the test
  // to inspect. Set takes a copy, which lets tests pass a braced list.
  CK_RV Get(CK_OBJECT_HANDLE h, std::vector<CK_ATTRIBUTE>& entries) {
    return C_GetAttributeValue(session->handle, h, entries.data(), entries.size());
  }
  CK_RV Set(CK_OBJECT_HANDLE h, std::vector<CK_ATTRIBUTE> entries) {
    return C_SetAttributeValue(session->handle, h, entries.data(), entries.size());
  }

  // Tests assign to session->state to log the user in or out, and the next call through the handle
  // sees the new state.
  std::shared_ptr<Session> session;
  CK_OBJECT_HANDLE public_key = 0, private_key = 0, certificate = 0, data = 0;
};

TEST_F(Attributes, NullValueAsksForTheLength) {
  // With a null pValue the incoming length means nothing: 999 must be replaced by the real 33, not
  // taken as a buffer size.
  std::vector<CK_ATTRIBUTE> entries = {{CKA_LABEL, nullptr, 0}, {CKA_EC_POINT, nullptr, 999}};
  EXPECT_EQ(Get(public_key, entries), CKR_OK);
  EXPECT_EQ(entries[0].ulValueLen, 10u);  // "public key"
  EXPECT_EQ(entries[1].ulValueLen, 33u);
}

TEST_F(Attributes, ReadsValuesIntoLargeEnoughBuffers) {
  CK_OBJECT_CLASS object_class = 0;
  CK_BBOOL verify = CK_FALSE;
  char label[64];
  std::vector<CK_ATTRIBUTE> entries = {{CKA_CLASS, &object_class, sizeof(object_class)},
                                       {CKA_VERIFY, &verify, sizeof(verify)},
                                       {CKA_LABEL, label, sizeof(label)}};
  EXPECT_EQ(Get(public_key, entries), CKR_OK);
  EXPECT_EQ(object_class, CKO_PUBLIC_KEY);
  EXPECT_EQ(entries[0].ulValueLen, sizeof(CK_ULONG));
  EXPECT_EQ(verify, CK_TRUE);
  // The string is built from the returned length, 10 of the 64 bytes, because no terminating zero
  // is counted on.
  EXPECT_EQ(std::string(label, entries[2].ulValueLen), "public key");
}

// One byte short: that entry is unavailable, the others are still filled.
TEST_F(Attributes, ShortBufferFailsOnlyItsEntry) {
  // The label has 10 bytes, so 9 is the largest buffer that must still be refused.
  char label[9];
  CK_KEY_TYPE key_type = 0;
  std::vector<CK_ATTRIBUTE> entries = {{CKA_LABEL, label, sizeof(label)},
                                       {CKA_KEY_TYPE, &key_type, sizeof(key_type)}};
  EXPECT_EQ(Get(public_key, entries), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(entries[0].ulValueLen, kUnavailable);
  EXPECT_EQ(entries[1].ulValueLen, sizeof(CK_ULONG));
  EXPECT_EQ(key_type, CKK_LUMVARIN_DSTU4145);
}

// Every entry is processed; the outcome of the first failing one is the
// result.
TEST_F(Attributes, FirstFailingEntryDecidesTheResult) {
  char small[1];
  struct Case {
    std::vector<CK_ATTRIBUTE> entries;
    CK_RV expected;
    std::vector<CK_ULONG> lengths;
  };
  // The second and third cases hold the same two failures in opposite order, and the result
  // changes from CKR_BUFFER_TOO_SMALL to CKR_ATTRIBUTE_TYPE_INVALID with it. In the first case the
  // label still reports 10 although the call as a whole fails. The table is not const because Get
  // writes into the entries.
  std::vector<Case> cases = {
      {{{CKA_LABEL, nullptr, 0}, {CKA_MODULUS, nullptr, 0}},
       CKR_ATTRIBUTE_TYPE_INVALID,
       {10, kUnavailable}},
      {{{CKA_LABEL, small, 1}, {CKA_MODULUS, nullptr, 0}},
       CKR_BUFFER_TOO_SMALL,
       {kUnavailable, kUnavailable}},
      {{{CKA_MODULUS, nullptr, 0}, {CKA_LABEL, small, 1}},
       CKR_ATTRIBUTE_TYPE_INVALID,
       {kUnavailable, kUnavailable}},
      {{{CKA_VALUE, nullptr, 0}, {CKA_MODULUS, nullptr, 0}},
       CKR_ATTRIBUTE_TYPE_INVALID,
       {kUnavailable, kUnavailable}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(Get(public_key, cases[i].entries), cases[i].expected) << i;
    for (size_t j = 0; j < cases[i].lengths.size(); ++j) {
      EXPECT_EQ(cases[i].entries[j].ulValueLen, cases[i].lengths[j]) << i << "/" << j;
    }
  }
}

// The value of a private key never leaves the module: sensitive or not
// extractable is enough. A secret key's value may be read.
TEST_F(Attributes, PrivateKeyValueIsSensitive) {
  auto key = Object(private_key);
  // The value is added so that a refusal below can only come from the two flags; an absent
  // attribute would give CKR_ATTRIBUTE_TYPE_INVALID instead.
  ASSERT_EQ(key->AddAttribute(CKA_VALUE, Bytes(33, 7)), static_cast<CK_RV>(CKR_OK));
  struct Case {
    bool sensitive, extractable;
  };
  // Three of the four flag pairs are refused. The remaining one, not sensitive and extractable, is
  // tried after the loop and reports the length 33.
  for (Case c : {Case{true, false}, Case{false, false}, Case{true, true}}) {
    key->attributes[CKA_SENSITIVE] = Bytes{c.sensitive};
    key->attributes[CKA_EXTRACTABLE] = Bytes{c.extractable};
    // 64 bytes would hold the 33-byte value, so lack of room cannot be the reason for the refusal.
    uint8_t buffer[64];
    std::vector<CK_ATTRIBUTE> entries = {{CKA_VALUE, buffer, sizeof(buffer)}};
    EXPECT_EQ(Get(private_key, entries), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(entries[0].ulValueLen, kUnavailable);
  }
  key->attributes[CKA_SENSITIVE] = Bytes{0};
  key->attributes[CKA_EXTRACTABLE] = Bytes{1};
  std::vector<CK_ATTRIBUTE> entries = {{CKA_VALUE, nullptr, 0}};
  EXPECT_EQ(Get(private_key, entries), CKR_OK);
  EXPECT_EQ(entries[0].ulValueLen, 33u);

  const Bytes secret(32, 0xC3);
  auto derived = BuildDerivedKeyObject({0x101, secret, {}});
  derived->handle = 4242;
  // This key is never filed; its entry in objects_seen under a hand-picked handle is enough for
  // the lookup to find it.
  session->objects_seen[4242] = derived;
  uint8_t value[32];
  entries = {{CKA_VALUE, value, sizeof(value)}};
  EXPECT_EQ(Get(4242, entries), CKR_OK);
  EXPECT_EQ(Bytes(value, value + 32), secret);
}

TEST_F(Attributes, LookupFailures) {
  std::vector<CK_ATTRIBUTE> entries = {{CKA_LABEL, nullptr, 0}};
  EXPECT_EQ(C_GetAttributeValue(0, public_key, entries.data(), 1), CKR_SESSION_HANDLE_INVALID);
  // Picks a non-zero handle that differs from this session's: 2 if the session has 1, otherwise 1.
  const CK_SESSION_HANDLE closed = session->handle == 1 ? 2 : 1;
  EXPECT_EQ(C_GetAttributeValue(closed, public_key, entries.data(), 1), CKR_SESSION_HANDLE_INVALID);
  // In the registry, but of another token.
  auto other = AddObject(0x201, 0);
  EXPECT_EQ(Get(other->handle, entries), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(Get(0, entries), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(C_SetAttributeValue(session->handle, other->handle, entries.data(), 1),
            CKR_OBJECT_HANDLE_INVALID);
  // A refused lookup must not record the object in the session.
  EXPECT_EQ(session->objects_seen.count(other->handle), 0u);
}

// An object handle is the application's: one of this token that another
// session found is usable here too, a private one only while logged in.
TEST_F(Attributes, HandlesOfTheTokenAreUsableFromEverySession) {
  std::vector<CK_ATTRIBUTE> entries = {{CKA_LABEL, nullptr, 0}};
  auto shared = AddObject(0x101, 0);
  ASSERT_EQ(shared->AddAttribute(CKA_LABEL, Text("found elsewhere")), CKR_OK);
  auto hidden = AddObject(0x101, 0);
  const CK_BBOOL yes = CK_TRUE;
  ASSERT_EQ(hidden->AddAttribute(CKA_PRIVATE, {&yes, 1}), CKR_OK);
  ASSERT_EQ(hidden->AddAttribute(CKA_LABEL, Text("private")), CKR_OK);

  // The public state comes first, so the private object is refused before this session has ever
  // found it; the count of 0 then shows that the refusal left no entry behind.
  session->state = CKS_RW_PUBLIC_SESSION;
  EXPECT_EQ(Get(shared->handle, entries), CKR_OK);
  EXPECT_EQ(entries[0].ulValueLen, 15u);
  EXPECT_EQ(Get(hidden->handle, entries), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(session->objects_seen.count(hidden->handle), 0u);
  session->state = CKS_RW_USER_FUNCTIONS;
  EXPECT_EQ(Get(hidden->handle, entries), CKR_OK);
  EXPECT_EQ(entries[0].ulValueLen, 7u);
}

TEST_F(Attributes, NullTemplateWithEntriesIsRefused) {
  EXPECT_EQ(C_GetAttributeValue(session->handle, public_key, nullptr, 1), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_SetAttributeValue(session->handle, public_key, nullptr, 1), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_GetAttributeValue(session->handle, public_key, nullptr, 0), CKR_OK);
  // An empty template changes nothing, so it succeeds even on an object whose CKA_MODIFIABLE is
  // false.
  EXPECT_EQ(C_SetAttributeValue(session->handle, data, nullptr, 0), CKR_OK);
}

// Private objects a session was handed while logged in become unreadable
// once it is not.
TEST_F(Attributes, PrivateObjectsNeedAUserSession) {
  std::vector<CK_ATTRIBUTE> entries = {{CKA_LABEL, nullptr, 0}};
  // A security officer session is listed with the public ones: it does not count as a logged-in
  // user.
  for (CK_STATE state : {CKS_RO_PUBLIC_SESSION, CKS_RW_PUBLIC_SESSION, CKS_RW_SO_FUNCTIONS}) {
    session->state = state;
    EXPECT_EQ(Get(private_key, entries), CKR_OBJECT_HANDLE_INVALID) << state;
    // The key is also unmodifiable here, which would give CKR_ATTRIBUTE_READ_ONLY; the handle
    // error shows that access is decided first.
    EXPECT_EQ(Set(private_key, {{CKA_LABEL, nullptr, 0}}), CKR_OBJECT_HANDLE_INVALID) << state;
    EXPECT_EQ(Get(public_key, entries), CKR_OK) << state;
  }
  for (CK_STATE state : {CKS_RO_USER_FUNCTIONS, CKS_RW_USER_FUNCTIONS}) {
    session->state = state;
    EXPECT_EQ(Get(private_key, entries), CKR_OK) << state;
  }
}

TEST_F(Attributes, SetLabelChangesOnlyTheHostLabel) {
  MakeModifiable();
  auto key = Object(public_key);
  // A copy of the whole map, patched with the one expected change, so that a side effect on any
  // other attribute fails the comparison.
  auto before = key->attributes;
  char label[] = "renamed";
  ASSERT_EQ(Set(public_key, {{CKA_LABEL, label, 7}}), CKR_OK);
  before[CKA_LABEL] = Text("renamed");
  EXPECT_EQ(key->attributes, before);

  char read[16];
  std::vector<CK_ATTRIBUTE> entries = {{CKA_LABEL, read, sizeof(read)}};
  ASSERT_EQ(Get(public_key, entries), CKR_OK);
  EXPECT_EQ(std::string(read, entries[0].ulValueLen), "renamed");

  // A null value of length 0 is a valid change: the label stays present but becomes empty.
  ASSERT_EQ(Set(public_key, {{CKA_LABEL, nullptr, 0}}), CKR_OK);
  EXPECT_EQ(*key->FindAttribute(CKA_LABEL), Bytes{});
}

// A template with one type the object does not allow changes nothing, even
// the allowed entries before it.
TEST_F(Attributes, ReadOnlyTypeRefusesTheWholeTemplate) {
  MakeModifiable();
  char label[] = "renamed";
  char issuer[] = {0x30, 0x00};
  for (CK_OBJECT_HANDLE h : {public_key, private_key}) {
    auto before = Object(h)->attributes;
    EXPECT_EQ(Set(h, {{CKA_LABEL, label, 7}, {CKA_ISSUER, issuer, 2}}), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(Object(h)->attributes, before);
  }
  auto before = Object(data)->attributes;
  // Data objects refuse even a label after MakeModifiable, so this refusal comes from the type,
  // not from CKA_MODIFIABLE.
  EXPECT_EQ(Set(data, {{CKA_LABEL, label, 7}}), CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(Object(data)->attributes, before);
  // The serial number uses the same buffer with length 1, so only its first byte, 0x30, is stored.
  EXPECT_EQ(Set(certificate, {{CKA_ISSUER, issuer, 2}, {CKA_SERIAL_NUMBER, issuer, 1}}), CKR_OK);
  EXPECT_EQ(*Object(certificate)->FindAttribute(CKA_SERIAL_NUMBER), Bytes{0x30});
}

// An object whose CKA_MODIFIABLE is false takes no change at all, and a
// template that names a type twice is refused before anything is looked at.
TEST_F(Attributes, UnmodifiableObjectsAndRepeatedTypesChangeNothing) {
  char label[] = "renamed";
  for (CK_OBJECT_HANDLE h : {public_key, private_key, certificate, data}) {
    // The expression points at a single zero byte, so this confirms that the stored value is
    // CK_FALSE before the refusal is tested.
    ASSERT_TRUE(Object(h)->HasAttributeValue(CKA_MODIFIABLE, &"\0"[0], 1));
    const auto before = Object(h)->attributes;
    EXPECT_EQ(Set(h, {{CKA_LABEL, label, 7}}), CKR_ATTRIBUTE_READ_ONLY) << h;
    EXPECT_EQ(Object(h)->attributes, before);
  }
  MakeModifiable();
  // At 2000 bytes the second label is also over the 1024-byte limit, so CKR_TEMPLATE_INCONSISTENT
  // shows that the repeated type is found before the values are checked.
  const Bytes big(2000, 'x');
  const auto before = Object(certificate)->attributes;
  EXPECT_EQ(Set(certificate, {{CKA_LABEL, label, 7},
                              {CKA_LABEL, const_cast<uint8_t*>(big.data()), big.size()}}),
            CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(Object(certificate)->attributes, before);
  EXPECT_EQ(Set(certificate, {}), CKR_OK);
}

TEST_F(Attributes, ModifiableTypesByClass) {
  const CK_ATTRIBUTE_TYPE modifiable[] = {CKA_LABEL,    CKA_ID,     CKA_START_DATE,
                                          CKA_END_DATE, CKA_ISSUER, CKA_SERIAL_NUMBER};
  struct Case {
    CK_OBJECT_HANDLE* object;
    std::vector<bool> allowed;  // in the order of modifiable
  };
  const Case cases[] = {
      {&certificate, {true, true, true, true, true, true}},
      {&public_key, {true, true, true, true, false, false}},
      {&private_key, {true, true, true, true, false, false}},
      {&data, {false, false, false, false, false, false}},
  };
  for (const Case& c : cases) {
    auto object = Object(*c.object);
    for (size_t i = 0; i < std::size(modifiable); ++i) {
      // MakeModifiable is not called in this test, yet certificates and keys answer true:
      // IsAttributeAllowed judges the type alone and leaves CKA_MODIFIABLE out.
      EXPECT_EQ(object->IsAttributeAllowed(modifiable[i]), c.allowed[i])
          << "object " << *c.object << " type 0x" << std::hex << modifiable[i];
    }
    for (CK_ATTRIBUTE_TYPE fixed : {CKA_CLASS, CKA_VALUE, CKA_TOKEN, CKA_PRIVATE, CKA_SIGN}) {
      EXPECT_FALSE(object->IsAttributeAllowed(fixed));
    }
  }
  auto secret = BuildDerivedKeyObject({0x101, Bytes(32, 1), Text("k")});
  for (CK_ATTRIBUTE_TYPE type : modifiable) EXPECT_FALSE(secret->IsAttributeAllowed(type));
  // Nothing gives this object a class, and without one even CKA_LABEL is refused.
  TokenObject classless;
  EXPECT_FALSE(classless.IsAttributeAllowed(CKA_LABEL));
}

// Labels and identifiers stay within what the card's object store holds.
TEST_F(Attributes, StoreBoundsOnLabelAndId) {
  MakeModifiable();
  // One byte more than the longest label allowed; each case uses a prefix of it.
  const Bytes big(1025, 'x');
  struct Case {
    CK_ATTRIBUTE_TYPE type;
    size_t length;
    CK_RV expected;
  };
  const Case cases[] = {
      {CKA_LABEL, 1024, CKR_OK},  {CKA_LABEL, 1025, CKR_ATTRIBUTE_VALUE_INVALID},
      {CKA_ID, 32, CKR_OK},       {CKA_ID, 33, CKR_ATTRIBUTE_VALUE_INVALID},
      {CKA_ID, 0, CKR_OK},
  };
  for (const Case& c : cases) {
    for (CK_OBJECT_HANDLE h : {certificate, public_key}) {
      // Taken anew for each case, because accepted values stay in place: the refused 1025-byte
      // label must leave the 1024-byte one from the case before.
      auto before = Object(h)->attributes;
      EXPECT_EQ(Set(h, {{c.type, const_cast<uint8_t*>(big.data()), c.length}}), c.expected)
          << c.type << " " << c.length;
      if (c.expected == CKR_OK) {
        EXPECT_EQ(Object(h)->FindAttribute(c.type)->size(), c.length);
      } else {
        EXPECT_EQ(Object(h)->attributes, before);
      }
    }
  }
  // A null value is accepted only with length 0; here it claims 4 bytes, which is within the limit
  // of 32 but has no data behind it.
  EXPECT_EQ(Set(public_key, {{CKA_ID, nullptr, 4}}), CKR_ATTRIBUTE_VALUE_INVALID);
}

}  // namespace
}  // namespace lumvarin::test
