/*
 * Checks the GOST 28147 block cipher by its ciphertexts, by its handling of S-boxes in several
 * encodings, and by the state that refused calls and destruction leave behind. S-box records come
 * from text files and go into a cipher through SetSbox; the 4096-byte expanded table is then read
 * back with GetSbox. That readback shows whether two encodings agree and whether a refused call
 * left the table alone.
 */
#include "crypto/cipher/gost28147.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "crypto/cipher/ecb.h"
#include "crypto/core/status.h"
#include "tests/support/vectors.h"

namespace lumvarin {
namespace {

using test::FromHex;
using test::LoadVectors;
using test::ToHex;
using Bytes = std::vector<uint8_t>;

// Every named S-box of the two S-box files, by name, field by field.
std::map<std::string, test::VectorRecord> LoadSboxes() {
  // Records are keyed by NAME, so a name found in both files would keep the record of the second.
  std::map<std::string, test::VectorRecord> by_name;
  for (const char* file : {"gost28147-sbox-dstu4145.txt", "gost28147-sbox-other.txt"})
    for (const auto& r : LoadVectors(file)) by_name[r.Text("NAME")] = r;
  return by_name;
}

Bytes ExpandedTable(const CGOST2814789& c) {
  Bytes out(kGostExpandedSboxBytes);
  // GetSbox reads the buffer size from len and writes the table size back. Starting format at 99
  // exposes a call that returns kOk without setting it.
  unsigned len = static_cast<unsigned>(out.size()), format = 99;
  EXPECT_EQ(c.GetSbox(0, out.data(), &len, &format), kOk);
  EXPECT_EQ(len, kGostExpandedSboxBytes);
  EXPECT_EQ(format, kSboxExpanded);
  return out;
}

// The key is copied straight into the cipher's key field, with no setup call, so one object can
// encrypt repeatedly under the S-box it already holds. The key needs at least 32 bytes, and pt
// whole 8-byte blocks: the block count rounds down, leaving a remainder as zeros in the result.
Bytes Encrypt(T_ECB<CGOST2814789>& ecb, const Bytes& key, const Bytes& pt) {
  std::memcpy(ecb.key, key.data(), 32);
  Bytes ct(pt.size());
  ecb.EncryptBlocks(ct.data(), pt.data(), static_cast<unsigned>(pt.size() / 8));
  return ct;
}

TEST(Gost28147, KnownAnswersForEveryPublishedSbox) {
  const auto sboxes = LoadSboxes();
  const auto records = LoadVectors("gost28147-ecb.txt");
  // An empty or truncated vector file would otherwise let the loop pass with little or nothing
  // checked.
  ASSERT_GE(records.size(), 30u);
  for (const auto& r : records) {
    SCOPED_TRACE(r.Text("SBOX") + " #" + r.Text("COUNT"));
    const auto it = sboxes.find(r.Text("SBOX"));
    ASSERT_NE(it, sboxes.end());
    const Bytes sbox = it->second.Bytes("FORMAT0");
    T_ECB<CGOST2814789> ecb;
    ASSERT_EQ(ecb.SetSbox(0, sbox.data(), 128, kSboxUnpacked), kOk);
    EXPECT_EQ(ToHex(Encrypt(ecb, r.Bytes("KEY"), r.Bytes("PT"))), r.Text("CT"));
  }
}

TEST(Gost28147, BuiltInSboxIsInForceFromConstruction) {
  // Block 00..07 under key 00..1F with the DSTU 4145-2002 S-box.
  Bytes key(32), pt(8);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 8; ++i) pt[i] = static_cast<uint8_t>(i);
  T_ECB<CGOST2814789> ecb;
  EXPECT_EQ(ToHex(Encrypt(ecb, key, pt)), "e393a17df2b6de6f");
  // Ties the compiled-in constant to the file record, so the later tests may use either as the
  // same S-box.
  EXPECT_EQ(0, std::memcmp(kGostDstu4145Sbox, FromHex(LoadSboxes().at("dstu4145-default").Text("FORMAT0")).data(), 128));
}

TEST(Gost28147, EveryPackedFormatExpandsToTheSameTable) {
  const auto sboxes = LoadSboxes();
  const auto& def = sboxes.at("dstu4145-default");
  // The expected table is a recorded one, not the output of another format, so an error common to
  // all the packed formats still shows.
  const Bytes expected = sboxes.at("dstu4145-default-expanded").Bytes("FORMAT3");
  struct Case {
    const char* field;
    unsigned format;
  };
  for (const Case c : {Case{"FORMAT0", 0}, Case{"FORMAT1", 1}, Case{"FORMAT2", 2}, Case{"FORMAT4", 4}}) {
    SCOPED_TRACE(c.field);
    CGOST2814789 cipher;
    // Start from a different S-box so the call under test must rewrite the table.
    const Bytes other = sboxes.at("gost28147-test").Bytes("FORMAT0");
    ASSERT_EQ(cipher.SetSbox(0, other.data(), 128, 0), kOk);
    const Bytes data = def.Bytes(c.field);
    ASSERT_EQ(cipher.SetSbox(0, data.data(), static_cast<unsigned>(data.size()), c.format), kOk);
    EXPECT_EQ(ExpandedTable(cipher), expected);
  }
  // The other published S-boxes expand to their recorded tables as well.
  for (const char* name : {"gostr3411-94-test", "gost28147-test"}) {
    CGOST2814789 cipher;
    const Bytes f0 = sboxes.at(name).Bytes("FORMAT0");
    const Bytes f1 = sboxes.at(name).Bytes("FORMAT1");
    ASSERT_EQ(cipher.SetSbox(0, f0.data(), 128, 0), kOk);
    EXPECT_EQ(ExpandedTable(cipher), sboxes.at(name).Bytes("FORMAT3")) << name;
    ASSERT_EQ(cipher.SetSbox(0, f1.data(), 64, 1), kOk);
    EXPECT_EQ(ExpandedTable(cipher), sboxes.at(name).Bytes("FORMAT3")) << name;
  }
}

TEST(Gost28147, InvalidSboxIsRefusedAndPreviousTableStays) {
  Bytes key(32, 0x5A), pt(8, 0x33);
  T_ECB<CGOST2814789> ecb;
  const Bytes table_before = ExpandedTable(ecb);
  const Bytes ct_before = Encrypt(ecb, key, pt);

  Bytes too_big(kGostDstu4145Sbox, kGostDstu4145Sbox + 128);
  // Index 77 is row 4, entry 13 (16 * 4 + 13), and 16 is one more than a 4-bit entry can hold.
  too_big[77] = 16;
  Bytes repeated(kGostDstu4145Sbox, kGostDstu4145Sbox + 128);
  // Entry 83 takes the value of entry 89, both in row 5, so that row is no longer a permutation of
  // 0 to 15.
  repeated[16 * 5 + 3] = repeated[16 * 5 + 9];
  // The same faults in packed form reach the same validation.
  Bytes packed_repeat(64);
  // Format 1 puts two entries in a byte, the even one in the high half: byte 41 holds entries 82
  // and 83. Only the repeat can be packed this way, as the value 16 does not fit in four bits.
  for (int m = 0; m < 64; ++m)
    packed_repeat[m] = static_cast<uint8_t>((repeated[2 * m] << 4) | repeated[2 * m + 1]);

  EXPECT_EQ(ecb.SetSbox(0, too_big.data(), 128, 0), kValueNotAcceptable);
  EXPECT_EQ(ecb.LoadSbox(too_big.data()), kValueNotAcceptable);
  EXPECT_EQ(ecb.SetSbox(0, repeated.data(), 128, 0), kValueNotAcceptable);
  EXPECT_EQ(ecb.SetSbox(0, packed_repeat.data(), 64, 1), kValueNotAcceptable);
  // Four refusals in a row must leave both the stored table and the resulting ciphertext as they
  // were.
  EXPECT_EQ(ExpandedTable(ecb), table_before);
  EXPECT_EQ(Encrypt(ecb, key, pt), ct_before);
}

TEST(Gost28147, ExpandedFormatIsTakenWithoutValidation) {
  Bytes table(kGostExpandedSboxBytes);
  // An arithmetic pattern, 1, 8, 15 and so on modulo 256 (index 37 gives 260, stored as 4), must
  // come back byte for byte.
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint8_t>(i * 7 + 1);
  CGOST2814789 cipher;
  ASSERT_EQ(cipher.SetSbox(0, table.data(), 4096, kSboxExpanded), kOk);
  EXPECT_EQ(ExpandedTable(cipher), table);
}

TEST(Gost28147, SetSboxArgumentChecksInOrder) {
  const Bytes sbox64(64, 0);
  struct Case {
    int flag;
    const uint8_t* data;
    unsigned length, format;
    int status;
  };
  // Several rows are wrong in more than one way, and the expected status tells which check wins: a
  // zero length beats the unknown format 9. The zero-filled buffer has only 64 bytes, so the row
  // claiming 128 for format 1 must be refused on its length before the data is read.
  const Case cases[] = {
      {1, nullptr, 0, 9, kParamNotSupported},  // the flag is looked at first
      {0, nullptr, 128, 0, kNullPointer},
      {0, kGostDstu4145Sbox, 0, 0, kValueNotAcceptable},
      {0, kGostDstu4145Sbox, 0, 3, kValueNotAcceptable},
      {0, kGostDstu4145Sbox, 0, 9, kValueNotAcceptable},
      {0, kGostDstu4145Sbox, 128, 5, kFormatNotSupported},
      {0, kGostDstu4145Sbox, 64, 0, kOutOfRange},
      {0, sbox64.data(), 128, 1, kOutOfRange},
      {0, sbox64.data(), 65, 2, kOutOfRange},
      {0, kGostDstu4145Sbox, 128, 3, kOutOfRange},
      {0, sbox64.data(), 63, 4, kOutOfRange},
  };
  for (const Case& c : cases) {
    CGOST2814789 cipher;
    const Bytes before = ExpandedTable(cipher);
    EXPECT_EQ(cipher.SetSbox(c.flag, c.data, c.length, c.format), c.status)
        << "flag " << c.flag << " length " << c.length << " format " << c.format;
    EXPECT_EQ(ExpandedTable(cipher), before);
  }
}

TEST(Gost28147, GetSboxReportsTheNeededLength) {
  CGOST2814789 cipher;
  Bytes out(4096);
  // One byte short of the table: the call is refused, yet len must come back as the size to
  // allocate.
  unsigned len = 4095, format = 0;
  EXPECT_EQ(cipher.GetSbox(0, out.data(), &len, &format), kOutOfRange);
  EXPECT_EQ(len, 4096u);
  // The length is now ample, so the null buffer alone causes the refusal, and len is still
  // corrected to 4096.
  len = 8192;
  EXPECT_EQ(cipher.GetSbox(0, nullptr, &len, &format), kNullPointer);
  EXPECT_EQ(len, 4096u);
  len = 4096;
  EXPECT_EQ(cipher.GetSbox(1, out.data(), &len, &format), kParamNotSupported);
}

TEST(Gost28147, DestructorWipesKeyTableAndRegisters) {
  // The object is built in a local buffer so that its bytes can still be examined once the
  // destructor has run; placement new means the destructor is called by hand and nothing is
  // deleted.
  alignas(16) unsigned char storage[sizeof(CGOST2814789)];
  auto* c = ::new (storage) CGOST2814789;
  std::memset(c->key, 0xC5, sizeof c->key);
  c->N1 = 0x11111111;
  c->N2 = 0x22222222;
  c->EncryptBlock();
  // The range runs from the first byte of key to just past N2, so it depends on key being declared
  // before N2. Everything between them, padding included, has to read as zero.
  const size_t begin = reinterpret_cast<unsigned char*>(c->key) - storage;
  const size_t end = reinterpret_cast<unsigned char*>(&c->N2 + 1) - storage;
  c->~CGOST2814789();
  for (size_t i = begin; i < end; ++i) ASSERT_EQ(storage[i], 0) << "byte " << i;
}

}  // namespace
}  // namespace lumvarin
