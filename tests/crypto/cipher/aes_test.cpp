/*
 * Checks the software AES classes and the AES-NI classes against recorded vectors, OpenSSL and
 * each other. EcbEncrypt keys a new T_ECB object per call, while the later tests drive the classes
 * directly: ExpandKey fills roundKeys, the test copies input into block or lanes, and the encrypt
 * call leaves the ciphertext in the same place. A key must therefore be expanded before input is
 * encrypted. Random input comes from fixed seeds, so a failing run can be repeated.
 */
#include "crypto/cipher/aes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "crypto/cipher/aes_ni.h"
#include "crypto/cipher/ecb.h"
#include "crypto/core/cpu_features.h"
#include "tests/crypto/cipher/openssl_ecb.h"
#include "tests/support/vectors.h"

namespace lumvarin {
namespace {

using Bytes = std::vector<uint8_t>;
using test::LoadVectors;
using test::RandomBytes;
using test::ToHex;

// EncryptBlocks counts units, and a unit is 16 bytes per lane: 384 bytes are 24 units for one lane
// but 3 for eight. The division rounds down, so pt must be a whole number of units.
template <class C>
Bytes EcbEncrypt(const Bytes& key, const Bytes& pt) {
  T_ECB<C> ecb;
  ecb.ExpandKey(key.data());
  Bytes ct(pt.size());
  ecb.EncryptBlocks(ct.data(), pt.data(), static_cast<unsigned>(pt.size() / T_ECB<C>::kUnitBytes));
  return ct;
}

Bytes OpensslEcb(const Bytes& key, const Bytes& pt) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ecb()
                             : key.size() == 24 ? EVP_aes_192_ecb()
                                                : EVP_aes_256_ecb();
  return test::OpensslEcbEncrypt(cipher, key, pt);
}

// Every AES class of one key size: the software one and AES-NI with 1..8 lanes.
template <int Nk>
struct KeySize {
  using Soft = std::conditional_t<Nk == 4, CAes128, std::conditional_t<Nk == 6, CAes192, CAes256>>;
  template <int L>
  using Ni = TAesNi<L, Nk>;
};

template <int Nk>
void CheckKnownAnswers(int keybits) {
  using K = KeySize<Nk>;
  int seen = 0;
  for (const auto& r : LoadVectors("aes-ecb.txt")) {
    if (r.Number("KEYBITS") != static_cast<uint64_t>(keybits)) continue;
    ++seen;
    SCOPED_TRACE(std::to_string(keybits) + " #" + r.Text("COUNT"));
    const Bytes key = r.Bytes("KEY"), pt = r.Bytes("PT");
    EXPECT_EQ(ToHex(EcbEncrypt<typename K::Soft>(key, pt)), r.Text("CT"));
    // Every lane holding the same plaintext gives the same ciphertext in every lane.
    auto lanes = [&](auto tag) {
      using C = typename decltype(tag)::type;
      Bytes in;
      // PT has to be a single 16-byte block, because lane i is read back at offset 16 * i.
      for (unsigned i = 0; i < C::kLanes; ++i) in.insert(in.end(), pt.begin(), pt.end());
      const Bytes out = EcbEncrypt<C>(key, in);
      for (unsigned i = 0; i < C::kLanes; ++i)
        EXPECT_EQ(ToHex(out.data() + 16 * i, 16), r.Text("CT")) << C::kLanes << " lanes, lane " << i;
    };
    // The empty tag only carries a type, which lets the generic lambda name the class through
    // decltype.
    lanes(std::type_identity<typename K::template Ni<1>>{});
    lanes(std::type_identity<typename K::template Ni<2>>{});
    lanes(std::type_identity<typename K::template Ni<4>>{});
    lanes(std::type_identity<typename K::template Ni<8>>{});
  }
  // Without this, a vector file with no records of this key size would pass with nothing compared.
  EXPECT_GE(seen, 4);
}

TEST(Aes, Fips197KnownAnswers128) { CheckKnownAnswers<4>(128); }
TEST(Aes, Fips197KnownAnswers192) { CheckKnownAnswers<6>(192); }
TEST(Aes, Fips197KnownAnswers256) { CheckKnownAnswers<8>(256); }

template <int Nk>
void CheckLanesAgainstSoftwareAndOpenssl(std::mt19937& rng) {
  using K = KeySize<Nk>;
  for (int trial = 0; trial < 20; ++trial) {
    const Bytes key = RandomBytes(rng, 4 * Nk);
    // The 384 bytes divide evenly for each lane count used here, and even eight lanes have to be
    // reloaded between units.
    const Bytes pt = RandomBytes(rng, 16 * 8 * 3);  // three 8-lane units
    const Bytes expected = OpensslEcb(key, pt);
    ASSERT_EQ(expected.size(), pt.size());
    EXPECT_EQ(EcbEncrypt<typename K::Soft>(key, pt), expected);
    EXPECT_EQ(EcbEncrypt<typename K::template Ni<1>>(key, pt), expected);
    EXPECT_EQ(EcbEncrypt<typename K::template Ni<2>>(key, pt), expected);
    EXPECT_EQ(EcbEncrypt<typename K::template Ni<4>>(key, pt), expected);
    EXPECT_EQ(EcbEncrypt<typename K::template Ni<8>>(key, pt), expected);
  }
}

TEST(Aes, EveryLaneCountMatchesSoftwareAndOpenssl) {
  std::mt19937 rng(197);
  CheckLanesAgainstSoftwareAndOpenssl<4>(rng);
  CheckLanesAgainstSoftwareAndOpenssl<6>(rng);
  CheckLanesAgainstSoftwareAndOpenssl<8>(rng);
}

// Compares raw bytes, so both classes must store the schedule in the same byte order. The length
// is one 16-byte key more than the rounds: 176, 208 or 240 bytes for 10, 12 or 14 rounds.
template <class Soft, class Ni>
void CheckSameRoundKeys(const Bytes& key) {
  Soft soft;
  Ni ni;
  soft.ExpandKey(key.data());
  ni.ExpandKey(key.data());
  EXPECT_EQ(0, std::memcmp(soft.roundKeys, ni.roundKeys, 16 * (Soft::kRounds + 1))) << key.size();
}

TEST(Aes, AesNiRoundKeysAreTheSoftwareScheduleBytes) {
  std::mt19937 rng(5);
  CheckSameRoundKeys<CAes128, TAes128NI<1>>(RandomBytes(rng, 16));
  CheckSameRoundKeys<CAes192, TAes192NI<4>>(RandomBytes(rng, 24));
  CheckSameRoundKeys<CAes256, TAes256NI<8>>(RandomBytes(rng, 32));
}

TEST(Aes, NewKeyReplacesTheWholeSchedule) {
  std::mt19937 rng(11);
  const Bytes a = RandomBytes(rng, 32), b = RandomBytes(rng, 32), pt = RandomBytes(rng, 16);
  CAes256 fresh, rekeyed;
  fresh.ExpandKey(b.data());
  rekeyed.ExpandKey(a.data());
  rekeyed.ExpandKey(b.data());
  // AES-256 has 15 round keys of 4 words, 60 words in all. Comparing the whole range catches a
  // word left over from key a.
  EXPECT_EQ(0, std::memcmp(fresh.roundKeys, rekeyed.roundKeys, 4 * 60));
  // No chaining state: the same block twice gives the same ciphertext.
  std::memcpy(rekeyed.block, pt.data(), 16);
  rekeyed.EncryptBlock();
  Bytes first(reinterpret_cast<uint8_t*>(rekeyed.block), reinterpret_cast<uint8_t*>(rekeyed.block) + 16);
  std::memcpy(rekeyed.block, pt.data(), 16);
  rekeyed.EncryptBlock();
  EXPECT_EQ(0, std::memcmp(first.data(), rekeyed.block, 16));
}

// A processor that reports SSE and AVX but neither the AES instructions.
void CpuidWithoutAes(uint32_t leaf, uint32_t, CpuidResult* out) {
  *out = {};
  if (leaf == 0) out->eax = 1;
  // Bits 27 and 28 of ECX are OSXSAVE and AVX. Bit 25, which reports AES, stays 0.
  if (leaf == 1) out->ecx = (1u << 27) | (1u << 28);
}

TEST(Aes, WithoutAesInstructionsTheSoftwarePathServes) {
  std::mt19937 rng(3);
  SetCpuidForTesting(CpuidWithoutAes);
  auto* ni = new TAes192NI<4>;
  auto* ecb = new T_ECB<TAes256NI<2>>;
  // The real CPUID is back before anything is checked, so both objects must have chosen the
  // software path while being constructed and must keep to it afterwards.
  SetCpuidForTesting(nullptr);
  ASSERT_NE(ni, nullptr);
  ASSERT_NE(ecb, nullptr);
  EXPECT_FALSE(ni->UsesAesInstructions());
  EXPECT_FALSE(ecb->UsesAesInstructions());
  const Bytes key = RandomBytes(rng, 24), pt = RandomBytes(rng, 64);
  ni->ExpandKey(key.data());
  std::memcpy(ni->lanes, pt.data(), 64);
  ni->EncryptBlocks();
  EXPECT_EQ(Bytes(ni->lanes[0], ni->lanes[0] + 64), OpensslEcb(key, pt));
  delete ni;

  const Bytes key256 = RandomBytes(rng, 32), many = RandomBytes(rng, 32 * 5);
  ecb->ExpandKey(key256.data());
  Bytes out(many.size());
  ecb->EncryptBlocks(out.data(), many.data(), 5);
  EXPECT_EQ(out, OpensslEcb(key256, many));
  EXPECT_EQ(0, std::memcmp(ecb->lanes, out.data() + 32 * 4, 32));  // the last unit
  delete ecb;

  if (HasAesNi()) {
    TAes192NI<4> hw;
    EXPECT_TRUE(hw.UsesAesInstructions());
  }
}

TEST(Aes, DestructorsWipeKeysAndBlocks) {
  std::mt19937 rng(9);
  const Bytes key = RandomBytes(rng, 32), pt = RandomBytes(rng, 32);
  {
    alignas(16) unsigned char storage[sizeof(CAes256)];
    auto* c = ::new (storage) CAes256;
    c->ExpandKey(key.data());
    std::memcpy(c->block, pt.data(), 16);
    c->EncryptBlock();
    // The object lives in a local buffer so that its bytes can still be read after the destructor
    // has run. The offsets are taken while the object is alive, and the scan relies on block lying
    // before roundKeys.
    const size_t begin = reinterpret_cast<unsigned char*>(c->block) - storage;
    const size_t end = reinterpret_cast<unsigned char*>(c->roundKeys + 60) - storage;
    c->~CAes256();
    for (size_t i = begin; i < end; ++i) ASSERT_EQ(storage[i], 0) << "byte " << i;
  }
  {
    alignas(16) unsigned char storage[sizeof(TAes256NI<2>)];
    auto* c = ::new (storage) TAes256NI<2>;
    c->ExpandKey(key.data());
    std::memcpy(c->lanes, pt.data(), 32);
    c->EncryptBlocks();
    const size_t begin = c->roundKeys[0] - storage;
    // Here the order is the other way round, with roundKeys before lanes. lanes[2] is one past the
    // second lane and so marks the end of the range.
    const size_t end = c->lanes[2] - storage;
    c->~TAesNi();
    for (size_t i = begin; i < end; ++i) ASSERT_EQ(storage[i], 0) << "byte " << i;
  }
}

}  // namespace
}  // namespace lumvarin
