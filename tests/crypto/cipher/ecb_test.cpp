/*
 * Runs one set of ECB properties over the DES, GOST, AES and DSTU 7624 classes, followed by single
 * tests for details of particular ciphers. Key hides the different ways the classes take a key,
 * and the EcbTest fixture uses it to give each typed test an object that is ready to encrypt.
 * Sizes are counted in units, which are one block for most classes and several for the multi-lane
 * AES ones. The single tests also rely on the object keeping the last unit's result in its own
 * state.
 */
#include "crypto/cipher/ecb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "tests/support/vectors.h"

namespace lumvarin {
namespace {

using Bytes = std::vector<uint8_t>;

// Key size of each family and how an owner keys it.
template <class C>
constexpr unsigned KeyBytes() {
  // Triple DES takes its key size at run time, so the tests fix it at the three-key length of 24
  // bytes.
  if constexpr (std::is_same_v<C, CTripleDes>)
    return 24;
  else
    return C::kKeyBytes;
}

template <class C>
void Key(T_ECB<C>& ecb, const Bytes& key) {
  // Sets up the routine behind ecb.Encrypt, which ManyUnitsEqualOneUnitAtATime calls.
  // EncryptBlocks is also used on objects that never made this call.
  ecb.InstallBlockRoutine();
  if constexpr (std::is_same_v<C, CTripleDes>) {
    ASSERT_EQ(ecb.SetKey(key.data(), 192, 1), kOk);
  } else if constexpr (std::is_same_v<C, CDes>) {
    ASSERT_EQ(ecb.SetKey(key.data()), kOk);
  } else if constexpr (std::is_same_v<C, CGOST2814789>) {
    // GOST has no key expansion step here: the 32 key bytes are copied straight into the key
    // words.
    std::memcpy(ecb.key, key.data(), 32);
  } else if constexpr (requires { C::kColumns; }) {
    // Having a kColumns member picks out the DSTU classes, whose SetKey takes the size in bits.
    // The AES classes fall through to ExpandKey.
    ASSERT_EQ(ecb.SetKey(key.data(), static_cast<int>(8 * C::kKeyBytes)), kOk);
  } else {
    ecb.ExpandKey(key.data());
  }
}

template <class C>
class EcbTest : public ::testing::Test {
 protected:
  static constexpr unsigned kUnit = T_ECB<C>::kUnitBytes;

  // The seed depends on unit and key size, so differently sized ciphers get different data that
  // stays the same between runs. Four-lane AES-128 gets 64 * 131 + 16 = 8400.
  EcbTest() : rng_(kUnit * 131 + KeyBytes<C>()) {
    key_ = Random(KeyBytes<C>());
    Key(ecb_, key_);
  }
  Bytes Random(size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng_());
    return b;
  }

