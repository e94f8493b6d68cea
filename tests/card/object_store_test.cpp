#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "card/card_device.h"
#include "card/key_application.h"
#include "card/object_store.h"
#include "card/pcsc.h"
#include "card/token_object.h"
#include "tests/support/connected_reader.h"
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
  // UPDATE BINARY commands the card still takes; negative: no limit. The
  // card pulled, or a refused write, in the middle of a rewrite.
  int updates_left = -1;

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
      if (updates_left == 0) return {0x65, 0x81};
      if (updates_left > 0) --updates_left;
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
    auto model = std::make_shared<FileCard>(store_size);
    file_ = model;
    test::ShimCard* card = test::ConnectReader(shim_, device_, record_);
    ASSERT_NE(card, nullptr);
    card->responder = [model](const Apdu& c) { return (*model)(c); };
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
  const std::vector<ByteString> encodings = SplitIndex(*contents.index);
  ASSERT_EQ(encodings.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(encodings[i], EncodeIndexEntry(certs[i]));
    StoreIndexEntry entry;
    ASSERT_EQ(ReadIndexEntry(encodings[i], entry), CKR_OK);
    EXPECT_EQ(entry.application, certs[i].application);
    EXPECT_EQ(entry.identifier, certs[i].identifier);
    EXPECT_EQ(entry.label, certs[i].label);
    EXPECT_EQ(entry.certificate, certs[i].certificate);
    EXPECT_EQ(entry.public_point, point);
  }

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
    ByteString image = BuildObjectStoreImage({{EncodeIndexEntry(cert)}, {}}, 1024, index_length);
    ASSERT_FALSE(image.empty());
    auto index = Tag::Parse(std::span(image).subspan(4));
    ASSERT_EQ(index->EncodedSize(), index_length) << cert_length;
    const auto encodings = SplitIndex(std::span(image).subspan(4, index_length));
    ASSERT_EQ(encodings.size(), 1u);
    StoreIndexEntry entry;
    ASSERT_EQ(ReadIndexEntry(encodings[0], entry), CKR_OK);
    EXPECT_EQ(entry.certificate.size(), cert_length);
    StoreEntries parsed;
    ASSERT_TRUE(ParseStoreImage(image, parsed));
    EXPECT_EQ(parsed.index, encodings);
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
  // The one entry is not complete in what was read.
  EXPECT_TRUE(SplitIndex(*contents.index).empty());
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

// Entries as the reader sees them, as far as they read (an element that is
// no SEQUENCE is no entry).
StoreEntries Listed(SlotRecord& record) {
  StoreEntries entries;
  const ObjectStoreContents contents = ReadObjectStore(record);
  if (contents.index) entries.index = SplitIndex(*contents.index);
  if (contents.data_list) entries.data = SplitDataList(*contents.data_list);
  for (auto* list : {&entries.index, &entries.data}) {
    std::erase_if(*list, [](const ByteString& e) { return e[0] != 0x30; });
  }
  return entries;
}

bool Holds(const std::vector<ByteString>& list, const ByteString& entry) {
  return std::find(list.begin(), list.end(), entry) != list.end();
}

