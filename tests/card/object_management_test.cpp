/*
 * Runs certificate parsing and the create, list and destroy calls of a CardBrevanta against a card
 * emulated in memory. A command passes through the PC/SC shim to the card's responder and on to
 * StoreCard, which keeps two files as byte strings. The fixture's lists stand for the objects a
 * session knows, while a new listing shows what the card holds, and the tests check one against
 * the other. A key with the right identifier must be in the public key list before its certificate
 * can be stored. The last suite removes the card at successive commands of a change.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "card/card_brevanta.h"
#include "card/certificate.h"
#include "card/key_application.h"
#include "card/key_objects.h"
#include "card/object_store.h"
#include "card/pcsc.h"
#include "card/token_object.h"
#include "tests/support/connected_reader.h"
#include "tests/support/pcsc_shim.h"
#include "tests/support/vectors.h"
#include "tests/support/x509_maker.h"

namespace lumvarin {
namespace {

using test::Apdu;
using test::FromHex;
using test::ToHex;

// Gives the bytes of the text without a terminating zero, as attribute values carry their own
// length.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string Str(std::span<const uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// The certificate maker reports the encoded fields along with the certificate, so the parser is
// compared with an independent source. Comparing hex text makes a mismatch readable in the test
// output.
TEST(Certificates, FieldsMatchOpenSsl) {
  test::CertificateRequest request;
  request.subject_key_identifier = Bytes(32, 0xC3);
  const test::MadeCertificate made = test::MakeCertificate(request);
  Bytes der = made.der;
  der.insert(der.end(), {0xDE, 0xAD});  // bytes after the certificate are not its own

  ParsedCertificate parsed;
  ASSERT_EQ(ParseCertificate(der, parsed), CKR_OK);
  // The length in the outer SEQUENCE decides where the certificate ends, so the two appended bytes
  // must not show up here.
  EXPECT_EQ(ToHex(parsed.certificate), ToHex(made.der));
  EXPECT_EQ(ToHex(parsed.serial_number),
            ToHex(made.serial));
  EXPECT_EQ(ToHex(parsed.issuer),
            ToHex(made.issuer));
  EXPECT_EQ(ToHex(parsed.subject),
            ToHex(made.subject));
  EXPECT_EQ(ToHex(parsed.public_key_info),
            ToHex(made.public_key));
  EXPECT_EQ(parsed.subject_key_identifier, Bytes(32, 0xC3));
  EXPECT_EQ(Str(parsed.start_date), "20240101");
  EXPECT_EQ(Str(parsed.end_date), "20341231");
}

TEST(Certificates, UtcYearsAndOtherTimes) {
  test::CertificateRequest request;
  // UTCTime has a two-digit year: 50 to 99 mean 19xx and 00 to 49 mean 20xx. The two dates take
  // both sides of that boundary, 50 giving 1950 and 49 giving 2049.
  request.not_before = "500101000000Z";
  request.not_after = "491231235959Z";
  ParsedCertificate parsed;
  ASSERT_EQ(ParseCertificate(test::MakeCertificate(request).der, parsed), CKR_OK);
  EXPECT_EQ(Str(parsed.start_date), "19500101");
  EXPECT_EQ(Str(parsed.end_date), "20491231");
  EXPECT_TRUE(parsed.subject_key_identifier.empty());  // no subjectKeyIdentifier

  request.not_after = "20500101000000Z";  // GeneralizedTime
  // The same parsed object is used again on purpose: it still holds the fields of the previous
  // certificate, so the empty check below proves that a failed parse clears them.
  EXPECT_EQ(ParseCertificate(test::MakeCertificate(request).der, parsed), CKR_FUNCTION_FAILED);
  EXPECT_TRUE(parsed.certificate.empty());

  Bytes truncated = test::MakeCertificate({}).der;
  // Half of the encoding is left, so the outer length promises more bytes than there are. The next
  // input is well-formed DER, a SEQUENCE holding the INTEGER 1, but has none of the parts of a
  // certificate.
  truncated.resize(truncated.size() / 2);
  EXPECT_EQ(ParseCertificate(truncated, parsed), CKR_FUNCTION_FAILED);
  EXPECT_EQ(ParseCertificate(FromHex("3003020101"), parsed), CKR_FUNCTION_FAILED);
}

// A card with the token flags file EF01 and the object store EF0A.
struct StoreCard {
  ByteString ef01 = ByteString(0x100, 0);
  ByteString ef0a = ByteString(4096, 0);
  bool ef0a_selected = false;
  // Counts the successful writes to either file. Tests that expect a refusal check that it is
  // still zero.
  int updates = 0;

  // Answers one command as the card would. The two known select commands switch the current file,
  // and a read or write then applies to whichever was selected last, EF01 if none was. The return
  // value is the response data followed by the two status bytes.
  Apdu operator()(const Apdu& c) {
    if (c == FromHex("00a40800063f00df01ef01")) {
      ef0a_selected = false;
      return {0x90, 0x00};
    }
    if (c == FromHex("00a40800063f00df01ef0a")) {
      ef0a_selected = true;
      // The file size goes out as two bytes, high byte first: 4096 is 10 00.
      return {0x85, 0x0D, static_cast<uint8_t>(ef0a.size() >> 8),
              static_cast<uint8_t>(ef0a.size()), 0x90, 0x00};
    }
    ByteString& file = ef0a_selected ? ef0a : ef01;
    // With the top bit of P1 set, P2 alone is the offset; otherwise P1 and P2 form a 16-bit one,
    // so 01 20 means 0x120. The file in use stays the selected one in both forms.
    const size_t offset = (c[2] & 0x80) != 0 ? c[3] : (c[2] << 8 | c[3]);
    if (c.size() == 5 && c[1] == 0xB0) {
      // A length byte of zero asks for 256 bytes. A read that would pass the end of the file is
      // refused as a whole: from offset 0x80 of the 256-byte EF01, asking for 256 gives 6B 00.
      const size_t count = c[4] == 0 ? 256 : c[4];
      if (offset + count > file.size()) return {0x6B, 0x00};
      Apdu r(file.begin() + offset, file.begin() + offset + count);
      r.insert(r.end(), {0x90, 0x00});
      return r;
    }
    // The length byte must match the data that follows, or the command falls through to 6D 00. A
    // write past the end changes nothing, so one command is applied either completely or not at
    // all.
    if (c.size() > 5 && c[1] == 0xD6 && c.size() == 5u + c[4]) {
      if (offset + c[4] > file.size()) return {0x6A, 0x84};
      std::copy(c.begin() + 5, c.end(), file.begin() + offset);
      ++updates;
      return {0x90, 0x00};
    }
    return {0x6D, 0x00};
  }
};

class CardObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ShimCard* card = test::ConnectReader(shim_, device_, record_);
    ASSERT_NE(card, nullptr);
    // The lambda reaches store_ through this, so the tests can inspect and replace the very bytes
    // the card answers from.
    card->responder = [this](const Apdu& c) { return store_(c); };
    record_.device_type = kDeviceTypeBrevanta;
  }

  // The slot's public key of application 0x02, with this identifier.
  std::shared_ptr<TokenObject> PublicKey(const Bytes& id) {
    // Each key made here has the same application, handle and point, so the identifier is what
    // tells keys apart.
    const auto tag = SlotDataTagBytes(MakeKeyApplicationAid(0x02));
    const Bytes label = Text("Signature 257-0");
    const Bytes point = Bytes(35, 0x04);
    KeyDescription key;
    key.slot_id = 0x101;
    key.type_byte = 0x02;
    key.label = label;
    key.application = tag;
    key.ec_point = point;
    key.id = id;
    auto object = BuildCardKey(key, false);
    object->handle = 100;
    return object;
  }

  // Hands the fixture's own lists to the device. A successful create adds the new object to the
  // list of its class and also returns it in created.
  CK_RV Create(std::vector<CK_ATTRIBUTE> entries, std::shared_ptr<TokenObject>& created) {
    return device_.CreateObject(record_, entries, certificates_, public_keys_, data_objects_,
                                created);
  }
  // The byte strings are taken by value because CK_ATTRIBUTE holds a non-const pointer. The
  // copies, like the local class value, live until the call returns, which is as long as the
  // template points at them.
  CK_RV CreateData(Bytes label, Bytes application, Bytes value,
                   std::shared_ptr<TokenObject>& created) {
    CK_OBJECT_CLASS data_class = CKO_DATA;
    return Create({{CKA_CLASS, &data_class, sizeof data_class},
                   {CKA_LABEL, label.data(), label.size()},
                   {CKA_APPLICATION, application.data(), application.size()},
                   {CKA_VALUE, value.data(), value.size()}},
                  created);
  }
  CK_RV CreateCertificate(Bytes der, Bytes label, std::shared_ptr<TokenObject>& created) {
    CK_OBJECT_CLASS certificate_class = CKO_CERTIFICATE;
    return Create({{CKA_CLASS, &certificate_class, sizeof certificate_class},
                   {CKA_LABEL, label.data(), label.size()},
                   {CKA_VALUE, der.data(), der.size()}},
                  created);
  }

  // A certificate of the key with this identifier: of a DSTU 4145 key with
  // this point, or of a P-256 key when the point is empty.
  static Bytes CertificateFor(const Bytes& id, const Bytes& dstu_point = {}) {
    test::CertificateRequest request;
    request.subject_key_identifier = id;
    request.dstu_point = dstu_point;
    return test::MakeCertificate(request).der;
  }

  // Adds the slot's public key with this identifier and stores a certificate
  // of it (see CertificateFor), whose DER form der receives.
  CK_RV CreateKeyCertificate(const Bytes& id, const Bytes& dstu_point, const Bytes& label, Bytes& der,
                             std::shared_ptr<TokenObject>& created) {
    // The key has to be listed first: a certificate whose identifier matches no key is refused
    // with CKR_ARGUMENTS_BAD.
    public_keys_.push_back(PublicKey(id));
    der = CertificateFor(id, dstu_point);
    return CreateCertificate(der, label, created);
  }

  // Declared first and so destroyed last, which lets the shim outlive the device and the record
  // connected through it.
  test::PcscShim shim_;
  StoreCard store_;
  CardBrevanta device_;
  SlotRecord record_;
  TokenObjectList certificates_, public_keys_, data_objects_;
};

// Not const, because the templates need a non-const pointer to them.
CK_OBJECT_CLASS kDataClass = CKO_DATA;
CK_OBJECT_CLASS kCertificateClass = CKO_CERTIFICATE;

TEST_F(CardObjects, DataObjectRoundTripsThroughTheStore) {
  Bytes label = Text("notes"), application = Text("editor"), value = Text("hello card");
  std::shared_ptr<TokenObject> created;
  ASSERT_EQ(CreateData(label, application, value, created), CKR_OK);
  ASSERT_TRUE(created);
  EXPECT_EQ(data_objects_.size(), 1u);

  // The listing is read back from the card, so it proves what was written and not merely what the
  // session remembers.
  const TokenObjectList listed = device_.ListPublicObjects(0, 0x101, record_);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]->ObjectClass(), CKO_DATA);
  EXPECT_EQ(*listed[0]->FindAttribute(CKA_VALUE), value);
  EXPECT_EQ(*listed[0]->FindAttribute(CKA_APPLICATION), application);
  EXPECT_EQ(listed[0]->slot_id, 0x101u);

  created->handle = 7;
  ASSERT_EQ(device_.DestroyObject(record_, certificates_, public_keys_, data_objects_, created),
            CKR_OK);
  EXPECT_TRUE(data_objects_.empty());
  EXPECT_TRUE(device_.ListPublicObjects(0, 0x101, record_).empty());
  // Removing the last data object leaves no data list at all, rather than an empty one.
  EXPECT_FALSE(ReadObjectStore(record_).data_list.has_value());
}

TEST_F(CardObjects, CertificateJoinsTheIndexUnderItsKeysApplication) {
  const Bytes id(32, 0x5E), label = Text("my certificate");
  Bytes der;
  std::shared_ptr<TokenObject> created;
  ASSERT_EQ(CreateKeyCertificate(id, Bytes(33, 0x3C), label, der, created), CKR_OK);

  StoreIndexEntry entry;
  const ObjectStoreContents store = ReadObjectStore(record_);
  ASSERT_TRUE(store.index.has_value());
  const auto encodings = SplitIndex(*store.index);
  ASSERT_EQ(encodings.size(), 1u);
  // The created object keeps the exact bytes of its index entry, which ties it to that entry on
  // the card.
  EXPECT_EQ(created->store_entry, encodings[0]);
  ASSERT_EQ(ReadIndexEntry(encodings[0], entry), CKR_OK);
  const KeyApplicationAid aid = MakeKeyApplicationAid(0x02);
  EXPECT_EQ(entry.application, Bytes(aid.begin(), aid.end()));
  EXPECT_EQ(entry.label, label);
  EXPECT_EQ(entry.identifier, id);
  EXPECT_EQ(entry.public_point, Bytes(33, 0x3C));

  // The public listing shows the key's public key, then the certificate.
  const TokenObjectList listed = device_.ListPublicObjects(0, 0x101, record_);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]->ObjectClass(), CKO_PUBLIC_KEY);
  EXPECT_EQ(*listed[0]->FindAttribute(CKA_ID), id);
  // The 33 point bytes come back inside an OCTET STRING, 04 21 and then the point, 35 bytes in
  // all. They come from the stored certificate and not from the key in public_keys_, whose point
  // is filled with 0x04.
  Bytes ec_point = {0x04, 33};
  ec_point.resize(35, 0x3C);
  EXPECT_EQ(*listed[0]->FindAttribute(CKA_EC_POINT), ec_point);
  EXPECT_EQ(listed[0]->key_application, public_keys_[0]->key_application);
  EXPECT_EQ(listed[1]->ObjectClass(), CKO_CERTIFICATE);
  EXPECT_EQ(*listed[1]->FindAttribute(CKA_VALUE), der);
  EXPECT_EQ(*listed[1]->FindAttribute(CKA_LABEL), label);

  created->handle = 8;
  ASSERT_EQ(device_.DestroyObject(record_, certificates_, public_keys_, data_objects_, created),
            CKR_OK);
  // The listed public key came from the certificate's entry, so it disappears with it, while the
  // session's own key object stays in its list.
  EXPECT_TRUE(device_.ListPublicObjects(0, 0x101, record_).empty());
  EXPECT_EQ(public_keys_.size(), 1u);
}

TEST_F(CardObjects, RefusedTemplatesWriteNothing) {
  test::CertificateRequest request;
  request.subject_key_identifier = Bytes(32, 0x01);  // no key has it
  Bytes der = test::MakeCertificate(request).der;
  Bytes label = Text("x"), value = Text("v");
  // A full CK_ULONG with a valid class value. The case below declares its length as 1, so the
  // length is what makes the template inconsistent.
  CK_ULONG short_class = 1;
  CK_OBJECT_CLASS key_class = CKO_SECRET_KEY;
  std::shared_ptr<TokenObject> created;
  struct Case {
    std::vector<CK_ATTRIBUTE> entries;
    CK_RV expected;
  };
  // The cases go from an empty template to one that fails only at the key lookup, and each has one
  // reason to be refused. The expected codes differ, so they also show which check stopped the
  // request.
  const Case cases[] = {
      {{}, CKR_TEMPLATE_INCOMPLETE},
      {{{CKA_VALUE, value.data(), value.size()}}, CKR_TEMPLATE_INCOMPLETE},
      {{{CKA_CLASS, &kDataClass, sizeof kDataClass}}, CKR_TEMPLATE_INCOMPLETE},
      {{{CKA_CLASS, &short_class, 1}, {CKA_VALUE, value.data(), value.size()}},
       CKR_TEMPLATE_INCONSISTENT},
      {{{CKA_CLASS, &key_class, sizeof key_class}, {CKA_VALUE, value.data(), value.size()}},
       CKR_ARGUMENTS_BAD},
      {{{CKA_CLASS, &kDataClass, sizeof kDataClass},
        {CKA_LABEL, label.data(), label.size()},
        {CKA_VALUE, value.data(), value.size()}},
       CKR_ARGUMENTS_BAD},  // no application
      {{{CKA_CLASS, &kCertificateClass, sizeof kCertificateClass},
        {CKA_VALUE, value.data(), value.size()}},
       CKR_FUNCTION_FAILED},  // not a certificate
      {{{CKA_CLASS, &kCertificateClass, sizeof kCertificateClass},
        {CKA_VALUE, der.data(), der.size()}},
       CKR_ARGUMENTS_BAD},  // no key of the slot has its identifier
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(Create(cases[i].entries, created), cases[i].expected) << i;
  }
  EXPECT_EQ(store_.updates, 0);
  EXPECT_TRUE(data_objects_.empty());

  // A key is not removed this way.
  auto key = PublicKey(Bytes(32, 2));
  public_keys_.push_back(key);
  EXPECT_EQ(device_.DestroyObject(record_, certificates_, public_keys_, data_objects_, key),
            CKR_ACTION_PROHIBITED);
  EXPECT_EQ(store_.updates, 0);
}

// Card data need not be what this module writes: keys without CKA_ID or with
// a long one, certificates that lack attributes. None of it makes an
// unrelated write drop a certificate entry.
TEST_F(CardObjects, NoWriteErasesWhatItDidNotMeanToChange) {
  const Bytes id(32, 0x5E), label = Text("kept");
  Bytes der;
  std::shared_ptr<TokenObject> certificate;
  ASSERT_EQ(CreateKeyCertificate(id, Bytes(33, 0x3C), label, der, certificate), CKR_OK);
  const auto index_before = SplitIndex(*ReadObjectStore(record_).index);
  ASSERT_EQ(index_before.size(), 1u);

  auto no_id = PublicKey(id);
  // One key has no identifier, and the other has 40 bytes whose first 32 equal the real one, so a
  // comparison by prefix would take it for a match. Both go in front of the proper key, where a
  // search meets them first.
  no_id->attributes.erase(CKA_ID);
  auto long_id = PublicKey(Bytes(40, 0x5E));
  public_keys_.insert(public_keys_.begin(), {no_id, long_id});
  auto bare = std::make_shared<TokenObject>();
  bare->attributes[CKA_CLASS] = UlongBytes(CKO_CERTIFICATE);
  certificates_.push_back(bare);

  Bytes application = Text("app"), value = Text("v");
  std::shared_ptr<TokenObject> data;
  ASSERT_EQ(CreateData(label, application, value, data), CKR_OK);
  const ObjectStoreContents store = ReadObjectStore(record_);
  ASSERT_TRUE(store.index && store.data_list);
  // Comparing the encoded entries shows that adding the data object left the certificate's entry
  // the same byte for byte.
  EXPECT_EQ(SplitIndex(*store.index), index_before);
}

// A certificate whose key is not a DSTU 4145 key (here P-256, as any
// `openssl req -x509` makes) is stored, listed and survives later writes.
TEST_F(CardObjects, ForeignKeyCertificateStaysReadable) {
  const Bytes id(32, 0x61), label = Text("p-256");
  Bytes der;
  std::shared_ptr<TokenObject> created;
  ASSERT_EQ(CreateKeyCertificate(id, {}, label, der, created), CKR_OK);
  Bytes application = Text("app"), value = Text("v");
  std::shared_ptr<TokenObject> data;
  ASSERT_EQ(CreateData(label, application, value, data), CKR_OK);
  const TokenObjectList listed = device_.ListPublicObjects(0, 0x101, record_);
  ASSERT_EQ(listed.size(), 2u);  // the data object and the certificate; no DSTU key to show
  // The data object comes first in the listing, so the certificate is at index 1.
  EXPECT_EQ(listed[1]->ObjectClass(), CKO_CERTIFICATE);
  EXPECT_EQ(*listed[1]->FindAttribute(CKA_VALUE), der);
  EXPECT_EQ(*listed[1]->FindAttribute(CKA_ID), id);
}

// An object created in a session, and the copy a later listing makes of its
// entry, name the same entry: destroying either removes it from the card.
TEST_F(CardObjects, CreatedObjectsAreDestroyedOnTheCard) {
  Bytes label = Text("notes"), application = Text("editor"), value = Text("hello");
  for (int destroy_listed = 0; destroy_listed < 2; ++destroy_listed) {
    // Only one of the two copies is handed to the destroy call, so the list is emptied before the
    // next pass.
    data_objects_.clear();
    std::shared_ptr<TokenObject> created;
    ASSERT_EQ(CreateData(label, application, value, created), CKR_OK);
    created->handle = 20;
    const TokenObjectList listed = device_.ListPublicObjects(0, 0x101, record_);
    ASSERT_EQ(listed.size(), 1u);
    // The listed copy is a separate object with its own handle; the equal entry bytes are what
    // link it to the created one.
    EXPECT_EQ(listed[0]->store_entry, created->store_entry);
    listed[0]->handle = 21;
    data_objects_.push_back(listed[0]);
    ASSERT_EQ(device_.DestroyObject(record_, certificates_, public_keys_, data_objects_,
                                    destroy_listed ? listed[0] : created),
              CKR_OK);
    EXPECT_TRUE(device_.ListPublicObjects(0, 0x101, record_).empty()) << destroy_listed;
    EXPECT_FALSE(ReadObjectStore(record_).data_list.has_value());
  }
}

// A template that gives a type twice is refused before anything is built or
// written: the checks read one copy and the card would store the other.
TEST_F(CardObjects, RepeatedTypeIsInconsistent) {
  Bytes label = Text("short"), long_label(2000, 'x'), application = Text("a"), value = Text("v");
  std::shared_ptr<TokenObject> created;
  EXPECT_EQ(Create({{CKA_CLASS, &kDataClass, sizeof kDataClass},
                    {CKA_LABEL, label.data(), label.size()},
                    {CKA_APPLICATION, application.data(), application.size()},
                    {CKA_VALUE, value.data(), value.size()},
                    {CKA_LABEL, long_label.data(), long_label.size()}},
                   created),
            CKR_TEMPLATE_INCONSISTENT);
  // The long label comes last in the template, so this also shows that nothing is written before
  // the whole template has been checked.
  EXPECT_EQ(store_.updates, 0);
  EXPECT_TRUE(data_objects_.empty());
}

// The card taken out just before any one command of a create or a destroy
// (of the first, a middle or the last entry of either list): once it is
// back, a refresh lists every entry the change did not touch, and the next
// write succeeds and keeps them all.
// Data values short and long beside the certificates: a certificate added
// in front of a data list longer than itself moves the list over its own
// old place.
class EveryCutPoint : public CardObjects, public ::testing::WithParamInterface<size_t> {};

TEST_P(EveryCutPoint, KeepsTheUntouchedEntries) {
  const size_t data_size = GetParam();
  std::vector<Bytes> values, certificates;
  std::shared_ptr<TokenObject> created;
  for (uint8_t i = 0; i < 3; ++i) {
    Bytes der;
    const Bytes id(32, static_cast<uint8_t>(0x70 + i));
    ASSERT_EQ(CreateKeyCertificate(id, Bytes(33, i), Text("c"), der, created), CKR_OK);
    certificates.push_back(der);
  }
  for (uint8_t i = 0; i < 3; ++i) {
    // Lengths and fill bytes both differ, for example 40, 70 and 100 bytes, so each value can be
    // told from the others when searching a listing.
    values.push_back(Bytes(data_size + 30 * i, static_cast<uint8_t>('0' + i)));
    ASSERT_EQ(CreateData(Text("d"), Text("app"), values.back(), created), CKR_OK);
  }
  // The card image with three certificates and three data objects, put back before each attempt so
  // that every cut starts from the same state.
  const ByteString start = store_.ef0a;
  // Lets the new certificate be accepted later. The loop below never clears public_keys_, so the
  // key is there for each attempt.
  public_keys_.push_back(PublicKey(Bytes(32, 0x7F)));
  const Bytes new_certificate = CertificateFor(Bytes(32, 0x7F), Bytes(33, 9));

  // What a refresh lists: each listed value once.
  auto listed_values = [&] {
    std::vector<Bytes> out;
    for (const auto& o : device_.ListPublicObjects(0, 0x101, record_)) {
      // Public keys are skipped, as they have no CKA_VALUE to dereference.
      if (o->ObjectClass() != CKO_PUBLIC_KEY) out.push_back(*o->FindAttribute(CKA_VALUE));
    }
    return out;
  };
  enum Action { kDestroyData, kDestroyCertificate, kCreateData, kCreateCertificate };
  struct Case {
    const char* what;
    Action action;
    size_t which;
  };
  const Case cases[] = {
      {"destroy first data", kDestroyData, 0},         {"destroy middle data", kDestroyData, 1},
      {"destroy last data", kDestroyData, 2},          {"destroy first certificate", kDestroyCertificate, 0},
      {"destroy middle certificate", kDestroyCertificate, 1},
      {"destroy last certificate", kDestroyCertificate, 2},
      {"create data", kCreateData, 0},                 {"create certificate", kCreateCertificate, 0},
  };
  auto* card = shim_.readers[0].card.get();
  // A second reference keeps the card alive while the reader's own is reset. Without it the reset
  // would destroy the card in the middle of its responder, and the raw pointer would dangle.
  const auto inserted = shim_.readers[0].card;
  for (const Case& c : cases) {
    // Moves the removal one command later each time. The loop ends at the first position where the
    // change still reports success, because later cuts would no longer interrupt it.
    for (size_t cut = 1;; ++cut) {
      SCOPED_TRACE(std::string(c.what) + ", card out before command " + std::to_string(cut));
      store_.ef0a = start;
      certificates_.clear();
      data_objects_.clear();
      CK_OBJECT_HANDLE handle = 1;
      // Rebuilds the session lists from the restored card, since the previous attempt may have
      // changed both, and numbers the objects from 1.
      for (const auto& o : device_.ListPublicObjects(0, 0x101, record_)) {
        o->handle = handle++;
        if (o->ObjectClass() == CKO_CERTIFICATE) certificates_.push_back(o);
        if (o->ObjectClass() == CKO_DATA) data_objects_.push_back(o);
      }
      // Fatal checks, because the cases index these lists with positions up to 2.
      ASSERT_EQ(certificates_.size(), 3u);
      ASSERT_EQ(data_objects_.size(), 3u);
      std::vector<Bytes> untouched = certificates;
      untouched.insert(untouched.end(), values.begin(), values.end());

      size_t commands = 0;
      card->responder = [&](const Apdu& command) {
        const Apdu answer = store_(command);
        // The answer is worked out first, so the command takes effect before the card goes. With
        // cut at 3, the card leaves after the second answer and the third command finds none.
        if (++commands + 1 == cut) shim_.readers[0].card.reset();
        return answer;
      };
      // The responder cannot act before the first command, so this position is handled here.
      if (cut == 1) shim_.readers[0].card.reset();
      CK_RV rv = CKR_OK;
      switch (c.action) {
        case kDestroyData:
        case kDestroyCertificate: {
          auto& list = c.action == kDestroyData ? data_objects_ : certificates_;
          auto victim = list[c.which];
          // Copied before the call, so that the value being destroyed can be taken out of the list
          // of those that must survive.
          const Bytes value = *victim->FindAttribute(CKA_VALUE);
          std::erase(untouched, value);
          rv = device_.DestroyObject(record_, certificates_, public_keys_, data_objects_, victim);
          break;
        }
        case kCreateData:
          rv = CreateData(Text("new"), Text("app"), Text("new value"), created);
          break;
        case kCreateCertificate:
          rv = CreateCertificate(new_certificate, Text("new"), created);
          break;
      }
      shim_.readers[0].card = inserted;
      // The counting responder is replaced before the listing below, whose commands would
      // otherwise be counted too and could take the card out again. It also refers to variables of
      // this pass.
      card->responder = [this](const Apdu& command) { return store_(command); };

      std::vector<Bytes> listed = listed_values();
      // Only the untouched values are checked: whether an interrupted change took effect is left
      // open, since either outcome is acceptable.
      for (const Bytes& value : untouched) EXPECT_NE(std::ranges::find(listed, value), listed.end());

      // A further write shows that the store is still usable after the interruption and that this
      // write, too, drops none of the survivors.
      Bytes after = Text("after the cut");
      ASSERT_EQ(CreateData(Text("later"), Text("app"), after, created), CKR_OK);
      listed = listed_values();
      untouched.push_back(after);
      for (const Bytes& value : untouched) EXPECT_NE(std::ranges::find(listed, value), listed.end());
      if (rv == CKR_OK) break;
      // Stops a change that never succeeds from looping for ever.
      ASSERT_LT(cut, 200u);
    }
  }
}

// The three data values come to 210 bytes in total for 40, and to 840 for 250.
INSTANTIATE_TEST_SUITE_P(DataSizes, EveryCutPoint, ::testing::Values(40u, 250u));

}  // namespace
}  // namespace lumvarin
