/*
 * Checks how certificates are parsed and how CardBrevanta::ListPublicObjects turns a card's object
 * store into PKCS #11 objects. MakeCertificate builds real certificates with OpenSSL together with
 * the field values expected from them. In the listing tests, Entry and Store encode such
 * certificates into a store image, or a test writes the image by hand; StoreCard then serves it
 * through the shim reader in answer to SELECT and READ BINARY. List must run after the image is in
 * place, and the tests compare the order, attributes and origin of what it returns, including for
 * damaged and very large stores.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "card/card_brevanta.h"
#include "card/certificate.h"
#include "card/key_application.h"
#include "card/object_store.h"
#include "card/pcsc.h"
#include "card/point_conversion.h"
#include "card/token_object.h"
#include "tests/support/connected_reader.h"
#include "tests/support/pcsc_shim.h"
#include "tests/support/vectors.h"
#include "tests/support/watchdog.h"

namespace lumvarin {
namespace {

using test::Apdu;
using test::FromHex;
using test::ToHex;

ByteString Text(const std::string& s) { return ByteString(s.begin(), s.end()); }

// What a test expects to read back. Subject and issuer are kept without their outer SEQUENCE
// header, and the serial as the INTEGER's value bytes.
struct Certificate {
  ByteString der, subject, issuer, serial, key_identifier;
};

// A certificate made by OpenSSL, with a subject key identifier unless asked
// otherwise; validity as UTCTime from not_before to not_after.
Certificate MakeCertificate(const char* not_before, const char* not_after, bool with_ski = true) {
  // Each call makes a fresh key, so two certificates with the same dates still differ in key
  // identifier and encoding.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x509 = X509_new();
  X509_set_version(x509, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x509), 0x1234567);
  // ASN1_TIME_set_string takes the type from the text: 260101120000Z, with a two-digit year, gives
  // UTCTime, while a four-digit year gives GeneralizedTime.
  ASN1_TIME_set_string(X509_getm_notBefore(x509), not_before);
  ASN1_TIME_set_string(X509_getm_notAfter(x509), not_after);
  X509_set_pubkey(x509, key);
  X509_NAME* name = X509_get_subject_name(x509);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("card holder"), -1, -1, 0);
  // The name is copied, which makes the certificate self-issued and lets one expected value serve
  // for both subject and issuer.
  X509_set_issuer_name(x509, name);
  if (with_ski) {
    // The "hash" form is computed from the subject's public key, so the key has to be set before
    // this point. Signing comes afterwards because the signature covers the extensions.
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, x509, x509, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_key_identifier, "hash");
    X509_add_ext(x509, ext, -1);
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
  }
  X509_sign(x509, key, EVP_sha256());

  Certificate c;
  unsigned char* der = nullptr;
  const int n = i2d_X509(x509, &der);
  c.der.assign(der, der + n);
  OPENSSL_free(der);
  unsigned char* name_der = nullptr;
  const int m = i2d_X509_NAME(name, &name_der);
  // Skips one tag byte and one length byte, which is right only while the name stays below 128
  // bytes.
  c.subject.assign(name_der + 2, name_der + m);  // the SEQUENCE's value (short form here)
  c.issuer = c.subject;
  OPENSSL_free(name_der);
  c.serial = {0x01, 0x23, 0x45, 0x67};
  // The returned pointer belongs to x509, so its bytes are copied before the certificate is freed.
  if (const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x509)) {
    c.key_identifier.assign(ski->data, ski->data + ski->length);
  }
  X509_free(x509);
  EVP_PKEY_free(key);
  return c;
}

TEST(ParseCertificate, ReadsTheFieldsObjectsShow) {
  const Certificate made = MakeCertificate("260101120000Z", "491231235959Z");
  ParsedCertificate parsed;
  ASSERT_EQ(ParseCertificate(made.der, parsed), static_cast<CK_RV>(CKR_OK));
  EXPECT_EQ(parsed.certificate, made.der);
  EXPECT_EQ(parsed.serial_number, made.serial);
  EXPECT_EQ(parsed.subject, made.subject);
  EXPECT_EQ(parsed.issuer, made.issuer);
  // Dates are compared as eight digits, YYYYMMDD, without a terminating zero: 260101120000Z gives
  // 20260101.
  EXPECT_EQ(std::string(parsed.start_date, parsed.start_date + 8), "20260101");
  EXPECT_EQ(std::string(parsed.end_date, parsed.end_date + 8), "20491231");
  EXPECT_EQ(parsed.subject_key_identifier, made.key_identifier);
  // OpenSSL's "hash" identifier is a SHA-1 digest, hence 20 bytes.
  ASSERT_EQ(parsed.subject_key_identifier.size(), 20u);
  ASSERT_FALSE(parsed.public_key_info.empty());
  EXPECT_EQ(parsed.public_key_info[0], 0x00);  // unused-bits byte first
  EXPECT_EQ(parsed.public_key_info.size(), 1u + 65u);  // uncompressed P-256 point
}

TEST(ParseCertificate, CenturyFollowsTheFirstYearDigit) {
  // The two dates sit on either side of the X.509 rule for two-digit years: 50 to 99 mean 19xx and
  // 00 to 49 mean 20xx.
  const Certificate made = MakeCertificate("500101000000Z", "491231235959Z");
  ParsedCertificate parsed;
  ASSERT_EQ(ParseCertificate(made.der, parsed), static_cast<CK_RV>(CKR_OK));
  EXPECT_EQ(std::string(parsed.start_date, parsed.start_date + 8), "19500101");
  EXPECT_EQ(std::string(parsed.end_date, parsed.end_date + 8), "20491231");
}

TEST(ParseCertificate, RefusesGeneralizedTimeAndGarbage) {
  // OpenSSL writes dates from 2050 on as GeneralizedTime.
  const Certificate late = MakeCertificate("20260101000000Z", "20600101000000Z");
  ParsedCertificate parsed;
  EXPECT_EQ(ParseCertificate(late.der, parsed), static_cast<CK_RV>(CKR_FUNCTION_FAILED));
  // A refused certificate must not leave its bytes in the result, where a caller could take them
  // for a parsed one.
  EXPECT_TRUE(parsed.certificate.empty());
  const Certificate good = MakeCertificate("260101120000Z", "300101000000Z");
  // The outer length still announces the whole certificate, so the value runs past the half that
  // is left.
  ByteString cut(good.der.begin(), good.der.begin() + good.der.size() / 2);
  EXPECT_EQ(ParseCertificate(cut, parsed), static_cast<CK_RV>(CKR_FUNCTION_FAILED));
  EXPECT_EQ(ParseCertificate({}, parsed), static_cast<CK_RV>(CKR_FUNCTION_FAILED));
  // The outer SEQUENCE announces five bytes but only four follow.
  EXPECT_EQ(ParseCertificate(FromHex("300530030201"), parsed),
            static_cast<CK_RV>(CKR_FUNCTION_FAILED));
}

TEST(ParseCertificate, WithoutKeyIdentifierTheRestStillReads) {
  const Certificate made = MakeCertificate("260101120000Z", "300101000000Z", false);
  ParsedCertificate parsed;
  ASSERT_EQ(ParseCertificate(made.der, parsed), static_cast<CK_RV>(CKR_OK));
  EXPECT_TRUE(parsed.subject_key_identifier.empty());
  EXPECT_EQ(parsed.serial_number, made.serial);
}

// A card that serves an object store image: SELECT EF0A and READ BINARY.
struct StoreCard {
  ByteString image;
  // Set by the SELECT below and not cleared again. Until then a READ BINARY gets 6A82, so the
  // reader has to select first.
  bool selected = false;

  Apdu operator()(const Apdu& c) {
    if (c == FromHex("00a40800063f00df01ef0a")) {
      selected = true;
      // The third and fourth bytes carry the file size, high byte first: an image of 8192 bytes
      // answers 20 00. An image must therefore stay below 65536 bytes.
      return {0x85, 0x0D, static_cast<uint8_t>(image.size() >> 8),
              static_cast<uint8_t>(image.size()), 0x90, 0x00};
    }
    if (c.size() == 5 && c[1] == 0xB0 && selected) {
      // P1 and P2 form the offset, and a length byte of 0 asks for 256 bytes, as in short ISO 7816
      // commands.
      const size_t offset = (c[2] << 8) | c[3];
      const size_t count = c[4] == 0 ? 256 : c[4];
      // A read that runs even one byte past the end is refused whole, not shortened, so the last
      // read must be cut to the size that SELECT reported.
      if (offset + count > image.size()) return {0x6B, 0x00};
      Apdu r(image.begin() + offset, image.begin() + offset + count);
      r.insert(r.end(), {0x90, 0x00});
      return r;
    }
    return {0x6A, 0x82};
  }
};

class PublicListing : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ShimCard* card = test::ConnectReader(shim_, device_, record_);
    ASSERT_NE(card, nullptr);
    // The lambda goes through the fixture's card_, so an image assigned later in a test is the one
    // served.
    card->responder = [this](const Apdu& c) { return card_(c); };
    record_.device_type = kDeviceTypeBrevanta;  // as recognition leaves it
  }

  // Builds a well-formed index entry in which the type byte also fills the identifier and the
  // point, so an expected value can be worked out from the type alone. The point has nothing to do
  // with the P-256 key inside the certificate, which shows whether a listed key came from the
  // entry or from the certificate.
  CertInfoTag Entry(uint8_t type_byte, const Certificate& c, const std::string& label) {
    const KeyApplicationAid aid = MakeKeyApplicationAid(type_byte);
    CertInfoTag entry;
    entry.application.assign(aid.begin(), aid.end());
    entry.identifier = ByteString(32, type_byte);
    entry.label = Text(label);
    entry.certificate = c.der;
    const size_t n = FieldLength(KeyTypeOf(type_byte));
    // A BIT STRING value: 00 for no unused bits, then an OCTET STRING holding the point. For type
    // 0x02 that is 00 04 21 and 33 bytes. The single length byte holds because the lengths used
    // are below 128.
    entry.public_key_info = {0x00, 0x04, static_cast<uint8_t>(n)};
    entry.public_key_info.resize(3 + n, type_byte);
    return entry;
  }

  // Encodes the entries in the order given and pads the image to 8192 bytes. A failed check here
  // returns from this helper only, not from the test that called it.
  void Store(const std::vector<CertInfoTag>& certificates, const std::vector<DataInfoTag>& data) {
    StoreEntries entries;
    for (const auto& c : certificates) entries.index.push_back(EncodeIndexEntry(c));
    for (const auto& d : data) entries.data.push_back(EncodeDataEntry(d));
    uint32_t index_length = 0;
    card_.image = BuildObjectStoreImage(entries, 8192, index_length);
    ASSERT_EQ(card_.image.size(), 8192u);
  }

  TokenObjectList List() { return device_.ListPublicObjects(0, 0x101, record_); }

  static std::string Label(const TokenObject& o) {
    const Bytes* label = o.FindAttribute(CKA_LABEL);
    return label ? std::string(label->begin(), label->end()) : "";
  }

  test::PcscShim shim_;
  StoreCard card_;
  CardBrevanta device_;
  SlotRecord record_;
};

// Data objects first, then per index entry its public key and certificate.
TEST_F(PublicListing, DataObjectsThenKeyAndCertificatePerEntry) {
  const Certificate c0 = MakeCertificate("260101120000Z", "300101000000Z");
  const Certificate c2 = MakeCertificate("260101120000Z", "300101000000Z");
  Store({Entry(0x02, c0, "first"), Entry(0x22, c2, "third")},
        {{{}, Text("note"), Text("hello"), Text("app")}});
  const TokenObjectList objects = List();
  ASSERT_EQ(objects.size(), 5u);
  EXPECT_EQ(objects[0]->ObjectClass(), CKO_DATA);
  EXPECT_EQ(Label(*objects[0]), "note");
  const struct {
    size_t at;
    uint8_t type_byte;
    const Certificate* c;
    const char* label;
  } entries[] = {{1, 0x02, &c0, "first"}, {3, 0x22, &c2, "third"}};
  // An entry's key and certificate are neighbours, with the key at e.at. One data object and two
  // pairs give the positions 1 and 3.
  for (const auto& e : entries) {
    const TokenObject& key = *objects[e.at];
    const TokenObject& cert = *objects[e.at + 1];
    EXPECT_EQ(key.ObjectClass(), CKO_PUBLIC_KEY);
    EXPECT_EQ(Label(key), e.label);
    // The two CKA_ID values have different sources: the key takes the entry's 32-byte identifier,
    // the certificate its own subject key identifier.
    EXPECT_EQ(*key.FindAttribute(CKA_ID), ByteString(32, e.type_byte));
    ByteString point = {0x04, 33};
    point.resize(35, e.type_byte);
    EXPECT_EQ(*key.FindAttribute(CKA_EC_POINT), point);
    EXPECT_EQ(key.size, 35u);
    const auto tag = SlotDataTagBytes(MakeKeyApplicationAid(e.type_byte));
    EXPECT_EQ(key.key_application, ByteString(tag.begin(), tag.end()));
    EXPECT_TRUE(key.IsTrue(CKA_VERIFY));
    EXPECT_FALSE(key.IsTrue(CKA_PRIVATE));
    // The private listing's test expects the same 25 attributes on its public key, so the two
    // counts change together.
    EXPECT_EQ(key.attributes.size(), 25u);
    EXPECT_EQ(key.slot_id, 0x101u);

    EXPECT_EQ(cert.ObjectClass(), CKO_CERTIFICATE);
    EXPECT_EQ(Label(cert), e.label);
    EXPECT_EQ(*cert.FindAttribute(CKA_VALUE), e.c->der);
    EXPECT_EQ(*cert.FindAttribute(CKA_ID), e.c->key_identifier);
    EXPECT_EQ(cert.slot_id, 0x101u);
    EXPECT_EQ(cert.attributes.size(), 24u);
  }
}

// An entry is listed as far as it can be read: one of another application
// or key type still shows its certificate, without a public key; one whose
// certificate does not parse shows nothing.
TEST_F(PublicListing, EntriesAreListedAsFarAsTheyRead) {
  const Certificate good = MakeCertificate("260101120000Z", "300101000000Z");
  const Certificate late = MakeCertificate("20260101000000Z", "20600101000000Z");
  CertInfoTag foreign = Entry(0x02, good, "foreign");
  foreign.application[1] = 'X';  // not this card family's application
  CertInfoTag odd_type = Entry(0x03, good, "odd type");
  CertInfoTag short_point = Entry(0x04, good, "short point");
  // The encoding is well formed and only the length is wrong: 0x21 is 33 bytes where type 0x04
  // needs 54. The certificate beside it must survive.
  short_point.public_key_info = {0x00, 0x04, 0x21};  // a 257-bit point for a 431-bit key
  short_point.public_key_info.resize(3 + 33, 0x44);
  Store({Entry(0x02, late, "late"), foreign, odd_type, short_point, Entry(0x04, good, "kept")}, {});
  const TokenObjectList objects = List();
  std::vector<std::pair<CK_OBJECT_CLASS, std::string>> shown;
  for (const auto& o : objects) shown.emplace_back(*o->ObjectClass(), Label(*o));
  EXPECT_EQ(shown, (std::vector<std::pair<CK_OBJECT_CLASS, std::string>>{
                       {CKO_CERTIFICATE, "foreign"},
                       {CKO_CERTIFICATE, "odd type"},
                       {CKO_CERTIFICATE, "short point"},
                       {CKO_PUBLIC_KEY, "kept"},
                       {CKO_CERTIFICATE, "kept"}}));
  ASSERT_EQ(objects.size(), 5u);
  EXPECT_EQ(objects[3]->size, 56u);  // 431-bit point: 04, 54, 54 bytes
  // Each object names the entry it came from.
  const auto encodings = SplitIndex(std::span(card_.image).subspan(4));
  ASSERT_EQ(encodings.size(), 5u);
  EXPECT_EQ(objects[0]->store_entry, encodings[1]);
  EXPECT_EQ(objects[3]->store_entry, encodings[4]);
  EXPECT_EQ(objects[4]->store_entry, encodings[4]);
}

TEST_F(PublicListing, ReaderWithoutARecognisedCardIsNotRead) {
  const Certificate c = MakeCertificate("260101120000Z", "300101000000Z");
  Store({Entry(0x02, c, "first")}, {});
  // The store is filled and readable, so an empty result can come only from the device type.
  record_.device_type = kDeviceTypeGeneric;
  EXPECT_TRUE(List().empty());
  EXPECT_TRUE(shim_.readers[0].card->commands.empty());
}

TEST_F(PublicListing, EmptyOrMissingStoreListsNothing) {
  // The file has its normal size here, but the header gives an index length of 0.
  card_.image = ByteString(8192, 0);
  EXPECT_TRUE(List().empty());
  card_.image.clear();  // SELECT answers a size of 0: no usable store
  EXPECT_TRUE(List().empty());
}

// A malformed index ends the listing: the entries before the damage are
// listed, and the call returns (it used to ask for entry n + 1 for ever).
TEST_F(PublicListing, MalformedIndexNeverHangs) {
  const Certificate c = MakeCertificate("260101120000Z", "300101000000Z");
  const ByteString good = EncodeIndexEntry(Entry(0x02, c, "good"));
  test::RunWithWatchdog("malformed index", std::chrono::seconds(20), [&] {
    // 16 bytes: an entry whose child runs past it.
    card_.image = FromHex("0000000a 3008 3006 3004 0405 0000 0000");
    EXPECT_TRUE(List().empty());
    // A good entry, then one that is cut off.
    ByteString index = {0x30, 0x82, 0, 0, 0x30, 0x82, 0, 0};
    index.insert(index.end(), good.begin(), good.end());
    // This entry announces 16 bytes and brings two. The enclosing lengths are correct, so the
    // damage shows only when the second entry is read.
    index.insert(index.end(), {0x30, 0x10, 0x04, 0x02});
    // The inner length leaves out both four-byte headers; the outer one counts the inner header
    // again, hence inner + 4.
    const size_t inner = index.size() - 8;
    index[6] = static_cast<uint8_t>(inner >> 8);
    index[7] = static_cast<uint8_t>(inner);
    index[2] = static_cast<uint8_t>((inner + 4) >> 8);
    index[3] = static_cast<uint8_t>(inner + 4);
    card_.image = {0, 0, static_cast<uint8_t>(index.size() >> 8), static_cast<uint8_t>(index.size())};
    card_.image.insert(card_.image.end(), index.begin(), index.end());
    card_.image.resize(8192, 0);
    const TokenObjectList objects = List();
    // The undamaged entry gives a public key and a certificate, and the certificate is the second.
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(Label(*objects[1]), "good");
  });
}

// Each entry is parsed once: a full-size store of 16,000 entries lists in
// well under a second (re-parsing the index for every entry took 32 s).
TEST_F(PublicListing, ListingIsLinearInTheEntries) {
  const Certificate c = MakeCertificate("260101120000Z", "300101000000Z");
  const ByteString last = EncodeIndexEntry(Entry(0x04, c, "last"));
  const size_t size = 0x7FFF;
  // Each filler entry is the two-byte empty SEQUENCE 30 00. The image header and the two SEQUENCE
  // headers take 12 bytes, so the 16 set aside keep the total within size.
  const size_t empty_entries = (size - 16 - last.size()) / 2;
  ByteString entries;
  for (size_t i = 0; i < empty_entries; ++i) entries.insert(entries.end(), {0x30, 0x00});
  // The only entry with content comes last, so the listing has to pass over every filler to find
  // it.
  entries.insert(entries.end(), last.begin(), last.end());
  ByteString inner = {0x30, 0x82, static_cast<uint8_t>(entries.size() >> 8),
                      static_cast<uint8_t>(entries.size())};
  inner.insert(inner.end(), entries.begin(), entries.end());
  ByteString index = {0x30, 0x82, static_cast<uint8_t>(inner.size() >> 8),
                      static_cast<uint8_t>(inner.size())};
  index.insert(index.end(), inner.begin(), inner.end());
  card_.image = {0, 0, static_cast<uint8_t>(index.size() >> 8), static_cast<uint8_t>(index.size())};
  card_.image.insert(card_.image.end(), index.begin(), index.end());
  ASSERT_LE(card_.image.size(), size);
  card_.image.resize(size, 0);
  // Guards the load itself: if the last entry grew too large, the timing below would prove little.
  ASSERT_GT(empty_entries, 15000u);
  test::RunWithWatchdog("16,000 entries", std::chrono::seconds(20), [&] {
    const auto start = std::chrono::steady_clock::now();
    const TokenObjectList objects = List();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(Label(*objects[1]), "last");
    // The limit leaves room for slow machines and still fails if the cost grows with the square of
    // the entry count.
    EXPECT_LT(elapsed, std::chrono::seconds(2));
  });
}

// CKA_EC_POINT is DER for every length, and a point that cannot be of the
// key's curve gives no public-key object at all.
TEST_F(PublicListing, EcPointsAreDer) {
  // 130 is 0x82, above the 127 that a single length byte can hold, so the header becomes 04 81 82
  // and the value has 3 + 130 = 133 bytes.
  const ByteString long_point(130, 0x77);
  const ByteString value = EcPointValue(long_point);
  ASSERT_EQ(value.size(), 133u);
  EXPECT_EQ(test::ToHex(value.data(), 4), "04818277");
  EXPECT_EQ(test::ToHex(EcPointValue(ByteString(33, 1))).substr(0, 6), "042101");

  const Certificate c = MakeCertificate("260101120000Z", "300101000000Z");
  CertInfoTag entry = Entry(0x02, c, "long");
  // The long point is encoded correctly, so only its length, 130 bytes where type 0x02 needs 33,
  // can rule the key out.
  entry.public_key_info = {0x00, 0x04, 0x81, 0x82};
  entry.public_key_info.insert(entry.public_key_info.end(), long_point.begin(), long_point.end());
  Store({entry, Entry(0x02, c, "short")}, {});
  const TokenObjectList objects = List();
  size_t keys = 0;
  for (const auto& o : objects) {
    if (o->ObjectClass() != CKO_PUBLIC_KEY) continue;
    ++keys;
    const Bytes* point = o->FindAttribute(CKA_EC_POINT);
    ASSERT_NE(point, nullptr);
    size_t consumed = 0;
    EXPECT_EQ(Tag::Parse(*point, consumed)->number(), kTagOctetString);
    // Having consumed the whole attribute shows that the length is right and no bytes trail behind
    // the point.
    EXPECT_EQ(consumed, point->size());
    EXPECT_EQ(Label(*o), "short");
  }
  EXPECT_EQ(keys, 1u);
  EXPECT_EQ(objects.size(), 3u);  // both certificates, one key
}

// A certificate's CKA_VALUE is the stored certificate whole, also when its
// outer length is not in the shortest form.
TEST_F(PublicListing, CertificateValueIsTheStoredValueWhole) {
  const Certificate c = MakeCertificate("260101120000Z", "300101000000Z");
  // The next line relies on a header of 30 82 and two length bytes, so the certificate has to be
  // at least 256 bytes long.
  ASSERT_EQ(c.der[1], 0x82);
  // The same length in three bytes with a leading zero, which DER forbids but BER allows. The
  // result is one byte longer than c.der, so a value that was parsed and encoded again would not
  // match.
  ByteString ber = {0x30, 0x83, 0x00, c.der[2], c.der[3]};
  ber.insert(ber.end(), c.der.begin() + 4, c.der.end());
  CertInfoTag entry = Entry(0x02, c, "ber");
  entry.certificate = ber;
  Store({entry}, {});
  const TokenObjectList objects = List();
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(*objects[1]->FindAttribute(CKA_VALUE), ber);
  EXPECT_EQ(objects[1]->size, ber.size());
}

}  // namespace
}  // namespace lumvarin