// Entries written by others, or not understood here (a certificate with a
// P-256 key in the clear, unknown children and tags, a length in a longer
// form than DER's), stay byte for byte when the module adds or removes its
// own; only bytes that change are written, from the end of the file
// towards the length word.
TEST_F(ObjectStoreTest, EditsCarryOtherEntriesByteForByte) {
  const std::vector<ByteString> index = {
      FromHex("3081 0b 040101 0c0161 a1 03 020105"),        // BER length, unknown [1]
      FromHex("300a 0c0178 04020102 bf1f00"),                // no application, odd tag
      FromHex("300e 040a a042726576616e746102 0400")};       // no certificate
  const std::vector<ByteString> data = {FromHex("3008 0c016c 0c0161 0400"),
                                        FromHex("300e 0c016c 0c0161 040176 040101 0500")};
  StoreEntries original{index, data};
  uint32_t index_length = 0;
  file_->ef0a = BuildObjectStoreImage(original, 8192, index_length);
  ASSERT_EQ(file_->ef0a.size(), 8192u);

  const ByteString added = EncodeDataEntry({{}, {'n'}, {'v'}, {'a'}});
  ASSERT_EQ(EditObjectStore(record_, [&](StoreEntries& e) {
              EXPECT_EQ(e.index, index);
              EXPECT_EQ(e.data, data);
              e.data.push_back(added);
              return CKR_OK;
            }),
            CKR_OK);
  StoreEntries now;
  ASSERT_TRUE(ParseStoreImage(file_->ef0a, now));
  EXPECT_EQ(now.index, index);
  EXPECT_EQ(now.data, (std::vector<ByteString>{data[0], data[1], added}));
  // The list's length byte and the new entry: two short writes, the later
  // offset first.
  std::vector<size_t> offsets;
  for (const Apdu& c : file_->log) {
    if (c[1] == 0xD6 && c[2] != 0x80) offsets.push_back(c[2] << 8 | c[3]);
  }
  ASSERT_EQ(offsets.size(), 2u);
  EXPECT_GT(offsets[0], offsets[1]);

  ASSERT_EQ(EditObjectStore(record_, [&](StoreEntries& e) {
              e.index.erase(e.index.begin() + 1);
              return CKR_OK;
            }),
            CKR_OK);
  ASSERT_TRUE(ParseStoreImage(file_->ef0a, now));
  EXPECT_EQ(now.index, (std::vector<ByteString>{index[0], index[2]}));
  EXPECT_EQ(now.data.size(), 3u);
}

// A store damaged behind complete entries (as a write cut off by a pulled
// card leaves it) is edited from the entries that read, and the write
// repairs it; one whose length word or list heads cannot be told is
// reported and left as it is.
TEST_F(ObjectStoreTest, DamagedStoreIsRepairedFromWhatReads) {
  const ByteString added = EncodeDataEntry({{}, {'n'}, {'v'}, {'a'}});
  struct Case {
    const char* image;
    std::vector<ByteString> index, data;  // what reads; nothing for a store left alone
  };
  const Case cases[] = {
      {"00000010 3008 3006 3000", {FromHex("3000")}, {}},    // index entry cut short
      {"00000000 3005 3000 0401", {}, {FromHex("3000")}},    // data entry cut short
      {"00000000 3007 3003 0c0161 3005 0c", {}, {FromHex("30030c0161")}},
      {"0000000e 300c 300a 3003 0c0161 3003 0c0162 3009 3003 0c0163",
       {FromHex("30030c0161"), FromHex("30030c0162")}, {FromHex("30030c0163")}},  // list cut short
      {"0000000e 300c 300a 3003 0c0161 3003 0c0162 ff", {}, {}},  // no list where one starts
      {"00000004 3002 0400 3000", {}, {}},                   // index head not SEQUENCE { SEQUENCE }
      {"00002000", {}, {}},                                  // index longer than the file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    file_->ef0a.assign(8192, 0);
    const ByteString head = FromHex(c.image);
    std::copy(head.begin(), head.end(), file_->ef0a.begin());
    const ByteString before = file_->ef0a;
    StoreEntries prefix;
    const StoreCondition condition = ParseStorePrefix(before, prefix);
    bool edited = false;
    const CK_RV rv = EditObjectStore(record_, [&](StoreEntries& e) {
      edited = true;
      EXPECT_EQ(e.index, c.index);
      EXPECT_EQ(e.data, c.data);
      e.data.push_back(added);
      return CKR_OK;
    });
    StoreEntries now;
    if (c.index.empty() && c.data.empty()) {
      EXPECT_EQ(condition, StoreCondition::kUnreadable);
      EXPECT_EQ(rv, CKR_DEVICE_ERROR);
      EXPECT_FALSE(edited);
      EXPECT_EQ(file_->ef0a, before);
      continue;
    }
    EXPECT_EQ(condition, StoreCondition::kDamaged);
    EXPECT_EQ(prefix.index, c.index);
    EXPECT_EQ(prefix.data, c.data);
    ASSERT_EQ(rv, CKR_OK);
    ASSERT_TRUE(ParseStoreImage(file_->ef0a, now));
    EXPECT_EQ(now.index, c.index);
    std::vector<ByteString> data = c.data;
    data.push_back(added);
    EXPECT_EQ(now.data, data);
  }
}

