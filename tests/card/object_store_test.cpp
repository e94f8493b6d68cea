#include <gtest/gtest.h>

#include <cstring>

#include "card/card_device.h"
#include "card/key_application.h"
#include "card/object_store.h"
#include "card/pcsc.h"
#include "card/token_object.h"
#include "tests/support/pcsc_shim.h"
#include "tests/support/vectors.h"

namespace lumvarin {
namespace {

using test::Apdu;
using test::FromHex;

// A card with the token flags file EF01 and the object store EF0A, answering
// SELECT by path, READ BINARY and UPDATE BINARY the way the protocol uses them.
struct FileCard {
  ByteString ef01 = ByteString(0x100, 0);
  ByteString ef0a;
  bool ef0a_selected = false;
  Apdu fcp_prefix = {0x85, 0x0D};
  std::vector<Apdu> log;

  explicit FileCard(size_t store_size) : ef0a(store_size, 0) {}

  Apdu operator()(const Apdu& c) {
    log.push_back(c);
    static const Apdu kSelectEf01 = FromHex("00a40800063f00df01ef01");
    static const Apdu kSelectEf0a = FromHex("00a40800063f00df01ef0a");
    if (c == kSelectEf01) {
      ef0a_selected = false;
      return {0x90, 0x00};
    }
    if (c == kSelectEf0a) {
      ef0a_selected = true;
      Apdu r = fcp_prefix;
      r.push_back(static_cast<uint8_t>(ef0a.size() >> 8));
      r.push_back(static_cast<uint8_t>(ef0a.size()));
      r.push_back(0x90);
      r.push_back(0x00);
      return r;
    }
    ByteString& file = ef0a_selected ? ef0a : ef01;
    size_t offset = (c[2] & 0x80) != 0 ? c[3] : (c[2] << 8 | c[3]);
    if (c.size() == 5 && c[1] == 0xB0) {
      size_t count = c[4] == 0 ? 256 : c[4];
      if (offset + count > file.size()) return {0x6B, 0x00};
      Apdu r(file.begin() + offset, file.begin() + offset + count);
      r.push_back(0x90);
      r.push_back(0x00);
      return r;
    }
    if (c.size() > 5 && c[1] == 0xD6 && c.size() == 5u + c[4]) {
      if (offset + c[4] > file.size()) return {0x6A, 0x84};
      std::copy(c.begin() + 5, c.end(), file.begin() + offset);
      return {0x90, 0x00};
    }
    return {0x6D, 0x00};
  }
};

class ObjectStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Connect(8192); }

  void Connect(size_t store_size) {
    shim_.readers = {{"Reader A", nullptr, std::nullopt, false}};
    auto model = std::make_shared<FileCard>(store_size);
    file_ = model;
    shim_.InsertCard(0).responder = [model](const Apdu& c) { return (*model)(c); };
    ASSERT_TRUE(device_.EstablishContext());
    PcscContext& pcsc = ProcessPcsc();
    pcsc.readers = {"Reader A"};
    DWORD protocol = 0;
    ASSERT_EQ(shim_.Connect(pcsc.context, "Reader A", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1,
                            &record_.card_handle, &protocol),
              SCARD_S_SUCCESS);
    record_.reader_index = 1;
    record_.protocol_pci = SCARD_PCI_T1;
  }

  size_t Updates() const {
    return std::count_if(file_->log.begin(), file_->log.end(),
                         [](const Apdu& c) { return c[1] == 0xD6; });
  }

  test::PcscShim shim_;
  CardDevice device_;
  SlotRecord record_;
  std::shared_ptr<FileCard> file_;
};

ByteString Filled(size_t n, uint8_t byte) { return ByteString(n, byte); }

