/*
 * Checks single and triple DES against recorded vectors and OpenSSL, then the key checks, the key
 * schedules and the wiping of key material. Des and TripleDes set a key on a new T_ECB object and
 * encrypt whole 8-byte blocks, and most comparisons go through them. Direction belongs to the key
 * schedule: decryption uses the same block routines with a schedule built for direction 0. The
 * option tests keep one object across several SetKey calls, because they ask what a refused key
 * leaves behind.
 */
#include "crypto/cipher/des.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <random>
#include <vector>

#include "crypto/cipher/ecb.h"
#include "crypto/core/status.h"
#include "tests/crypto/cipher/openssl_ecb.h"
#include "tests/support/vectors.h"

namespace lumvarin {
namespace {

using Bytes = std::vector<uint8_t>;
using test::FromHex;
using test::LoadVectors;
using test::RandomBytes;
using test::ToHex;

// EXPECT is used because the ASSERT macros return without a value and cannot stand in a function
// that returns Bytes.
Bytes Des(const Bytes& key, const Bytes& pt) {
  T_ECB<CDes> ecb;
  EXPECT_EQ(ecb.SetKey(key.data()), kOk);
  Bytes ct(pt.size());
  ecb.EncryptBlocks(ct.data(), pt.data(), static_cast<unsigned>(pt.size() / 8));
  return ct;
}

// The key length selects the variant: 16 bytes become 128 bits for two-key and 24 bytes become 192
// bits for three-key operation. The direction goes to SetKey only, so with 0 the EncryptBlocks
// call below decrypts.
Bytes TripleDes(const Bytes& key, const Bytes& pt, uint8_t direction = 1) {
  T_ECB<CTripleDes> ecb;
  EXPECT_EQ(ecb.SetKey(key.data(), static_cast<unsigned>(8 * key.size()), direction), kOk);
  Bytes ct(pt.size());
  ecb.EncryptBlocks(ct.data(), pt.data(), static_cast<unsigned>(pt.size() / 8));
  return ct;
}

TEST(Des, PublishedKnownAnswers) {
  int des = 0, tdes = 0;
  for (const auto& r : LoadVectors("des-ecb.txt")) {
    SCOPED_TRACE(r.Text("KEYBITS") + " #" + r.Text("COUNT"));
    const Bytes key = r.Bytes("KEY"), pt = r.Bytes("PT");
    // KEYBITS counts the parity bits, so single DES is 64 here rather than 56. Any other size is
    // run as triple DES.
    if (r.Number("KEYBITS") == 64) {
      ++des;
      EXPECT_EQ(ToHex(Des(key, pt)), r.Text("CT"));
    } else {
      ++tdes;
      EXPECT_EQ(ToHex(TripleDes(key, pt)), r.Text("CT"));
    }
  }
  // The minimum counts keep a short or empty vector file from passing unnoticed.
  EXPECT_GE(des, 8);
  EXPECT_GE(tdes, 9);
}

TEST(Des, ParityBitsDoNotChangeTheCiphertext) {
  std::mt19937 rng(46);
  for (int trial = 0; trial < 20; ++trial) {
    Bytes key = RandomBytes(rng, 24);
    const Bytes pt = RandomBytes(rng, 32);
    Bytes flipped = key;
    // The lowest bit of each key byte is its parity bit, which DES leaves out of the schedule.
    // Flipping a random subset, for example 0x01 to 0x00, must not change the result.
    for (auto& b : flipped) b ^= static_cast<uint8_t>(rng() & 1);
    EXPECT_EQ(Des(Bytes(key.begin(), key.begin() + 8), pt), Des(Bytes(flipped.begin(), flipped.begin() + 8), pt));
    EXPECT_EQ(TripleDes(key, pt), TripleDes(flipped, pt));
  }
}

TEST(Des, DecryptionScheduleUndoesEncryption) {
  std::mt19937 rng(1);
  for (int trial = 0; trial < 20; ++trial) {
    const Bytes key = RandomBytes(rng, 8), pt = RandomBytes(rng, 8);
    CDes des;
    uint32_t enc[kDesScheduleWords], dec[kDesScheduleWords];
    CDes::ExpandKey(enc, key.data(), 1);
    // Both schedules come from the same key and differ only in the last argument. EncryptBlock is
    // then used for both directions, which works because DES decryption is encryption with the
    // round keys in reverse order.
    CDes::ExpandKey(dec, key.data(), 0);
    uint8_t ct[8], back[8];
    // InitialPermutation loads left and right from the input, EncryptBlock changes the two halves
    // in place, and FinalPermutation writes them out. The steps share those halves, so they must
    // run in this order.
    des.InitialPermutation(pt.data());
    CDes::EncryptBlock(&des.left, &des.right, enc);
    des.FinalPermutation(ct);
    // Ties the hand-driven steps to the T_ECB result first. A round trip alone would also succeed
    // with a wrong but reversible cipher.
    EXPECT_EQ(ToHex(ct, 8), ToHex(Des(key, pt)));
    des.InitialPermutation(ct);
    CDes::EncryptBlock(&des.left, &des.right, dec);
    des.FinalPermutation(back);
    EXPECT_EQ(ToHex(back, 8), ToHex(pt));
  }
}

TEST(Des, TripleDesDirectionZeroDecrypts) {
  std::mt19937 rng(67);
  for (size_t bytes : {16u, 24u}) {
    const Bytes key = RandomBytes(rng, bytes), pt = RandomBytes(rng, 64);
    EXPECT_EQ(TripleDes(key, TripleDes(key, pt, 1), 0), pt) << bytes;
  }
  // Two-key 3DES is three-key 3DES with K3 = K1.
  const Bytes k = RandomBytes(rng, 16), pt = RandomBytes(rng, 24);
  Bytes k3 = k;
  // Appending the first 8 bytes turns K1 K2 into K1 K2 K1, 24 bytes, which TripleDes runs as
  // three-key.
  k3.insert(k3.end(), k.begin(), k.begin() + 8);
  EXPECT_EQ(TripleDes(k, pt), TripleDes(k3, pt));
}

// OpenSSL's DES lives in the legacy provider; the default one is loaded too
// because loading any provider explicitly stops the implicit default.
class OpensslDes : public ::testing::Test {
 protected:
  // Runs once for the whole suite, which is why the handles are static. A failed load leaves a
  // null handle, which the test checks before using the cipher.
  static void SetUpTestSuite() {
    legacy_ = OSSL_PROVIDER_load(nullptr, "legacy");
    default_ = OSSL_PROVIDER_load(nullptr, "default");
  }
  static void TearDownTestSuite() {
    if (legacy_) OSSL_PROVIDER_unload(legacy_);
    if (default_) OSSL_PROVIDER_unload(default_);
  }
  static Bytes Encrypt(const char* name, const Bytes& key, const Bytes& pt) {
    // A fetched cipher is owned by the caller, so it is freed below once the ciphertext has been
    // computed.
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EXPECT_NE(cipher, nullptr) << name;
    if (cipher == nullptr) return {};
    const Bytes ct = test::OpensslEcbEncrypt(cipher, key, pt);
    EVP_CIPHER_free(cipher);
    return ct;
  }
  static inline OSSL_PROVIDER* legacy_ = nullptr;
  static inline OSSL_PROVIDER* default_ = nullptr;
};

TEST_F(OpensslDes, RandomKeysAndBlocksMatchOpenssl) {
  ASSERT_NE(legacy_, nullptr) << "OpenSSL legacy provider not available";
  std::mt19937 rng(800);
  for (int trial = 0; trial < 50; ++trial) {
    const Bytes key = RandomBytes(rng, 24), pt = RandomBytes(rng, 8 * 17);
    // One 24-byte random key serves three ciphers: its first 8 bytes for DES, the first 16 for
    // two-key and all 24 for three-key triple DES.
    EXPECT_EQ(Des(Bytes(key.begin(), key.begin() + 8), pt), Encrypt("DES-ECB", Bytes(key.begin(), key.begin() + 8), pt));
    EXPECT_EQ(TripleDes(Bytes(key.begin(), key.begin() + 16), pt),
              Encrypt("DES-EDE-ECB", Bytes(key.begin(), key.begin() + 16), pt));
    EXPECT_EQ(TripleDes(key, pt), Encrypt("DES-EDE3-ECB", key, pt));
  }
}

TEST(Des, OddParity) {
  const Bytes zero(8, 0), odd(8, 1);
  EXPECT_FALSE(CDes::HasOddParity(zero.data()));
  EXPECT_TRUE(CDes::HasOddParity(odd.data()));
  EXPECT_TRUE(CDes::HasOddParity(FromHex("0123456789abcdef").data()));
  // Only the last byte differs from the line above: 0xef has seven one bits and 0xee has six. A
  // single even byte is enough to fail the whole key.
  EXPECT_FALSE(CDes::HasOddParity(FromHex("0123456789abcdee").data()));
}

TEST(Des, WeakSemiWeakAndPossiblyWeakKeys) {
  const char* weak[] = {
      // weak
      "0101010101010101", "fefefefefefefefe", "e0e0e0e0f1f1f1f1", "1f1f1f1f0e0e0e0e",
      // semi-weak pairs
      "01fe01fe01fe01fe", "fe01fe01fe01fe01", "1fe01fe00ef10ef1", "e01fe01ff10ef10e",
      "01e001e001f101f1", "e001e001f101f101", "1ffe1ffe0efe0efe", "fe1ffe1ffe0efe0e",
      "011f011f010e010e", "1f011f010e010e01", "e0fee0fef1fef1fe", "fee0fee0fef1fef1",
      // some of the possibly weak keys
      "1f1f01010e0e0101", "011f1f01010e0e01", "1f01011f0e01010e", "01011f1f01010e0e",
      "e0e00101f1f10101", "fefe0101fefe0101", "fee01f01fef10e01", "01e0e00101f1f101"};
  std::mt19937 rng(7);
  for (const char* hex : weak) {
    const Bytes key = FromHex(hex);
    EXPECT_TRUE(CDes::IsWeakKey(key.data())) << hex;
    Bytes flipped = key;
    // The table is written with odd parity. Flipping parity bits gives the same effective key, so
    // the check has to ignore them.
    for (auto& b : flipped) b ^= static_cast<uint8_t>(rng() & 1);
    EXPECT_TRUE(CDes::IsWeakKey(flipped.data())) << hex << " with parity bits flipped";
  }
  EXPECT_TRUE(CDes::IsWeakKey(Bytes(8, 0).data()));
  EXPECT_FALSE(CDes::IsWeakKey(FromHex("0123456789abcdef").data()));
  // DES has 64 weak, semi-weak and possibly weak keys among 2^56, so a chance hit in 1000 random
  // keys has odds of about 2^-40.
  for (int trial = 0; trial < 1000; ++trial)
    ASSERT_FALSE(CDes::IsWeakKey(RandomBytes(rng, 8).data()));
}

TEST(Des, DesKeyOptions) {
  const Bytes good = FromHex("0123456789abcdef"), even = FromHex("0123456789abcdee"),
              weak = FromHex("fe01fe01fe01fe01"), pt = FromHex("4e6f772069732074");
  // Encrypting a fixed block shows which schedule the object currently holds.
  auto encrypt = [&](T_ECB<CDes>& e) {
    Bytes ct(8);
    e.EncryptBlocks(ct.data(), pt.data(), 1);
    return ToHex(ct);
  };
  T_ECB<CDes> des;
  EXPECT_EQ(des.keyOptions, 0u);
  ASSERT_EQ(des.SetKey(good.data()), kOk);
  const std::string before = encrypt(des);
  EXPECT_EQ(before, "3fa40e8a984d4815");

  des.keyOptions = kDesCheckParity;
  EXPECT_EQ(des.SetKey(even.data()), kDesParity);
  EXPECT_EQ(encrypt(des), before);  // the refused key left the schedule alone
  // This key is accepted and replaces the schedule, so the good key has to be set again before the
  // next comparison with before.
  EXPECT_EQ(des.SetKey(weak.data()), kOk);  // parity fine, weak keys not checked

  des.keyOptions = kDesCheckWeakOrEqual;
  ASSERT_EQ(des.SetKey(good.data()), kOk);
  // Weak keys are refused with the same status as bad parity, so the status alone does not tell
  // which check failed.
  EXPECT_EQ(des.SetKey(weak.data()), kDesParity);
  EXPECT_EQ(des.SetKey(even.data()), kOk);  // parity not checked
  ASSERT_EQ(des.SetKey(good.data()), kOk);
  EXPECT_EQ(des.SetKey(Bytes(8, 0).data()), kDesParity);
  EXPECT_EQ(encrypt(des), before);

  des.keyOptions = 0;
  EXPECT_EQ(des.SetKey(weak.data()), kOk);
  EXPECT_EQ(des.SetKey(even.data()), kOk);
}

TEST(Des, TripleDesKeyOptions) {
  const Bytes k1 = FromHex("0123456789abcdef"), k2 = FromHex("23456789abcdef01"), k3 = FromHex("456789abcdef0123");
  const Bytes bad = FromHex("0123456789abcdee");  // even parity in the last byte
  // This is k1 with the lowest bit of each byte flipped, 01 to 00, 23 to 22 and so on. It is the
  // same DES key in different bytes.
  const Bytes k1_other_parity = FromHex("0022446688aaccee");
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* what;
    uint32_t options;
    Bytes key;
    unsigned bits;
    int status;
    bool old_key_stays;  // refused before any stage schedule was built
  };
  const Case cases[] = {
      {"64 bits", 0, cat({k1, k2, k3}), 64, kSizeNotSupported, true},
      {"256 bits", 0, cat({k1, k2, k3, k1}), 256, kSizeNotSupported, true},
      {"K1 parity", kDesCheckParity, cat({bad, k2, k3}), 192, kDesParity, true},
      {"K2 parity", kDesCheckParity, cat({k1, bad, k3}), 192, kDesParity, true},
      // K3 is checked after two stages were rebuilt: the object needs a new key.
      {"K3 parity", kDesCheckParity, cat({k1, k2, bad}), 192, kDesParity, false},
      {"K2 parity, two-key", kDesCheckParity, cat({k1, bad}), 128, kDesParity, true},
      {"parity off", 0, cat({bad, bad, bad}), 192, kOk, false},
      {"K2 = K1 apart from parity", kDesCheckWeakOrEqual, cat({k1, k1_other_parity, k3}), 192, kDesEqualParts, true},
      {"K2 = K1, two-key", kDesCheckWeakOrEqual, cat({k1, k1}), 128, kDesEqualParts, true},
      {"K3 = K2", kDesCheckWeakOrEqual, cat({k1, k2, k2}), 192, kDesEqualParts, true},
      {"K3 = K1 is allowed", kDesCheckWeakOrEqual, cat({k1, k2, k1}), 192, kOk, false},
      {"equal parts, check off", 0, cat({k1, k1, k1}), 192, kOk, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    T_ECB<CTripleDes> tdes;
    EXPECT_EQ(tdes.keyBits, 128u);
    EXPECT_EQ(tdes.keyBytes, 16u);
    tdes.keyOptions = c.options;
    // The base key is set with the case's options already on, so it must pass them itself: its
    // bytes have odd parity and its three parts differ. The reversed order keeps it different from
    // the keys under test.
    const Bytes base = cat({k3, k2, k1});
    ASSERT_EQ(tdes.SetKey(base.data(), 192, 1), kOk);
    const Bytes pt(8, 0x5C);
    Bytes before(8), after(8);
    tdes.EncryptBlocks(before.data(), pt.data(), 1);
    EXPECT_EQ(tdes.SetKey(c.key.data(), c.bits, 1), c.status);
    if (c.status == kSizeNotSupported) {
      EXPECT_EQ(tdes.keyBits, 192u);  // nothing changed
    } else {
      // The size is recorded even when a parity or equality check then refuses the key. In the
      // refused two-key cases keyBits goes from 192 to 128 while the old three-key schedules keep
      // encrypting.
      EXPECT_EQ(tdes.keyBits, c.bits);
      EXPECT_EQ(tdes.keyBytes, c.bits / 8);
    }
    tdes.EncryptBlocks(after.data(), pt.data(), 1);
    if (c.old_key_stays) {
      EXPECT_EQ(after, before);
    } else if (c.status == kOk) {
      // The expected value comes from a new object with no options set, using only the first bits
      // / 8 bytes. The refused K3 case reaches neither branch, since its schedules are a mix of
      // old and new stages.
      EXPECT_EQ(ToHex(after), ToHex(TripleDes(Bytes(c.key.begin(), c.key.begin() + c.bits / 8), pt)));
    }
  }
}

TEST(Des, DestructorWipesSchedulesAndHalves) {
  const Bytes key = FromHex("0123456789abcdef23456789abcdef01456789abcdef0123");
  alignas(16) unsigned char storage[sizeof(CTripleDes)];
  auto* c = ::new (storage) CTripleDes;
  ASSERT_EQ(c->SetKey(key.data(), 192, 1), kOk);
  // The base class has a single-DES schedule of its own. It is filled through the qualified call
  // so that the scan below has key material to find wiped.
  ASSERT_EQ(c->CDes::SetKey(key.data()), kOk);
  c->InitialPermutation(key.data());
  c->EncryptStages();
  const size_t schedule = reinterpret_cast<unsigned char*>(c->keySchedule) - storage;
  // left is the last member of the first range, so one past it ends the scan. The stage schedules
  // are scanned as a second range of their own.
  const size_t halves_end = reinterpret_cast<unsigned char*>(&c->left + 1) - storage;
  const size_t stages = reinterpret_cast<unsigned char*>(c->stageSchedules) - storage;
  const size_t stages_end = stages + sizeof c->stageSchedules;
  c->~CTripleDes();
  for (size_t i = schedule; i < halves_end; ++i) ASSERT_EQ(storage[i], 0) << "byte " << i;
  for (size_t i = stages; i < stages_end; ++i) ASSERT_EQ(storage[i], 0) << "byte " << i;
}

}  // namespace
}  // namespace lumvarin