// A rewrite cut off after any number of its writes: adding an entry never
// costs the old index; a later rewrite either keeps every entry that still
// reads or is refused and changes nothing.
TEST_F(ObjectStoreTest, InterruptedRewritesKeepUntouchedEntries) {
  const KeyApplicationAid aid = MakeKeyApplicationAid(0x02);
  const ByteString application(aid.begin(), aid.end());
  std::vector<CertInfoTag> certs;
  for (uint8_t i = 0; i < 3; ++i) {
    certs.push_back({application, Filled(32, i), Filled(5, 'c'), Filled(300 + 40 * i, i), {0x00}});
  }
  std::vector<DataInfoTag> data;
  for (uint8_t i = 0; i < 3; ++i) data.push_back({{}, Filled(3, 'l'), Filled(200, i), {'a'}});
  ASSERT_EQ(WriteObjectStore(record_, certs, data), CKR_OK);
  const ByteString start = file_->ef0a;
  const StoreEntries original = Listed(record_);
  ASSERT_EQ(original.index.size(), 3u);
  ASSERT_EQ(original.data.size(), 3u);

  const ByteString new_cert = EncodeIndexEntry({application, Filled(32, 9), {'n'}, Filled(280, 9), {0}});
  const ByteString new_data = EncodeDataEntry({{}, {'n'}, Filled(260, 9), {'a'}});
  struct Change {
    const char* what;
    std::function<void(StoreEntries&)> apply;
    bool adds_index;  // the old index must read throughout
    bool adds_data;   // the old data list must read throughout
  };
  const Change changes[] = {
      {"add data", [&](StoreEntries& e) { e.data.push_back(new_data); }, true, true},
      {"add certificate", [&](StoreEntries& e) { e.index.push_back(new_cert); }, true, false},
      {"remove data", [&](StoreEntries& e) { e.data.erase(e.data.begin()); }, true, false},
      {"remove certificate", [&](StoreEntries& e) { e.index.erase(e.index.begin()); }, false, false},
  };
  int interrupted_writes = 0;
  for (const Change& change : changes) {
    for (int allowed = 0;; ++allowed) {
      SCOPED_TRACE(std::string(change.what) + " after " + std::to_string(allowed) + " writes");
      file_->ef0a = start;
      file_->updates_left = allowed;
      const CK_RV rv = EditObjectStore(record_, [&](StoreEntries& e) {
        change.apply(e);
        return CKR_OK;
      });
      file_->updates_left = -1;
      const StoreEntries listed = Listed(record_);
      for (const auto& entry : original.index) {
        if (change.adds_index) {
          EXPECT_TRUE(Holds(listed.index, entry));
        }
      }
      for (const auto& entry : original.data) {
        if (change.adds_data) {
          EXPECT_TRUE(Holds(listed.data, entry));
        }
      }

      // The next rewrite, on a card that works again.
      const ByteString interrupted = file_->ef0a;
      const CK_RV next = EditObjectStore(record_, [&](StoreEntries& e) {
        e.data.push_back(EncodeDataEntry({{}, {'z'}, {'z'}, {'z'}}));
        return CKR_OK;
      });
      if (next == CKR_OK) {
        StoreEntries after;
        ASSERT_TRUE(ParseStoreImage(file_->ef0a, after));
        for (const auto& entry : listed.index) EXPECT_TRUE(Holds(after.index, entry));
        for (const auto& entry : listed.data) EXPECT_TRUE(Holds(after.data, entry));
      } else {
        EXPECT_EQ(next, CKR_DEVICE_ERROR);
        EXPECT_EQ(file_->ef0a, interrupted);
      }
      if (rv == CKR_OK) break;
      ASSERT_EQ(rv, CKR_DEVICE_ERROR);
      ++interrupted_writes;
      ASSERT_LT(allowed, 64);
    }
  }
  EXPECT_GE(interrupted_writes, 8);
}

