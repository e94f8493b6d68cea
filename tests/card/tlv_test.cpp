/*
 * Checks the TLV code under the card objects: Tag::Parse and Serialize, Tag::Assign, the length
 * helpers and the search for children. Most inputs are short hex strings, spaced so that tag,
 * length and value stand apart, and malformed ones must throw TLVException. The last test parses
 * and re-encodes a real OpenSSL certificate, so that both directions are checked on data made by
 * other code.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "card/tlv.h"
#include "tests/support/vectors.h"

namespace lumvarin {
namespace {

using test::FromHex;

// Serialize must fill exactly the space that EncodedSize announced, so each use also checks that
// the two agree.
std::vector<uint8_t> Encode(const Tag& tag) {
  std::vector<uint8_t> out(tag.EncodedSize());
  EXPECT_EQ(tag.Serialize(out), out.size());
  return out;
}

TEST(Tlv, EmptyValues) {
  auto octets = Tag::Parse(FromHex("0400"));
  EXPECT_EQ(octets->number(), 0x04u);
  EXPECT_TRUE(octets->value().empty());
  auto sequence = Tag::Parse(FromHex("3000"));
  EXPECT_TRUE(sequence->constructed());
  EXPECT_TRUE(sequence->children().empty());
}

TEST(Tlv, MultiByteTagNumbers) {
  auto three = Tag::Parse(FromHex("1f8101 02 aabb"));
  // When the low five bits of the first byte are all ones, more tag bytes follow, and each with
  // its top bit set announces another. number() keeps these bytes as they stand, so 1F 81 01
  // becomes 0x1F8101 and not the decoded 129.
  EXPECT_EQ(three->number(), 0x1F8101u);
  EXPECT_EQ(test::ToHex(three->value().data(), three->value().size()), "aabb");
  auto two = Tag::Parse(FromHex("1f0100"));
  EXPECT_EQ(two->number(), 0x1F01u);
  EXPECT_EQ(Encode(*two), FromHex("1f0100"));
}

TEST(Tlv, MalformedInputIsRejected) {
  const char* cases[] = {
      "",                  // nothing
      "0000",              // first byte 00
      "ff00",              // first byte FF
      "c100",              // class bits 11 in the last tag byte
      "1f",                // tag cut short
      "1f818101 00",       // four tag bytes
      "1f8000",            // three-byte tag, then no length
      "1f8080",            // tag never ends within three bytes
      "30 80 0000",        // indefinite length
      "30 85 0100000000",  // five length bytes
      "04 03 aabb",        // value runs past the input
      "30 04 0403 00aa",   // child runs past its parent
      "04 81",             // long form cut short
  };
  for (const char* hex : cases) {
    EXPECT_THROW(Tag::Parse(FromHex(hex)), TLVException) << hex;
  }
  // The second byte also has its low five bits set, but only its top bit could announce a third
  // byte, so the tag ends there.
  EXPECT_NO_THROW(Tag::Parse(FromHex("1f1f00")));  // a well-formed two-byte number
}

TEST(Tlv, AssignValidatesTagNumbers) {
  // C++ has no arrays of length zero, so one element is declared and a span of length 0 is passed.
  const uint8_t none[1] = {};
  struct Case {
    uint32_t number;
    // The number has to be a complete tag. 0x1F lacks its second byte, 0x1F81 and 0xBFFF80 end on
    // a byte that announces another, 0x0401 goes on after a finished one-byte tag, and 0x1F0101
    // after a finished two-byte one.
    bool ok;
  } cases[] = {{0x04, true},      {0x1F, false},     {0x00, false},    {0xFF, false},
               {0xC1, false},     {0x1F01, true},    {0x1F81, false},  {0x0401, false},
               {0x1F8101, true},  {0x1F0101, false}, {0xBFFF7F, true}, {0xBFFF80, false},
               {0x1F817F, true},  {0x01000000, false}};
  for (const auto& c : cases) {
    Tag tag;
    if (c.ok) {
      EXPECT_NO_THROW(tag.Assign(c.number, std::span(none, 0))) << std::hex << c.number;
    } else {
      EXPECT_THROW(tag.Assign(c.number, std::span(none, 0)), TLVException) << std::hex << c.number;
    }
  }
}

TEST(Tlv, LengthForms) {
  struct Case {
    size_t length;
    const char* header;
  } cases[] = {{0, "04 00"}, {127, "04 7f"}, {128, "04 81 80"}, {200, "04 81 c8"},
               {255, "04 81 ff"}, {256, "04 82 01 00"}, {70000, "04 83 01 11 70"}};
  for (const auto& c : cases) {
    std::vector<uint8_t> value(c.length, 0xA5);
    std::string header(c.header);
    std::erase(header, ' ');
    const std::vector<uint8_t> expected_header = FromHex(header);
    ASSERT_EQ(EncodedTlvSize(kTagOctetString, c.length), expected_header.size() + c.length);
    std::vector<uint8_t> out(expected_header.size() + c.length);
    EXPECT_EQ(EncodeTlv(out, 0, kTagOctetString, value), out.size());
    EXPECT_TRUE(std::equal(expected_header.begin(), expected_header.end(), out.begin()))
        << c.length;
    auto parsed = Tag::Parse(out);
    EXPECT_EQ(parsed->value().size(), c.length);
  }
  // EncodeTlv continues at the offset it is given.
  std::vector<uint8_t> out(6, 0xEE);
  const uint8_t one[] = {0x42};
  // The result is the offset after the element, not the number of bytes written: 3 + 3 = 6. It can
  // be passed on as the offset of the next element.
  EXPECT_EQ(EncodeTlv(out, 3, kTagOctetString, one), 6u);
  EXPECT_EQ(out, FromHex("eeeeee040142"));
}

TEST(Tlv, ReadDerLengthAdvancesPastTheLength) {
  // Five lengths follow each other, in 1, 2, 3, 5 and 1 bytes, so position goes through 1, 3, 6,
  // 11 and 12. A count of four length bytes is accepted here, while Parse refuses five.
  const std::vector<uint8_t> bytes = FromHex("05 8105 820100 8400010000 00");
  size_t position = 0;
  EXPECT_EQ(ReadDerLength(bytes, position), 5u);
  EXPECT_EQ(position, 1u);
  EXPECT_EQ(ReadDerLength(bytes, position), 5u);  // non-minimal 81 05 is accepted
  EXPECT_EQ(position, 3u);
  EXPECT_EQ(ReadDerLength(bytes, position), 256u);
  EXPECT_EQ(position, 6u);
  EXPECT_EQ(ReadDerLength(bytes, position), 0x10000u);
  EXPECT_EQ(position, 11u);
  EXPECT_EQ(ReadDerLength(bytes, position), 0u);
  EXPECT_EQ(position, 12u);
  EXPECT_THROW(ReadDerLength(bytes, position), TLVException);  // past the end
}

TEST(Tlv, CountSignificantBytes) {
  // Zero counts as no bytes at all, a case that callers sizing a field have to allow for.
  EXPECT_EQ(CountSignificantBytes(0), 0);
  EXPECT_EQ(CountSignificantBytes(0x7F), 1);
  EXPECT_EQ(CountSignificantBytes(0x100), 2);
  EXPECT_EQ(CountSignificantBytes(0x1F8101), 3);
  EXPECT_EQ(CountSignificantBytes(0xFFFFFFFF), 4);
}

TEST(Tlv, ChildWithNonMinimalLengthDoesNotShiftItsSiblings) {
  // The first child takes five bytes, though its shortest encoding has four. Stepping on by the
  // shortest size would start the second child at BB, so the bytes actually read must be counted.
  auto sequence = Tag::Parse(FromHex("3007 048102aabb 0400"));
  ASSERT_EQ(sequence->children().size(), 2u);
  EXPECT_EQ(sequence->children()[0]->value().size(), 2u);
  EXPECT_EQ(sequence->children()[1]->number(), kTagOctetString);
  EXPECT_TRUE(sequence->children()[1]->value().empty());
}

TEST(Tlv, FindChildAndFindNextChild) {
  auto sequence = Tag::Parse(FromHex("300f 0c0161 040101 0c0162 040102 0c0163"));
  auto first = sequence->FindChild(kTagUtf8String);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->value()[0], 'a');
  // There is one search position for all tag numbers. Starting from 'a' at index 0, this finds
  // index 1, and the next two searches for strings find 2 and 4.
  auto octets = sequence->FindNextChild(kTagOctetString);
  ASSERT_NE(octets, nullptr);
  EXPECT_EQ(octets->value()[0], 1);
  auto second = sequence->FindNextChild(kTagUtf8String);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->value()[0], 'b');
  EXPECT_EQ(sequence->FindNextChild(kTagUtf8String)->value()[0], 'c');
  // After the last occurrence: none, and none again.
  EXPECT_EQ(sequence->FindNextChild(kTagUtf8String), nullptr);
  // The octet string 040102 at index 3 was passed on the way to 'c', so it is not found any more
  // until FindChild starts again.
  EXPECT_EQ(sequence->FindNextChild(kTagOctetString), nullptr);
  // FindChild starts over.
  EXPECT_EQ(sequence->FindChild(kTagOctetString)->value()[0], 1);
  EXPECT_EQ(sequence->FindNextChild(kTagOctetString)->value()[0], 2);
  // A tag without children finds nothing.
  EXPECT_EQ(first->FindChild(kTagUtf8String), nullptr);
}

TEST(Tlv, DeepNestingIsRejectedNotRecursedInto) {
  // Starts at two bytes and grows by two per level, so 60 rounds give 122 bytes. Below 128 each
  // single length byte is valid, which leaves the depth as the only reason to refuse the input.
  std::vector<uint8_t> deep = {0x30, 0x00};
  for (int i = 0; i < 60; ++i) {
    std::vector<uint8_t> outer = {0x30, static_cast<uint8_t>(deep.size())};
    outer.insert(outer.end(), deep.begin(), deep.end());
    deep = outer;
  }
  ASSERT_LT(deep.size(), 128u);
  EXPECT_THROW(Tag::Parse(deep), TLVException);
}

// A certificate made by OpenSSL parses into the expected tree and encodes
// back to the same bytes.
TEST(Tlv, CertificateFromOpenSslRoundTrips) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 0x1234567);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 365);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  // Enough name entries to need the long length form.
  for (const char* field : {"CN", "O", "OU", "L"}) {
    ASSERT_EQ(X509_NAME_add_entry_by_txt(
                  name, field, MBSTRING_ASC,
                  reinterpret_cast<const unsigned char*>("a name part of forty characters or so.."),
                  -1, -1, 0),
              1);
  }
  // Version 3 has to be set for the [0] element to appear: DER leaves out the default version 1,
  // and the indexes used below would shift by one.
  ASSERT_EQ(X509_set_version(cert, X509_VERSION_3), 1);
  X509_set_issuer_name(cert, name);
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  unsigned char* der = nullptr;
  const int der_length = i2d_X509(cert, &der);
  ASSERT_GT(der_length, 0);
  // Both encodings are copied into vectors, so the OpenSSL objects can be freed before parsing
  // starts.
  std::vector<uint8_t> bytes(der, der + der_length);
  unsigned char* subject_der = nullptr;
  const int subject_length = i2d_X509_NAME(name, &subject_der);
  std::vector<uint8_t> subject(subject_der, subject_der + subject_length);
  ASSERT_GT(subject.size(), 130u);
  OPENSSL_free(der);
  OPENSSL_free(subject_der);
  X509_free(cert);
  EVP_PKEY_free(key);

  auto certificate = Tag::Parse(bytes);
  EXPECT_EQ(Encode(*certificate), bytes);
  ASSERT_EQ(certificate->children().size(), 3u);  // tbs, algorithm, signature
  // The signature algorithm is a SEQUENCE too; this finds the tbs part because it comes first.
  auto tbs = certificate->FindChild(kTagSequence);
  ASSERT_NE(tbs, nullptr);
  // version [0], serial, signature algorithm, issuer, validity, subject, key
  EXPECT_EQ(tbs->children()[0]->number(), 0xA0u);
  // The top bit of 01 is clear, so the INTEGER has no leading zero byte and its value is exactly
  // these four bytes.
  EXPECT_EQ(test::ToHex(tbs->children()[1]->value().data(), 4), "01234567");
  // The certificate is self-issued, so the elements at 5 and 3 must both match the name that
  // OpenSSL encoded on its own.
  EXPECT_EQ(Encode(*tbs->children()[5]), subject);
  EXPECT_EQ(Encode(*tbs->children()[3]), subject);
  EXPECT_EQ(tbs->children()[6]->children()[1]->number(), kTagBitString);
}

}  // namespace
}  // namespace lumvarin