// The layout worked through by hand: one certificate entry and one data
// object in an 8192-byte store.
TEST_F(ObjectStoreTest, WritesTheDocumentedLayout) {
  const KeyApplicationAid aid = MakeKeyApplicationAid(0x02);
  CertInfoTag cert{ByteString(aid.begin(), aid.end()), Filled(32, 0x1D), Filled(20, 'L'),
                   Filled(700, 0xCE), Filled(36, 0x00)};
  DataInfoTag data{{}, Filled(4, 'l'), Filled(5, 'v'), Filled(3, 'a')};
  EXPECT_EQ(GetEntryEncodedSize(cert), 813u);
  ASSERT_EQ(WriteObjectStore(record_, {cert}, {data}), CKR_OK);

  const ByteString& f = file_->ef0a;
  auto at = [&](size_t offset, size_t n) { return test::ToHex(f.data() + offset, n); };
  EXPECT_EQ(at(0, 4), "00000339");
  EXPECT_EQ(at(4, 4), "30820335");
  EXPECT_EQ(at(8, 4), "30820331");
  EXPECT_EQ(at(12, 4), "3082032d");
  EXPECT_EQ(at(16, 3), "040aa0");
  EXPECT_EQ(at(28, 3), "04201d");
  EXPECT_EQ(at(62, 3), "0c144c");
  EXPECT_EQ(at(84, 3), "8001ff");
  EXPECT_EQ(at(87, 5), "048202bcce");
  EXPECT_EQ(at(791, 5), "0324000000");
  EXPECT_EQ(at(829, 4), "30143012");
  EXPECT_EQ(at(833, 18), "0c046c6c6c6c" "0c03616161" "04057676767676");
  EXPECT_EQ(std::count(f.begin() + 851, f.end(), 0), 8192 - 851);
  // The bytes after the index, little-endian, at offset 0 of EF01.
  EXPECT_EQ(test::ToHex(file_->ef01.data(), 4), "c31c0000");
  // EF01 is left selected.
  EXPECT_FALSE(file_->ef0a_selected);
}

TEST_F(ObjectStoreTest, WrittenStoreReadsBackTheSameEntries) {
  const KeyApplicationAid aid = MakeKeyApplicationAid(0x14);
  // The public key info holds the point as a DER OCTET STRING after the
  // unused-bits byte.
  ByteString info = {0x00, 0x04, 0x21};
  ByteString point = Filled(33, 0x5B);
  info.insert(info.end(), point.begin(), point.end());
  std::vector<CertInfoTag> certs = {
      {ByteString(aid.begin(), aid.end()), Filled(32, 1), Filled(3, 'A'), Filled(300, 2), info},
      {ByteString(aid.begin(), aid.end()), Filled(32, 3), Filled(200, 'B'), Filled(50, 4), info},
  };
  std::vector<DataInfoTag> data = {{Filled(2, 9), Filled(1, 'x'), Filled(400, 7), Filled(2, 'y')},
                                   {{}, Filled(1, 'z'), Filled(1, 8), Filled(1, 'w')}};
  ASSERT_EQ(WriteObjectStore(record_, certs, data), CKR_OK);

  ObjectStoreContents contents = ReadObjectStore(record_);
  ASSERT_TRUE(contents.index.has_value());
  ASSERT_TRUE(contents.data_list.has_value());
  for (size_t n = 1; n <= 2; ++n) {
    StoreIndexEntry entry;
    ASSERT_EQ(ReadIndexEntry(*contents.index, n, entry), CKR_OK);
    EXPECT_EQ(entry.application, certs[n - 1].application);
    EXPECT_EQ(entry.identifier, certs[n - 1].identifier);
    EXPECT_EQ(entry.label, certs[n - 1].label);
    EXPECT_EQ(entry.certificate, certs[n - 1].certificate);
    EXPECT_EQ(entry.public_point, point);
  }
  StoreIndexEntry none;
  EXPECT_EQ(ReadIndexEntry(*contents.index, 3, none), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(ReadIndexEntry(*contents.index, 0, none), CKR_DATA_LEN_RANGE);

  std::vector<DataObjectRecord> records;
  ASSERT_EQ(ParseDataObjectList(*contents.data_list, records), CKR_OK);
  ASSERT_EQ(records.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(records[i].label, data[i].label);
    EXPECT_EQ(records[i].application, data[i].application);
    EXPECT_EQ(records[i].value, data[i].value);
    EXPECT_EQ(records[i].object_id, data[i].object_id);
  }

  TokenObjectList objects;
  ASSERT_EQ(ParseDataObjectList(*contents.data_list, 257, objects), CKR_OK);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0]->slot_id, 257u);
  EXPECT_EQ(objects[0]->ObjectClass(), CKO_DATA);
  ASSERT_NE(objects[1]->FindAttribute(CKA_APPLICATION), nullptr);
  EXPECT_EQ(*objects[1]->FindAttribute(CKA_APPLICATION), data[1].application);
  EXPECT_EQ(*objects[0]->FindAttribute(CKA_OBJECT_ID), data[0].object_id);
}