// An entry taken out of the middle of its list leaves a filler of exactly
// its size, whatever DER lengths that size needs (one TLV, or two where no
// single one has it), so nothing behind it moves; a new entry of that size
// or smaller takes the filler's place, and once nothing stands behind the
// fillers the store is written without them.
TEST_F(ObjectStoreTest, RemovedEntriesLeaveFillersThatAreReused) {
  std::vector<size_t> sizes;
  for (size_t size = 126; size < 140; ++size) sizes.push_back(size);
  for (size_t size = 255; size < 266; ++size) sizes.push_back(size);
  for (const size_t size : sizes) {
    SCOPED_TRACE(size);
    // A data entry of exactly size bytes (DER lengths leave some sizes
    // without one; those need no filler).
    ByteString middle;
    for (size_t value = 1; value < size && middle.size() != size; ++value) {
      middle = EncodeDataEntry({{}, {'m'}, Filled(value, 'v'), {'a'}});
    }
    if (middle.size() != size) continue;
    const ByteString first = EncodeDataEntry({{}, {'f'}, Filled(300, 'f'), {'a'}});
    const ByteString last = EncodeDataEntry({{}, {'l'}, Filled(300, 'l'), {'a'}});
    uint32_t index_length = 0;
    file_->ef0a = BuildObjectStoreImage({{}, {first, middle, last}}, 8192, index_length);
    const ByteString before = file_->ef0a;
    file_->log.clear();
    ASSERT_EQ(EditObjectStore(record_, [&](StoreEntries& e) {
                e.data.erase(e.data.begin() + 1);
                return CKR_OK;
              }),
              CKR_OK);
    StoreEntries now;
    ASSERT_TRUE(ParseStoreImage(file_->ef0a, now));
    EXPECT_EQ(now.data, (std::vector<ByteString>{first, last}));
    // Nothing but the middle entry's bytes changed.
    const size_t at = 4 + 4 + first.size();
    for (size_t i = 0; i < before.size(); ++i) {
      if (i < at || i >= at + size) {
        ASSERT_EQ(file_->ef0a[i], before[i]) << i;
      }
    }
    EXPECT_EQ(StoreCondition::kWhole, ParseStorePrefix(file_->ef0a, now));

    // A smaller entry takes the filler's place; last stays where it is.
    const ByteString small = EncodeDataEntry({{}, {'s'}, Filled(size - 20, 's'), {'a'}});
    ASSERT_EQ(EditObjectStore(record_, [&](StoreEntries& e) {
                e.data.push_back(small);
                return CKR_OK;
              }),
              CKR_OK);
    ASSERT_TRUE(ParseStoreImage(file_->ef0a, now));
    EXPECT_EQ(now.data, (std::vector<ByteString>{first, small, last}));
    EXPECT_TRUE(std::equal(small.begin(), small.end(), file_->ef0a.begin() + at));

    // Destroying everything leaves an empty store.
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(EditObjectStore(record_, [&](StoreEntries& e) {
                  e.data.erase(e.data.begin());
                  return CKR_OK;
                }),
                CKR_OK);
    }
    EXPECT_EQ(std::count(file_->ef0a.begin(), file_->ef0a.end(), 0), 8192);
  }
}

TEST(ObjectStoreParsing, MalformedInput) {
  StoreIndexEntry entry;
  EXPECT_EQ(ReadIndexEntry(FromHex("300304"), entry), CKR_FUNCTION_FAILED);
  EXPECT_EQ(ReadIndexEntry(FromHex("0400"), entry), CKR_FUNCTION_FAILED);  // not an entry
  // The entry's last child has no length byte inside the entry.
  EXPECT_EQ(ReadIndexEntry(FromHex("3007 040101 040102 0c"), entry), CKR_FUNCTION_FAILED);
  // An entry without a certificate leaves it and the point empty.
  ASSERT_EQ(ReadIndexEntry(FromHex("3008 040101 040102 0c00"), entry), CKR_OK);
  EXPECT_EQ(entry.application, ByteString{1});
  EXPECT_EQ(entry.identifier, ByteString{2});
  EXPECT_TRUE(entry.certificate.empty());
  // Public keys whose contents are not one DER OCTET STRING (an EC point in
  // the clear as a P-256 certificate has it, a malformed one, trailing
  // bytes) give no point but keep the rest of the entry.
  for (const char* key : {"0304 00 0c0100", "0303 00 0405", "0305 00 0401aa ff",
                          "0342 00 04" "0102030405060708091011121314151617181920212223242526"
                          "272829303132333435363738394041424344454647484950515253545556575859606162"
                          "6364"}) {
    const ByteString tail = FromHex(key);
    ByteString encoding = FromHex("040101 0c00 040103");
    encoding.insert(encoding.end(), tail.begin(), tail.end());
    encoding.insert(encoding.begin(), static_cast<uint8_t>(encoding.size()));
    encoding.insert(encoding.begin(), 0x30);
    ASSERT_EQ(ReadIndexEntry(encoding, entry), CKR_OK) << key;
    EXPECT_EQ(entry.certificate, ByteString{3});
    EXPECT_TRUE(entry.public_point.empty()) << key;
  }

  std::vector<DataObjectRecord> records;
  EXPECT_EQ(ParseDataObjectList(FromHex("0406 3004 0c01"), records), CKR_FUNCTION_FAILED);
  // A damaged entry is skipped; the list is read as far as it goes.
  ASSERT_EQ(ParseDataObjectList(FromHex("300b 3004 0c0161 04 3003 0c0162"), records), CKR_OK);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].label, ByteString{'b'});
  ASSERT_EQ(ParseDataObjectList(FromHex("3008 3003 0c0161 0401ff"), records), CKR_OK);
  ASSERT_EQ(records.size(), 1u);  // the stray OCTET STRING is not an entry
  EXPECT_TRUE(records[0].value.empty());
  EXPECT_EQ(records[0].encoding, FromHex("3003 0c0161"));
  // The builder refuses an entry without application or value.
  TokenObjectList objects;
  ASSERT_EQ(ParseDataObjectList(FromHex("3008 3003 0c0161 0401ff"), 257, objects), CKR_OK);
  EXPECT_TRUE(objects.empty());
}

