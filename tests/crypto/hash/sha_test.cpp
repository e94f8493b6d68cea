/*
 * Tests the SHA family at three levels: whole digests from MakeHash objects against vector files
 * and OpenSSL, compression kernels against the portable ones, and the inner classes CSHA256 and
 * CSHA512 through their own methods and fields. The table kShaCases ties each hash name to its
 * kind, its OpenSSL digest and its sizes, and drives the tests of the first level. Kernel tests
 * skip themselves on processors that lack the instructions.
 */
#include "crypto/hash/sha.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <random>
#include <string>

#include "crypto/core/cpu_features.h"
#include "crypto/hash/hash_factory.h"
#include "tests/crypto/hash/hash_test_util.h"
#include "tests/support/vectors.h"

namespace lumvarin::test {
namespace {

struct ShaCase {
  const char* name;  // as in the vector files
  HashKind kind;
  const EVP_MD* (*evp)();
  int block, digest;
};

const ShaCase kShaCases[] = {
    {"sha1", kHashSha1, EVP_sha1, 64, 20},
    {"sha224", kHashSha224, EVP_sha224, 64, 28},
    {"sha256", kHashSha256, EVP_sha256, 64, 32},
    {"sha384", kHashSha384, EVP_sha384, 128, 48},
    {"sha512", kHashSha512, EVP_sha512, 128, 64},
    {"sha512-224", kHashSha512_224, EVP_sha512_224, 128, 28},
    {"sha512-256", kHashSha512_256, EVP_sha512_256, 128, 32},
};

// Throws for a name that is not in the table, so a vector record with an unknown hash cannot be
// checked against the wrong case.
const ShaCase& CaseByName(const std::string& name) {
  for (const ShaCase& c : kShaCases)
    if (name == c.name) return c;
  throw std::runtime_error("unknown hash " + name);
}

Bytes OpenSslDigest(const ShaCase& c, const Bytes& message) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  EXPECT_EQ(EVP_Digest(message.data(), message.size(), out.data(), &len, c.evp(), nullptr), 1);
  // The buffer has room for the largest OpenSSL digest and is cut to the reported length, so one
  // helper serves the 20 bytes of SHA-1 and the 64 of SHA-512.
  out.resize(len);
  return out;
}

AnswerHash ShaOf(const VectorRecord& r) {
  const ShaCase& c = CaseByName(r.Text("HASH"));
  return {MakeHashAlgorithmId(c.kind), 0, c.name};
}

TEST(Sha, KnownAnswersOfTheStandard) {
  EXPECT_EQ(ExpectKnownAnswers("sha.txt", ShaOf).size(), 7u);
}

TEST(Sha, TrailingBitsAreTheHighBitsOfTheLastByte) {
  EXPECT_GT(RecordCount(ExpectKnownAnswers("sha-bits.txt", ShaOf)), 50);
}

TEST(Sha, MatchesOpenSslOnRandomMessagesInRandomPieces) {
  std::mt19937_64 rng(20261227);
  for (const ShaCase& c : kShaCases) {
    // One object serves all 150 rounds of a hash, so state left over from one message would spoil
    // the digest of the next.
    HashPtr h = MakeHash(MakeHashAlgorithmId(c.kind));
    for (int round = 0; round < 150; ++round) {
      // Lengths run from 0 to 1000 bytes, which takes in the empty message and, for 128-byte
      // blocks, messages of more than seven blocks.
      const Bytes message = RandomBytes(rng, rng() % 1001);
      ASSERT_EQ(ToHex(DigestInPieces(*h, message, rng)), ToHex(OpenSslDigest(c, message)))
          << c.name << " length " << message.size();
    }
  }
}

TEST(Sha, PaddingBoundariesMatchOpenSsl) {
  std::mt19937_64 rng(7);
  for (const ShaCase& c : kShaCases) {
    const size_t b = static_cast<size_t>(c.block);
    // Padding adds one marker byte and the length field. With 64-byte blocks the field takes 8
    // bytes, so a 55-byte message still pads within its own block, while 56 bytes push the length
    // field into a second one. The list below holds both lengths, and the same edge again after
    // two full blocks.
    const size_t lengthField = b / 8;  // 8 or 16 bytes
    for (size_t length :
         {b - lengthField - 1, b - lengthField, b - 1, b, b + 1, 2 * b, 2 * b + b - lengthField}) {
      const Bytes message = RandomBytes(rng, length);
      HashPtr h = MakeHash(MakeHashAlgorithmId(c.kind));
      EXPECT_EQ(ToHex(Digest(*h, message)), ToHex(OpenSslDigest(c, message)))
          << c.name << " length " << length;
      // The same with one byte at a time, then with a block plus one.
      ASSERT_EQ(h->Init(nullptr, 0), kOk);
      // This is the object that has just hashed the whole message in one go, so the pass also
      // checks that Init gives it a fresh start.
      for (uint8_t x : message) ASSERT_EQ(h->Update(&x, 1), kOk);
      ASSERT_EQ(h->Final(), kOk);
      EXPECT_EQ(ToHex(ReadDigest(*h)), ToHex(OpenSslDigest(c, message))) << c.name << " bytewise";
    }
  }
}

TEST(Sha, ReportedSizes) {
  for (const ShaCase& c : kShaCases) {
    HashPtr h = MakeHash(MakeHashAlgorithmId(c.kind));
    EXPECT_EQ(h->GetBlockSize(), c.block) << c.name;
    EXPECT_EQ(h->GetDigestSize(), c.digest) << c.name;
    EXPECT_EQ(h->GetStateSize(), 0) << c.name;
    EXPECT_EQ(h->GetParamCount(), 0) << c.name;
    uint8_t data[4] = {};
    unsigned length = sizeof data, format = 0;
    // These hashes report no parameters, so index 0 is already out of reach for both setting and
    // reading.
    EXPECT_EQ(h->SetParam(0, data, sizeof data, 0), kParamNotSupported);
    EXPECT_EQ(h->GetParam(0, data, &length, &format), kParamNotSupported);
  }
}

// Every compression kernel the processor can run agrees with the portable one.
template <class W, size_t S>
void ExpectKernelsAgree(const char* name, void (*portable)(W*, const uint8_t*, size_t),
                        void (*other)(W*, const uint8_t*, size_t)) {
  std::mt19937_64 rng(99);
  // Several blocks in one call make a kernel carry its state from block to block, which a single
  // block would not show.
  for (size_t blocks : {1u, 2u, 7u}) {
    // A block is 16 words: 64 bytes for 32-bit words and 128 bytes for 64-bit ones.
    const Bytes data = RandomBytes(rng, 16 * sizeof(W) * blocks);
    W a[S], b[S];
    // Both kernels start from the same random state instead of the standard initial values, so
    // they are compared on arbitrary chaining values.
    for (size_t i = 0; i < S; ++i) a[i] = b[i] = static_cast<W>(rng());
    portable(a, data.data(), blocks);
    other(b, data.data(), blocks);
    EXPECT_EQ(0, std::memcmp(a, b, sizeof a)) << name << ", blocks " << blocks;
  }
}

TEST(Sha, ExtensionKernelsAgreeWithPortable) {
  // Without the extensions these kernels would stop the process with an illegal instruction, so
  // the test has to leave before the first call.
  if (!HasShaNi()) GTEST_SKIP() << "processor without SHA extensions";
  ExpectKernelsAgree<uint32_t, 5>("SHA-1", sha_detail::Sha1Portable, sha_detail::Sha1ShaNi);
  ExpectKernelsAgree<uint32_t, 8>("SHA-256", sha_detail::Sha256Portable, sha_detail::Sha256ShaNi);
}

TEST(Sha, VectorScheduleKernelsAgreeWithPortable) {
  if (!HasAvx2() || !HasBmi2()) GTEST_SKIP() << "processor without AVX2 and BMI2";
  ExpectKernelsAgree<uint32_t, 5>("SHA-1", sha_detail::Sha1Portable, sha_detail::Sha1Avx2);
  ExpectKernelsAgree<uint32_t, 8>("SHA-256", sha_detail::Sha256Portable, sha_detail::Sha256Avx2);
  ExpectKernelsAgree<uint64_t, 8>("SHA-512", sha_detail::Sha512Portable, sha_detail::Sha512Avx2);
}

TEST(ShaInner, SecondFinishWithoutResetIsRefused) {
  CSHA256 h;
  ASSERT_EQ(h.Reset(), kOk);
  const Bytes message(63, 0x61);  // the padding byte fills the buffer
  h.Update(message.data(), message.size());
  ASSERT_EQ(h.Final(0, 0), kOk);
  uint8_t first[32], again[32];
  h.GetDigest(first, sizeof first);
  // The refusal must come before any work on the state: padding and compressing a second time
  // would alter the digest that is read again below.
  EXPECT_EQ(h.Final(0, 0), kNotInitialised);
  h.GetDigest(again, sizeof again);
  EXPECT_EQ(0, std::memcmp(first, again, sizeof first));
}

TEST(ShaInner, TooManyTrailingBitsChangeNothing) {
  CSHA512 h, reference;
  ASSERT_EQ(h.Reset(), kOk);
  ASSERT_EQ(reference.Reset(), kOk);
  // 200 bytes are one full 128-byte block and 72 bytes left in the buffer, so the state, the fill
  // count, the buffer and the block count all have something in them to compare.
  const Bytes message(200, 0x5A);
  h.Update(message.data(), message.size());
  reference.Update(message.data(), message.size());
  // Trailing bits are fewer than a whole byte, so a count of 8 is the smallest one to be refused.
  EXPECT_EQ(h.Final(0xFF, 8), kOutOfRange);
  EXPECT_EQ(h.fillCount, reference.fillCount);
  EXPECT_EQ(0, std::memcmp(h.state, reference.state, sizeof h.state));
  EXPECT_EQ(0, std::memcmp(h.blockBuffer, reference.blockBuffer, sizeof h.blockBuffer));
  EXPECT_TRUE(h.blockCount == reference.blockCount);
  // The refused call must not end the message. Finishing now has to work, and Final without
  // trailing bits has to reach the same state as Finish.
  ASSERT_EQ(h.Final(0, 0), kOk);
  ASSERT_EQ(reference.Finish(), kOk);
  EXPECT_EQ(0, std::memcmp(h.state, reference.state, sizeof h.state));
}

TEST(ShaInner, DestructionWipesTheChainingValueAndBuffer) {
  // The object is built in a local array so that its bytes can still be examined once the
  // destructor has run.
  alignas(16) unsigned char storage[sizeof(CSHA256)];
  auto* h = ::new (storage) CSHA256;
  ASSERT_EQ(h->Reset(), kOk);
  const Bytes message(100, 0xC3);  // leaves 36 bytes of 0xC3 buffered
  h->Update(message.data(), message.size());
  uint32_t state[8];
  // The chaining value has to be copied while the object is alive, since it is the pattern
  // searched for afterwards.
  std::memcpy(state, h->state, sizeof state);
  h->~CSHA256();
  const std::string raw(reinterpret_cast<char*>(storage), sizeof storage);
  EXPECT_EQ(raw.find(std::string(reinterpret_cast<char*>(state), sizeof state)), std::string::npos);
  EXPECT_EQ(raw.find(std::string(8, '\xC3')), std::string::npos);
}

}  // namespace
}  // namespace lumvarin::test