  std::mt19937 rng_;
  Bytes key_;
  T_ECB<C> ecb_;
};

using AllCiphers = ::testing::Types<
    CDes, CTripleDes, CGOST2814789, CAes128, CAes192, CAes256, TAes128NI<1>, TAes128NI<2>, TAes128NI<4>,
    TAes128NI<8>, TAes192NI<1>, TAes192NI<2>, TAes192NI<4>, TAes192NI<8>, TAes256NI<1>, TAes256NI<2>,
    TAes256NI<4>, TAes256NI<8>, TDSTU76242014<128, 128, 10>, TDSTU76242014<128, 256, 14>,
    TDSTU76242014<256, 256, 14>, TDSTU76242014<256, 512, 18>, TDSTU76242014<512, 512, 18>>;
TYPED_TEST_SUITE(EcbTest, AllCiphers);

TYPED_TEST(EcbTest, ZeroUnitsWriteNothing) {
  const Bytes src = this->Random(this->kUnit);
  Bytes dst(this->kUnit, 0xA5);
  // With a count of 0 the 0xA5 filling must survive, so a loop that tests its count only after the
  // first unit would fail here.
  this->ecb_.EncryptBlocks(dst.data(), src.data(), 0);
  EXPECT_EQ(dst, Bytes(this->kUnit, 0xA5));
}

TYPED_TEST(EcbTest, InPlaceEqualsSeparateBuffers) {
  const Bytes pt = this->Random(5 * this->kUnit);
  Bytes separate(pt.size()), in_place = pt;
  this->ecb_.EncryptBlocks(separate.data(), pt.data(), 5);
  this->ecb_.EncryptBlocks(in_place.data(), in_place.data(), 5);
  EXPECT_EQ(in_place, separate);
  // A routine that merely copied its input would pass the comparison above, so the output must
  // also differ from the plaintext.
  EXPECT_NE(separate, pt);
}

TYPED_TEST(EcbTest, ManyUnitsEqualOneUnitAtATime) {
  // An odd count also exercises the leftover unit of any loop that handles units in pairs.
  const unsigned n = 7;
  const Bytes pt = this->Random(n * this->kUnit);
  Bytes together(pt.size()), single(pt.size());
  this->ecb_.EncryptBlocks(together.data(), pt.data(), n);
  for (unsigned i = 0; i < n; ++i)
    this->ecb_.EncryptBlocks(single.data() + i * this->kUnit, pt.data() + i * this->kUnit, 1);
  EXPECT_EQ(together, single);
  // The installed routine is the same ECB routine.
  Bytes routed(pt.size());
  this->ecb_.Encrypt(routed.data(), pt.data(), n);
  EXPECT_EQ(routed, together);
}

TYPED_TEST(EcbTest, RekeyingReplacesTheKey) {
  const Bytes pt = this->Random(2 * this->kUnit), other_key = this->Random(KeyBytes<TypeParam>());
  T_ECB<TypeParam> fresh;
  Key(fresh, other_key);
  // This object already holds the fixture's key, while fresh has seen only other_key. Equal output
  // means nothing of the first key remains.
  Key(this->ecb_, other_key);
  Bytes a(pt.size()), b(pt.size());
  fresh.EncryptBlocks(a.data(), pt.data(), 2);
  this->ecb_.EncryptBlocks(b.data(), pt.data(), 2);
  EXPECT_EQ(a, b);
}

TEST(Ecb, GostWritesN2BeforeN1) {
  T_ECB<CGOST2814789> ecb;
  for (int i = 0; i < 8; ++i) ecb.key[i] = 0x01020304u * (i + 1);
  const uint8_t pt[8] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
  uint8_t ct[8];
  ecb.EncryptBlocks(ct, pt, 1);
  // The same block through the primitive: N1 = bytes 0-3, N2 = bytes 4-7, little-endian.
  CGOST2814789 raw;
  // Only the key is copied, so the comparison relies on both objects starting with the same S-box.
  std::memcpy(raw.key, ecb.key, sizeof raw.key);
  raw.N1 = 0x76543210u;
  raw.N2 = 0xFEDCBA98u;
  raw.EncryptBlock();
  uint32_t first, second;
  // The output starts with N2, although the input was loaded with N1 first. The words are read in
  // host order, which matches the little-endian layout on a little-endian machine.
  std::memcpy(&first, ct, 4);
  std::memcpy(&second, ct + 4, 4);
  EXPECT_EQ(first, raw.N2);
  EXPECT_EQ(second, raw.N1);
  // After the call the halves hold the last unit's result.
  EXPECT_EQ(ecb.N1, raw.N1);
  EXPECT_EQ(ecb.N2, raw.N2);
}

TEST(Ecb, FourLanesEncryptFourIndependentBlocks) {
  const Bytes key = test::FromHex("000102030405060708090a0b0c0d0e0f");
  const Bytes block = test::FromHex("00112233445566778899aabbccddeeff");
  Bytes pt;
  for (int i = 0; i < 4; ++i) pt.insert(pt.end(), block.begin(), block.end());
  T_ECB<TAes128NI<4>> ni;
  ni.ExpandKey(key.data());
  // One unit is four lanes of 16 bytes, so a count of 1 fills all 64 bytes.
  Bytes ct(64);
  ni.EncryptBlocks(ct.data(), pt.data(), 1);
  T_ECB<CAes128> soft;
  soft.ExpandKey(key.data());
  Bytes one(16);
  soft.EncryptBlocks(one.data(), block.data(), 1);
  EXPECT_EQ(test::ToHex(one), "69c4e0d86a7b0430d8cdb78070b4c55a");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Bytes(ct.begin() + 16 * i, ct.begin() + 16 * (i + 1)), one) << i;
  EXPECT_EQ(0, std::memcmp(ni.lanes, ct.data(), 64));  // lanes keep the last unit
  EXPECT_EQ(0, std::memcmp(soft.block, one.data(), 16));
  // Two units and three: the block buffer holds the last result either way.
  for (unsigned n : {2u, 3u}) {
    Bytes many(16 * n);
    soft.EncryptBlocks(many.data(), pt.data(), n);
    EXPECT_EQ(0, std::memcmp(soft.block, many.data() + 16 * (n - 1), 16)) << n;
  }
}

TEST(Ecb, FreshObjects) {
  T_ECB<CDes> des;
  EXPECT_EQ(des.keyOptions, 0u);
  T_ECB<CTripleDes> tdes;
  EXPECT_EQ(tdes.keyOptions, 0u);
  EXPECT_EQ(tdes.keyBits, 128u);
  EXPECT_EQ(tdes.keyBytes, 16u);
  T_ECB<CGOST2814789> gost;
  CGOST2814789 reference;
  // The reference loads the DSTU 4145 S-box explicitly, so equal tables show that a new T_ECB
  // object already holds that set without a LoadSbox call.
  ASSERT_EQ(reference.LoadSbox(kGostDstu4145Sbox), kOk);
  EXPECT_EQ(0, std::memcmp(gost.sboxTable, reference.sboxTable, sizeof gost.sboxTable));
  T_ECB<TDSTU76242014<512, 512, 18>> dstu;
  // A new object counts its tables as ready because it points at the shared built-in ones, so a
  // first SetKey with unchanged parameters builds none.
  EXPECT_EQ(dstu.tablesReady, 1);
  EXPECT_EQ(dstu.activeTables, kDstuTables.data());
  EXPECT_EQ(0, std::memcmp(dstu.sBoxes, kDstuSboxes, sizeof dstu.sBoxes));
  EXPECT_EQ(0, std::memcmp(dstu.mixMatrix, kDstuMixMatrix, sizeof dstu.mixMatrix));
  // Eight lanes of 16 bytes make 128, while the 256-bit DSTU block is 32 bytes whatever its key
  // size.
  EXPECT_EQ(T_ECB<TAes256NI<8>>::kUnitBytes, 128u);
  EXPECT_EQ((T_ECB<TDSTU76242014<256, 512, 18>>::kUnitBytes), 32u);
  EXPECT_EQ(T_ECB<CTripleDes>::kUnitBytes, 8u);
}

}  // namespace
}  // namespace lumvarin