// The index as far as its entries can be told apart: a damaged entry ends
// it, entries before the damage stay.
TEST(ObjectStoreParsing, SplitIndexKeepsCompleteEntries) {
  EXPECT_EQ(SplitIndex(FromHex("3008 3006 3000 3002 0400")),
            (std::vector<ByteString>{FromHex("3000"), FromHex("30020400")}));
  // Cut short: the outer lengths promise more than there is.
  EXPECT_EQ(SplitIndex(FromHex("3010 300e 3000 3002 0400 3009 04")),
            (std::vector<ByteString>{FromHex("3000"), FromHex("30020400")}));
  EXPECT_EQ(SplitIndex(FromHex("3006 3004 3000 00ff")), (std::vector<ByteString>{FromHex("3000")}));
  EXPECT_TRUE(SplitIndex(FromHex("0406 3004 3000 3000")).empty());
  EXPECT_TRUE(SplitIndex(FromHex("3080")).empty());
  EXPECT_TRUE(SplitIndex({}).empty());
}

// A store the writer may edit parses whole; anything else is refused, so
// that no rewrite is made from part of it.
TEST(ObjectStoreParsing, StoreImageParsesWholeOrNotAtAll) {
  auto image = [](const char* hex) {
    ByteString bytes = FromHex(hex);
    bytes.resize(64, 0);
    return bytes;
  };
  StoreEntries entries;
  ASSERT_TRUE(ParseStoreImage(image(""), entries));
  EXPECT_TRUE(entries.index.empty() && entries.data.empty());
  ASSERT_TRUE(ParseStoreImage(image("0000000a 3008 3006 3000 30020400 3002 3000"), entries));
  EXPECT_EQ(entries.index, (std::vector<ByteString>{FromHex("3000"), FromHex("30020400")}));
  EXPECT_EQ(entries.data, (std::vector<ByteString>{FromHex("3000")}));
  // Bytes after the data list are free space.
  ASSERT_TRUE(ParseStoreImage(image("00000000 3002 3000 77"), entries));
  EXPECT_EQ(entries.data.size(), 1u);

  for (const char* bad : {
           "00000040",                              // index longer than the file
           "0000000b 3008 3006 3000 30020400",      // L larger than the index TLV
           "00000008 3008 3006 3000 30020400",      // L smaller than the index TLV
           "00000006 3004 0402 3000",               // inner element not a SEQUENCE
           "00000006 3004 3002 0400",               // entry is not a SEQUENCE
           "00000006 3004 3003 3000",               // entry runs past its list
           "00000000 3004 0402 0000",               // data entry is not a SEQUENCE
           "00000000 3003 3000 ff",                 // data entry cut short
           "00000000 0402 3000",                    // data list is not a SEQUENCE
       }) {
    EXPECT_FALSE(ParseStoreImage(image(bad), entries)) << bad;
  }
}

}  // namespace
}  // namespace lumvarin
