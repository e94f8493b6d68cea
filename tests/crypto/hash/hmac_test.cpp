/*
 * Checks the HMAC code against stored vectors, against OpenSSL on random input, and through direct
 * calls on THMAC objects. A table maps each hash name to a one-shot MAC function and its OpenSSL
 * counterpart, and the first two tests walk that table. The last two tests drive SetKey, Start,
 * Update, Final and GetDigest in that order, to show that a key outlives both a refused SetKey and
 * a finished message.
 */
#include "crypto/hash/hmac.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>

#include "crypto/hash/sha.h"
#include "tests/crypto/hash/hash_test_util.h"
#include "tests/support/vectors.h"

namespace lumvarin::test {
namespace {

template <class H>
Bytes Mac(const Bytes& key, const Bytes& message) {
  return Hmac<H>(key, message, THMAC<H>::kMacSize);
}

struct HmacCase {
  Bytes (*mac)(const Bytes&, const Bytes&);
  const EVP_MD* (*evp)();  // null where OpenSSL has no peer
  unsigned block;
};

const std::map<std::string, HmacCase>& Cases() {
  static const std::map<std::string, HmacCase> cases = {
      {"sha1", {Mac<CSHA160>, EVP_sha1, 64}},      {"sha224", {Mac<CSHA224>, EVP_sha224, 64}},
      {"sha256", {Mac<CSHA256>, EVP_sha256, 64}},  {"sha384", {Mac<CSHA384>, EVP_sha384, 128}},
      {"sha512", {Mac<CSHA512>, EVP_sha512, 128}},
  };
  return cases;
}

TEST(Hmac, KnownAnswers) {
  std::map<std::string, int> seen;
  for (const VectorRecord& r : LoadVectors("hmac.txt")) {
    const auto it = Cases().find(r.Text("HASH"));
    if (it == Cases().end()) continue;  // the other hashes have their own tests
    EXPECT_EQ(ToHex(it->second.mac(r.Bytes("KEY"), r.Bytes("MSG"))), r.Text("MAC"))
        << it->first << " COUNT " << r.Text("COUNT");
    ++seen[it->first];
  }
  // Names outside the table are skipped above, so without this count a table entry that has no
  // vectors at all would pass unnoticed.
  EXPECT_EQ(seen.size(), Cases().size());
}

TEST(Hmac, MatchesOpenSslAcrossKeyLengths) {
  std::mt19937_64 rng(4231);
  for (const auto& [name, c] : Cases()) {
    // For a 64-byte block these are 1, 63, 64, 65 and 197 bytes. HMAC pads a key of up to one
    // block with zeros but hashes a longer one first, so the step from 64 to 65 changes the path.
    for (size_t keyLength : {size_t{1}, size_t{c.block - 1}, size_t{c.block}, size_t{c.block + 1},
                             size_t{3 * c.block + 5}}) {
      for (int round = 0; round < 6; ++round) {
        const Bytes key = RandomBytes(rng, keyLength);
        const Bytes message = RandomBytes(rng, rng() % 400);
        Bytes expected(EVP_MAX_MD_SIZE);
        unsigned length = 0;
        ASSERT_NE(HMAC(c.evp(), key.data(), static_cast<int>(key.size()), message.data(),
                       message.size(), expected.data(), &length),
                  nullptr);
        expected.resize(length);
        EXPECT_EQ(ToHex(c.mac(key, message)), ToHex(expected))
            << name << " key " << keyLength << " message " << message.size();
      }
    }
  }
}

TEST(Hmac, KeyLengthMustBeWholeNonZeroBytes) {
  THMAC<CSHA256> mac;
  const Bytes key(20, 0x0B), message = {'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'};
  ASSERT_EQ(mac.SetKey(key.data(), 160), kOk);
  EXPECT_EQ(mac.SetKey(key.data(), 0), kOutOfRange);
  // SetKey counts in bits: 160 is the 20-byte key above, while 12 is not a whole number of bytes.
  EXPECT_EQ(mac.SetKey(key.data(), 12), kOutOfRange);
  EXPECT_EQ(mac.SetKey(nullptr, 8), kNullPointer);
  // The refused calls kept the first key (RFC 4231 test case 1).
  ASSERT_EQ(mac.Start(), kOk);
  mac.Update(message.data(), message.size());
  ASSERT_EQ(mac.Final(), kOk);
  Bytes out(32);
  mac.GetDigest(out.data(), out.size());
  EXPECT_EQ(ToHex(out), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
}

TEST(Hmac, PadsSurviveFinal) {
  const Bytes key(100, 0x42), first(70, 1), second(10, 2);
  THMAC<CSHA512> mac;
  ASSERT_EQ(mac.SetKey(key.data(), 800), kOk);
  Bytes out(64);
  // The key is set once for all three messages. The first message returns after the second, so
  // anything left over from an earlier message would change its MAC.
  for (const Bytes* message : {&first, &second, &first}) {
    ASSERT_EQ(mac.Start(), kOk);
    mac.Update(message->data(), message->size());
    ASSERT_EQ(mac.Final(), kOk);
    mac.GetDigest(out.data(), out.size());
    EXPECT_EQ(out, Mac<CSHA512>(key, *message));
  }
}

}  // namespace
}  // namespace lumvarin::test