TEST_F(ObjectStoreTest, UnchangedRewriteOnlyReads) {
  DataInfoTag data{{}, Filled(4, 'l'), Filled(600, 'v'), Filled(3, 'a')};
  ASSERT_EQ(WriteObjectStore(record_, {}, {data}), CKR_OK);
  file_->log.clear();
  ASSERT_EQ(WriteObjectStore(record_, {}, {data}), CKR_OK);
  EXPECT_EQ(Updates(), 0u);
  // SELECT EF0A, the chunk reads (8192 bytes, 255 at a time), SELECT EF01
  // and the word read.
  EXPECT_EQ(file_->log.size(), 1u + 33u + 2u);
  EXPECT_EQ(test::ToHex(file_->log.back()), "00b0800004");
}

TEST_F(ObjectStoreTest, OnlyChangedChunksAreWritten) {
  DataInfoTag data{{}, Filled(4, 'l'), Filled(5, 'v'), Filled(3, 'a')};
  ASSERT_EQ(WriteObjectStore(record_, {}, {data}), CKR_OK);
  // The first chunk changed; the word in EF01 (8188) too.
  EXPECT_EQ(Updates(), 2u);
  EXPECT_EQ(test::ToHex(file_->ef01.data(), 4), "fc1f0000");
  // Only data: no index, the list right after the length word.
  EXPECT_EQ(test::ToHex(file_->ef0a.data(), 6), "000000003014");
}

TEST_F(ObjectStoreTest, EmptyStoreHasNothing) {
  ObjectStoreContents contents = ReadObjectStore(record_);
  EXPECT_FALSE(contents.index.has_value());
  EXPECT_FALSE(contents.data_list.has_value());
}

TEST_F(ObjectStoreTest, EntriesThatDoNotFitAreNotWritten) {
  Connect(600);
  DataInfoTag data{{}, Filled(4, 'l'), Filled(600, 'v'), Filled(3, 'a')};
  EXPECT_EQ(WriteObjectStore(record_, {}, {data}), CKR_DEVICE_MEMORY);
  EXPECT_EQ(Updates(), 0u);
}

TEST_F(ObjectStoreTest, BadFileControlParameters) {
  file_->fcp_prefix = {0x62, 0x0D};
  EXPECT_EQ(WriteObjectStore(record_, {}, {}), CKR_DEVICE_ERROR);
  ObjectStoreContents contents = ReadObjectStore(record_);
  EXPECT_FALSE(contents.index || contents.data_list);
}

TEST_F(ObjectStoreTest, IndexLongerThanTheFileGivesNothing) {
  const ByteString length = {0x00, 0x00, 0x20, 0x00};  // 8192 > 8192 - 4
  std::copy(length.begin(), length.end(), file_->ef0a.begin());
  file_->ef0a[4] = 0x30;
  ObjectStoreContents contents = ReadObjectStore(record_);
  EXPECT_FALSE(contents.index || contents.data_list);
}

TEST_F(ObjectStoreTest, LongFormDataListIsReadWhole) {
  for (size_t value_length : {100u, 300u, 1000u}) {
    DataInfoTag data{{}, Filled(4, 'l'), Filled(value_length, 'v'), Filled(3, 'a')};
    ASSERT_EQ(WriteObjectStore(record_, {}, {data}), CKR_OK);
    ObjectStoreContents contents = ReadObjectStore(record_);
    ASSERT_TRUE(contents.data_list.has_value()) << value_length;
    std::vector<DataObjectRecord> records;
    ASSERT_EQ(ParseDataObjectList(*contents.data_list, records), CKR_OK);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].value.size(), value_length);
  }
}

