/*
 * Checks that the builders turn plain description structs into token objects with an exact
 * attribute set, and that they return null when a required input is missing. Two fixtures hold the
 * sample keys and certificates and hand them out through Info, so a test takes a fresh
 * description, alters a field and builds again. The full-set tests pair a built object with a
 * hand-written table of types and values, which ExpectAttributes compares in both count and
 * content. No card or reader takes part, and the tests share no state.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "card/certificate.h"
#include "card/object_builders.h"
#include "pkcs11/vendor.h"
#include "tests/support/sample_objects.h"

namespace lumvarin {
namespace {

// Copies the characters without a terminating zero, so B("hello") is five bytes, which is the size
// the data object test expects.
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
// A PKCS#11 boolean is a single byte, so a flag stored with a wider type would fail the
// comparison.
Bytes Bool(bool v) { return Bytes{static_cast<uint8_t>(v ? 1 : 0)}; }
Bytes Ulong(CK_ULONG v) { return UlongBytes(v); }

using Expected = std::map<CK_ATTRIBUTE_TYPE, Bytes>;

// The object holds exactly the expected attributes with exactly these values.
void ExpectAttributes(const TokenObject& object, const Expected& expected) {
  // Equal counts plus a hit for each expected type rule out extra attributes, which the loop alone
  // would not notice. The check is non-fatal, so the loop still runs and names the types that are
  // missing or differ.
  EXPECT_EQ(object.attributes.size(), expected.size());
  for (const auto& [type, value] : expected) {
    const Bytes* held = object.FindAttribute(type);
    // Recording the failure and moving on avoids dereferencing null and lets one run report the
    // remaining types too.
    if (held == nullptr) {
      ADD_FAILURE() << "missing attribute 0x" << std::hex << type;
      continue;
    }
    EXPECT_EQ(*held, value) << "attribute 0x" << std::hex << type;
  }
}

// The key every builder test starts from: a local DSTU 4145 key of slot
// 0x101 with its allowed mechanism.
struct KeyFixture : test::SampleKeyParts {
  // Overwrites part of the sample data; the identifier, point and application keep the values the
  // base gives them.
  KeyFixture() {
    slot = 0x101;
    label = B("DSTU key 02");
    // A DER object identifier: tag 0x06, length 0x0D, then 13 content bytes. Both kinds of key
    // must carry it unchanged in CKA_EC_PARAMS.
    params = {0x06, 0x0D, 0x2A, 0x86, 0x24, 0x02, 0x01, 0x01, 0x01, 0x01, 0x03, 0x01, 0x01, 0x02, 0x06};
    mechanisms = Ulong(CKM_LUMVARIN_DSTU4145);
    local = true;
  }

  // The 18 attributes that public and private keys share, to which a test adds those of its own
  // kind. Just CKA_CLASS and CKA_PRIVATE depend on is_private. An entry with an empty value means
  // the attribute must be present with zero length, which is not the same as being absent.
  Expected Common(bool is_private) const {
    return {
        {CKA_CLASS, Ulong(is_private ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY)},
        {CKA_TOKEN, Bool(true)},
        {CKA_PRIVATE, Bool(is_private)},
        {CKA_MODIFIABLE, Bool(false)},
        {CKA_LABEL, label},
        {CKA_COPYABLE, Bool(false)},
        {CKA_DESTROYABLE, Bool(false)},
        {CKA_KEY_TYPE, Ulong(0x80420131)},
        {CKA_ID, id},
        {CKA_START_DATE, {}},
        {CKA_END_DATE, {}},
        {CKA_DERIVE, Bool(false)},
        {CKA_LOCAL, Bool(true)},
        {CKA_KEY_GEN_MECHANISM, Ulong(0x80420042)},
        {CKA_ALLOWED_MECHANISMS, mechanisms},
        {CKA_SUBJECT, {}},
        {CKA_PUBLIC_KEY_INFO, {}},
        {CKA_EC_PARAMS, params},
    };
  }
};

TEST(BuildKeyObject, PublicKeyHasItsTwentyFiveAttributes) {
  KeyFixture f;
  auto object = BuildKeyObject(f.Info(false));
  ASSERT_NE(object, nullptr);
  Expected expected = f.Common(false);
  expected.insert({
      {CKA_ENCRYPT, Bool(false)},
      {CKA_VERIFY, Bool(true)},
      {CKA_VERIFY_RECOVER, Bool(false)},
      {CKA_WRAP, Bool(false)},
      {CKA_TRUSTED, Bool(true)},
      {CKA_WRAP_TEMPLATE, {}},
      {CKA_EC_POINT, f.point},
  });
  // Inserting into a map silently drops a type that is already there, so this count catches a
  // table that names a type twice: 18 common + 7 public = 25.
  ASSERT_EQ(expected.size(), 25u);
  ExpectAttributes(*object, expected);
  EXPECT_EQ(object->slot_id, 0x101u);
  // The size does not come from the point bytes: it is still 33 in the test that takes the point
  // away.
  EXPECT_EQ(object->size, 33u);
  EXPECT_EQ(object->label, f.label);
  EXPECT_EQ(object->key_application, f.application);
  EXPECT_EQ(object->flags, TokenObject::kLabelSet | TokenObject::kKeyApplicationSet);
  // The builder leaves owner and handle at zero; giving them values is up to the caller.
  EXPECT_EQ(object->owner, 0u);
  EXPECT_EQ(object->handle, 0u);
}

// A private key adds twelve attributes to the common 18. No key bytes are supplied here, and the
// exact match shows that CKA_VALUE is then left out.
TEST(BuildKeyObject, PrivateKeyHasItsThirtyAttributes) {
  KeyFixture f;
  auto object = BuildKeyObject(f.Info(true));
  ASSERT_NE(object, nullptr);
  Expected expected = f.Common(true);
  expected.insert({
      {CKA_SENSITIVE, Bool(true)},
      {CKA_DECRYPT, Bool(false)},
      {CKA_SIGN, Bool(true)},
      {CKA_SIGN_RECOVER, Bool(false)},
      {CKA_UNWRAP, Bool(false)},
      {CKA_EXTRACTABLE, Bool(false)},
      {CKA_ALWAYS_SENSITIVE, Bool(true)},
      {CKA_NEVER_EXTRACTABLE, Bool(true)},
      {CKA_WRAP_WITH_TRUSTED, Bool(false)},
      {CKA_UNWRAP_TEMPLATE, {}},
      {CKA_ALWAYS_AUTHENTICATE, Bool(false)},
      {CKA_SECONDARY_AUTH, Bool(false)},
  });
  ASSERT_EQ(expected.size(), 30u);
  ExpectAttributes(*object, expected);
  EXPECT_EQ(object->size, 33u);
}

TEST(BuildKeyObject, PrivateKeyWithKeyBytesAlsoHoldsItsValue) {
  KeyFixture f;
  CardKeyInfo info = f.Info(true);
  // The attribute that receives key_value depends on the kind of key: CKA_EC_POINT for a public
  // key, CKA_VALUE for a private one. The point serves here just as recognisable bytes, and the
  // count goes from 30 to 31.
  info.key_value = f.point;
  auto object = BuildKeyObject(info);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->attributes.size(), 31u);
  ASSERT_NE(object->FindAttribute(CKA_VALUE), nullptr);
  EXPECT_EQ(*object->FindAttribute(CKA_VALUE), f.point);
}

// A key whose point or identifier the card layer could not work out carries
// neither attribute rather than an empty one.
TEST(BuildKeyObject, LeavesOutAnIdentifierOrPointItWasNotGiven) {
  KeyFixture f;
  CardKeyInfo info = f.Info(false);
  info.id = {};
  info.key_value = {};
  auto object = BuildKeyObject(info);
  ASSERT_NE(object, nullptr);
  // The public key loses CKA_ID and CKA_EC_POINT, 25 - 2 = 23. The private key below had no point
  // to lose, so it drops only CKA_ID, 30 - 1 = 29.
  EXPECT_EQ(object->attributes.size(), 23u);
  EXPECT_EQ(object->FindAttribute(CKA_ID), nullptr);
  EXPECT_EQ(object->FindAttribute(CKA_EC_POINT), nullptr);
  EXPECT_EQ(object->size, 33u);
  info = f.Info(true);
  info.id = {};
  object = BuildKeyObject(info);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->attributes.size(), 29u);
}

TEST(BuildKeyObject, NeedsLabelKeyLengthAndCurve) {
  KeyFixture f;
  struct Case {
    const char* name;
    void (*spoil)(CardKeyInfo&);
  };
  // Each case breaks one input and leaves the others valid, so a null result can be put down to
  // that input.
  const Case cases[] = {
      {"no label", [](CardKeyInfo& i) { i.label = {}; }},
      {"no key length", [](CardKeyInfo& i) { i.key_length = 0; }},
      {"no curve", [](CardKeyInfo& i) { i.ec_params = {}; }},
  };
  for (const Case& c : cases) {
    for (bool is_private : {false, true}) {
      // A new description for each combination keeps one spoiled field from carrying over into the
      // next check.
      CardKeyInfo info = f.Info(is_private);
      c.spoil(info);
      EXPECT_EQ(BuildKeyObject(info), nullptr) << c.name;
    }
  }
}

// A certificate of slot 0x201 whose issuer needs a long-form length once
// wrapped, with its validity dates and public key.
struct CertFixture : ParsedCertificate {
  CertFixture() {
    // Filler bytes are enough for the certificate and the names: the builder gets fields that are
    // already separated and does not need them to be real DER.
    certificate = Bytes(700, 0x30);
    serial_number = {0x02, 0x04, 0x01, 0x02, 0x03, 0x04};
    issuer = Bytes(200, 0x31);
    subject = Bytes(40, 0x31);
    subject_key_identifier = Bytes(32, 0x1D);
    public_key_info = Bytes(36, 0x03);
    // Eight characters in the form YYYYMMDD, copied without a terminating zero, as in a PKCS#11
    // CK_DATE.
    std::memcpy(start_date, "20260101", 8);
    std::memcpy(end_date, "20281231", 8);
  }
  // The call is qualified because this Info hides the base class function of the same name.
  CertificateInfo Info() const { return ParsedCertificate::Info(0x201, label); }

  Bytes label = B("my certificate");
};

// Takes the head by value, so the caller's header stays intact while the copy grows into the
// result.
Bytes Concat(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(BuildCertificateObject, HasItsTwentyFourAttributes) {
  CertFixture f;
  auto object = BuildCertificateObject(f.Info());
  ASSERT_NE(object, nullptr);
  // Both names are expected with a SEQUENCE header in front. The 40-byte subject fits a one-byte
  // length, 30 28, while the 200-byte issuer is past 127 and needs 30 81 C8. The subject key
  // identifier becomes CKA_ID.
  const Expected expected = {
      {CKA_CLASS, Ulong(CKO_CERTIFICATE)},
      {CKA_TOKEN, Bool(true)},
      {CKA_PRIVATE, Bool(false)},
      {CKA_MODIFIABLE, Bool(false)},
      {CKA_LABEL, f.label},
      {CKA_COPYABLE, Bool(false)},
      {CKA_DESTROYABLE, Bool(false)},
      {CKA_CERTIFICATE_TYPE, Ulong(CKC_X_509)},
      {CKA_TRUSTED, Bool(true)},
      {CKA_CERTIFICATE_CATEGORY, Ulong(1)},
      {CKA_CHECK_VALUE, {}},
      {CKA_START_DATE, B("20260101")},
      {CKA_END_DATE, B("20281231")},
      {CKA_PUBLIC_KEY_INFO, f.public_key_info},
      {CKA_SUBJECT, Concat({0x30, 40}, f.subject)},
      {CKA_ID, f.subject_key_identifier},
      {CKA_ISSUER, Concat({0x30, 0x81, 200}, f.issuer)},
      {CKA_SERIAL_NUMBER, f.serial_number},
      {CKA_VALUE, f.certificate},
      {CKA_URL, {}},
      {CKA_HASH_OF_SUBJECT_PUBLIC_KEY, {}},
      {CKA_HASH_OF_ISSUER_PUBLIC_KEY, {}},
      {CKA_JAVA_MIDP_SECURITY_DOMAIN, Ulong(0)},
      {CKA_NAME_HASH_ALGORITHM, {}},
  };
  ASSERT_EQ(expected.size(), 24u);
  ExpectAttributes(*object, expected);
  EXPECT_EQ(object->size, 700u);
  EXPECT_EQ(object->slot_id, 0x201u);
  EXPECT_TRUE(object->key_application.empty());
  EXPECT_EQ(object->flags, TokenObject::kLabelSet);
}

// Names are re-wrapped with the shortest definite length: one byte up to 127,
// then 81 xx, 82 xx xx.
TEST(BuildCertificateObject, WrapsNamesInASequenceWithDerLengths) {
  struct Case {
    size_t length;
    Bytes header;
  };
  // The lengths sit on both sides of each boundary. 127 is 7F, but 128 needs the prefix 81 because
  // a set top bit marks the long form. 70000 is 0x011170, so 83 announces three length bytes.
  const Case cases[] = {
      {1, {0x30, 0x01}},
      {127, {0x30, 0x7F}},
      {128, {0x30, 0x81, 0x80}},
      {255, {0x30, 0x81, 0xFF}},
      {256, {0x30, 0x82, 0x01, 0x00}},
      {70000, {0x30, 0x83, 0x01, 0x11, 0x70}},
  };
  CertFixture f;
  for (const Case& c : cases) {
    Bytes subject(c.length, 0x42);
    CertificateInfo info = f.Info();
    info.subject = subject;
    auto object = BuildCertificateObject(info);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(*object->FindAttribute(CKA_SUBJECT), Concat(c.header, subject)) << c.length;
  }
}

TEST(BuildCertificateObject, NeedsValueSerialIssuerAndSubject) {
  CertFixture f;
  void (*spoilers[])(CertificateInfo&) = {
      [](CertificateInfo& i) { i.value = {}; },
      [](CertificateInfo& i) { i.serial_number = {}; },
      [](CertificateInfo& i) { i.issuer = {}; },
      [](CertificateInfo& i) { i.subject = {}; },
  };
  for (auto spoil : spoilers) {
    CertificateInfo info = f.Info();
    spoil(info);
    EXPECT_EQ(BuildCertificateObject(info), nullptr);
  }
  // A certificate may go without a label, whereas keys and data objects are refused without one.
  CertificateInfo unlabelled = f.Info();
  unlabelled.label = {};
  EXPECT_NE(BuildCertificateObject(unlabelled), nullptr);
}

TEST(BuildDataObject, HasItsTenAttributes) {
  const Bytes label = B("note"), application = B("app"), value = B("hello"), oid = {0x06, 0x01, 0x2A};
  DataObjectInfo info{0x101, label, application, value, oid};
  auto object = BuildDataObject(info);
  ASSERT_NE(object, nullptr);
  ExpectAttributes(*object, {
                                {CKA_CLASS, Ulong(CKO_DATA)},
                                {CKA_TOKEN, Bool(true)},
                                {CKA_PRIVATE, Bool(false)},
                                {CKA_MODIFIABLE, Bool(false)},
                                {CKA_LABEL, label},
                                {CKA_COPYABLE, Bool(false)},
                                {CKA_DESTROYABLE, Bool(false)},
                                {CKA_APPLICATION, application},
                                {CKA_OBJECT_ID, oid},
                                {CKA_VALUE, value},
                            });
  EXPECT_EQ(object->size, 5u);

  // A missing object identifier still yields the attribute, with an empty value, unlike the CKA_ID
  // of a key, which is left out altogether.
  info.object_id = {};
  object = BuildDataObject(info);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(*object->FindAttribute(CKA_OBJECT_ID), Bytes{});

  // The unary plus turns each lambda into a plain function pointer. Without it the three closures
  // would have different types and the list's element type could not be deduced.
  for (auto spoil : {+[](DataObjectInfo& i) { i.label = {}; },
                     +[](DataObjectInfo& i) { i.application = {}; },
                     +[](DataObjectInfo& i) { i.value = {}; }}) {
    DataObjectInfo spoilt{0x101, label, application, value, oid};
    spoil(spoilt);
    EXPECT_EQ(BuildDataObject(spoilt), nullptr);
  }
}

// A derived key is a session object, with CKA_TOKEN false, and its secret can be read: CKA_VALUE
// holds it, CKA_SENSITIVE is false and CKA_EXTRACTABLE is true. It may derive, wrap and unwrap,
// but not encrypt, decrypt, sign or verify.
TEST(BuildDerivedKeyObject, HasItsThirtyOneAttributes) {
  const Bytes secret(32, 0xC3), label = B("agreed");
  auto object = BuildDerivedKeyObject({0x101, secret, label});
  ASSERT_NE(object, nullptr);
  ExpectAttributes(*object, {
                                {CKA_CLASS, Ulong(CKO_SECRET_KEY)},
                                {CKA_TOKEN, Bool(false)},
                                {CKA_PRIVATE, Bool(true)},
                                {CKA_MODIFIABLE, Bool(false)},
                                {CKA_LABEL, label},
                                {CKA_COPYABLE, Bool(false)},
                                {CKA_DESTROYABLE, Bool(false)},
                                {CKA_KEY_TYPE, Ulong(CKK_GOST28147)},
                                {CKA_ID, {}},
                                {CKA_START_DATE, {}},
                                {CKA_END_DATE, {}},
                                {CKA_DERIVE, Bool(true)},
                                {CKA_LOCAL, Bool(false)},
                                {CKA_KEY_GEN_MECHANISM, Ulong(0x80420044)},
                                {CKA_ALLOWED_MECHANISMS, Ulong(0x80420016)},
                                {CKA_SENSITIVE, Bool(false)},
                                {CKA_ENCRYPT, Bool(false)},
                                {CKA_DECRYPT, Bool(false)},
                                {CKA_SIGN, Bool(false)},
                                {CKA_VERIFY, Bool(false)},
                                {CKA_WRAP, Bool(true)},
                                {CKA_UNWRAP, Bool(true)},
                                {CKA_EXTRACTABLE, Bool(true)},
                                {CKA_ALWAYS_SENSITIVE, Bool(false)},
                                {CKA_NEVER_EXTRACTABLE, Bool(false)},
                                {CKA_CHECK_VALUE, {}},
                                {CKA_WRAP_WITH_TRUSTED, Bool(false)},
                                {CKA_TRUSTED, Bool(false)},
                                {CKA_WRAP_TEMPLATE, {}},
                                {CKA_UNWRAP_TEMPLATE, {}},
                                {CKA_VALUE, secret},
                            });
  // Pins the number itself, since ExpectAttributes compares only with the size of the table it is
  // given.
  EXPECT_EQ(object->attributes.size(), 31u);
  EXPECT_EQ(object->size, 32u);
  EXPECT_EQ(BuildDerivedKeyObject({0x101, {}, label}), nullptr);
}

}  // namespace
}  // namespace lumvarin