// Entries near the boundaries of the one- and two-byte length forms: the
// index length is the exact size of the nested SEQUENCEs.
TEST_F(ObjectStoreTest, IndexLengthAcrossLengthForms) {
  const KeyApplicationAid aid = MakeKeyApplicationAid(0x02);
  for (size_t cert_length = 40; cert_length < 230; ++cert_length) {
    CertInfoTag cert{ByteString(aid.begin(), aid.end()), Filled(32, 1), Filled(1, 'c'),
                     Filled(cert_length, 2), {0x00, 0x04, 0x01, 0x5B}};
    uint32_t index_length = 0;
    ByteString image = BuildObjectStoreImage({cert}, {}, 1024, index_length);
    ASSERT_FALSE(image.empty());
    auto index = Tag::Parse(std::span(image).subspan(4));
    ASSERT_EQ(index->EncodedSize(), index_length) << cert_length;
    StoreIndexEntry entry;
    ASSERT_EQ(ReadIndexEntry(std::span(image).subspan(4, index_length), 1, entry), CKR_OK);
    EXPECT_EQ(entry.certificate.size(), cert_length);
  }
}

TEST_F(ObjectStoreTest, FailedChunkInTheIndexKeepsWhatWasRead) {
  const KeyApplicationAid aid = MakeKeyApplicationAid(0x02);
  CertInfoTag cert{ByteString(aid.begin(), aid.end()), Filled(32, 1), Filled(1, 'c'),
                   Filled(600, 2), Filled(3, 0)};
  ASSERT_EQ(WriteObjectStore(record_, {cert}, {}), CKR_OK);
  auto& card = *shim_.readers[0].card;
  auto model = file_;
  int reads = 0;
  card.responder = [model, &reads](const Apdu& c) {
    if (c[1] == 0xB0 && ++reads == 3) return Apdu{0x6F, 0x00};  // the second index chunk
    return (*model)(c);
  };
  ObjectStoreContents contents = ReadObjectStore(record_);
  ASSERT_TRUE(contents.index.has_value());
  EXPECT_EQ(contents.index->size(), 255u);
  StoreIndexEntry entry;
  EXPECT_EQ(ReadIndexEntry(*contents.index, 1, entry), CKR_FUNCTION_FAILED);
  EXPECT_TRUE(entry.certificate.empty());
}

TEST_F(ObjectStoreTest, FailedChunkInTheDataListGivesNothing) {
  DataInfoTag data{{}, Filled(4, 'l'), Filled(600, 'v'), Filled(3, 'a')};
  const KeyApplicationAid aid = MakeKeyApplicationAid(0x02);
  CertInfoTag cert{ByteString(aid.begin(), aid.end()), Filled(32, 1), Filled(1, 'c'),
                   Filled(10, 2), Filled(3, 0)};
  ASSERT_EQ(WriteObjectStore(record_, {cert}, {data}), CKR_OK);
  auto model = file_;
  int reads = 0;
  shim_.readers[0].card->responder = [model, &reads](const Apdu& c) {
    if (c[1] == 0xB0 && ++reads == 4) return Apdu{0x6F, 0x00};  // after the list's head
    return (*model)(c);
  };
  ObjectStoreContents contents = ReadObjectStore(record_);
  EXPECT_FALSE(contents.index || contents.data_list);
}

TEST(ObjectStoreParsing, MalformedInput) {
  StoreIndexEntry entry;
  EXPECT_EQ(ReadIndexEntry(FromHex("3005300304"), 1, entry), CKR_FUNCTION_FAILED);
  EXPECT_EQ(ReadIndexEntry(FromHex("0400"), 1, entry), CKR_DATA_LEN_RANGE);
  // The entry's last child has no length byte inside the entry.
  EXPECT_EQ(ReadIndexEntry(FromHex("300b 3009 3007 040101 040102 0c00"), 1, entry),
            CKR_FUNCTION_FAILED);
  // An entry without a certificate leaves it and the point empty.
  ASSERT_EQ(ReadIndexEntry(FromHex("300c 300a 3008 040101 040102 0c00"), 1, entry), CKR_OK);
  EXPECT_EQ(entry.application, ByteString{1});
  EXPECT_EQ(entry.identifier, ByteString{2});
  EXPECT_TRUE(entry.certificate.empty());
  // A public key whose contents are not an OCTET STRING gives no point.
  ASSERT_EQ(ReadIndexEntry(FromHex("3012 3010 300e 040101 0c00 040103 0304 00 0c0100"), 1, entry),
            CKR_OK);
  EXPECT_EQ(entry.certificate, ByteString{3});
  EXPECT_TRUE(entry.public_point.empty());
  // A malformed key inside the BIT STRING spoils the whole entry.
  EXPECT_EQ(ReadIndexEntry(FromHex("3011 300f 300d 040101 0c00 040103 0303 00 0405"), 1, entry),
            CKR_FUNCTION_FAILED);
  EXPECT_TRUE(entry.application.empty());

  std::vector<DataObjectRecord> records;
  EXPECT_EQ(ParseDataObjectList(FromHex("3006 3004 0c01"), records), CKR_FUNCTION_FAILED);
  EXPECT_TRUE(records.empty());
  ASSERT_EQ(ParseDataObjectList(FromHex("3008 3003 0c0161 0401ff"), records), CKR_OK);
  ASSERT_EQ(records.size(), 1u);  // the stray OCTET STRING is not an entry
  EXPECT_TRUE(records[0].value.empty());
  // The builder refuses an entry without application or value.
  TokenObjectList objects;
  ASSERT_EQ(ParseDataObjectList(FromHex("3008 3003 0c0161 0401ff"), 257, objects), CKR_OK);
  EXPECT_TRUE(objects.empty());
  EXPECT_EQ(ParseDataObjectList(FromHex("3006 3004 0c01"), 257, objects), CKR_FUNCTION_FAILED);
}

std::shared_ptr<TokenObject> Object(std::map<CK_ATTRIBUTE_TYPE, ByteString> attributes,
                                    ByteString application = {}) {
  auto object = std::make_shared<TokenObject>();
  object->attributes = std::move(attributes);
  object->key_application = std::move(application);
  return object;
}

TEST(ObjectStoreEntries, CertificatesPairWithKeysOfTheSameId) {
  const auto tag2 = SlotDataTagBytes(MakeKeyApplicationAid(0x02));
  const auto tag4 = SlotDataTagBytes(MakeKeyApplicationAid(0x04));
  auto cert = [](ByteString id) {
    return Object({{CKA_LABEL, {'c'}}, {CKA_PUBLIC_KEY_INFO, {0}}, {CKA_VALUE, {0x30, 0x00}},
                   {CKA_ID, id}});
  };
  auto key = [](ByteString id, const auto& tag) {
    return Object({{CKA_ID, id}}, ByteString(tag.begin(), tag.end()));
  };
  TokenObjectList certificates = {cert({1}), cert({2}), cert({3})};
  TokenObjectList keys = {key({1}, tag2), key({3}, tag2), key({3}, tag4)};
  std::vector<CertInfoTag> entries = BuildCertInfoTags(certificates, keys);
  ASSERT_EQ(entries.size(), 3u);  // {1} once, {2} dropped, {3} twice
  EXPECT_EQ(entries[0].identifier, ByteString{1});
  EXPECT_EQ(test::ToHex(entries[0].application), "a042726576616e746102");
  EXPECT_EQ(test::ToHex(entries[2].application), "a042726576616e746104");
  EXPECT_EQ(entries[1].certificate, (ByteString{0x30, 0x00}));

  // Unreadable attributes give no entries at all.
  EXPECT_TRUE(BuildCertInfoTags({Object({{CKA_LABEL, {'c'}}})}, keys).empty());
  EXPECT_TRUE(BuildCertInfoTags({cert(ByteString(33, 1))}, keys).empty());
  EXPECT_TRUE(BuildCertInfoTags(certificates, {Object({})}).empty());
  EXPECT_TRUE(BuildCertInfoTags({}, keys).empty());
}

TEST(ObjectStoreEntries, DataObjectsWithoutLabelApplicationOrValueAreDropped) {
  auto data = [](ByteString label, ByteString application, ByteString value) {
    return Object({{CKA_LABEL, label}, {CKA_APPLICATION, application}, {CKA_VALUE, value},
                   {CKA_OBJECT_ID, {}}});
  };
  TokenObjectList objects = {data({'l'}, {'a'}, {'v'}), data({}, {'a'}, {'v'}),
                             data({'l'}, {}, {'v'}), data({'l'}, {'a'}, {}),
                             Object({{CKA_LABEL, {'l'}}, {CKA_APPLICATION, {'a'}},
                                     {CKA_VALUE, {'v'}}})};
  std::vector<DataInfoTag> entries = BuildDataInfoTags(objects);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].value, ByteString{'v'});
  EXPECT_TRUE(entries[0].object_id.empty());
}

}  // namespace
}  // namespace lumvarin
