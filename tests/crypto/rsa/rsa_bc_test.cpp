// RSA2 signatures over X9.31 blocks checked by Bouncy Castle's X931Signer
// (SHA-256), which hashes the message and builds the block itself.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/sha.h>

#include <random>
#include <string>
#include <vector>

#include "tests/crypto/rsa/rsa_peer.h"
#include "tests/crypto/rsa/rsa_test_util.h"
#include "tests/support/bouncy_castle.h"

namespace lumvarin::test {
namespace {

// An empty vector becomes a single dash, so a field of the space-separated request is never blank;
// the zero-length message of round 0 needs this. Otherwise the high nibble goes first: 0x3A gives
// 3a.
std::string Hex(const Bytes& v) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : v) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out.empty() ? "-" : out;
}

// BN_bn2hex allocates its string with OpenSSL's allocator, so the text is copied out before
// OPENSSL_free returns it.
std::string Hex(const BIGNUM* b) {
  char* s = BN_bn2hex(b);
  std::string out(s);
  OPENSSL_free(s);
  return out;
}

TEST(RsaBouncyCastleTest, X931SignerAcceptsOurRsa2Signatures) {
  if (const std::string why = BouncyCastleMissing(); !why.empty()) GTEST_SKIP() << why;
  std::mt19937_64 rng(2410);
  std::vector<std::string> requests, expect;
  for (const char* name : {"rsa-1024", "rsa-2048", "rsa-3072"}) {
    const PeerRsaKey peer = LoadPeerKey(name);
    const size_t B = peer.bits / 8;
    PrivateKey key = MakeRsaKey(kAlgRsa2, static_cast<int>(peer.bits), 2);
    const Bytes blob = PrivateBlob1(peer, B);
    ASSERT_EQ(key->ImportKey(blob.data(), static_cast<uint32_t>(blob.size()), 1, 1), kOk);
    for (int round = 0; round < 4; ++round) {
      // Message lengths are 0, 17, 34 and 51 bytes, so the empty message is signed too.
      const Bytes msg = RandomBytes(rng, static_cast<size_t>(round * 17));
      Bytes hash(SHA256_DIGEST_LENGTH);
      SHA256(msg.data(), msg.size(), hash.data());
      // Sign takes its representative little-endian, hence the reversal of the block.
      const Bytes representative = Reversed(X931Block(hash, B));
      Signature sig = NewSignature(*key);
      ASSERT_EQ(key->Sign(representative.data(), static_cast<uint32_t>(B), sig.get()), kOk);
      const Bytes s = ExportOf(*sig, 1);
      requests.push_back("x931verify " + Hex(peer.n.get()) + " " + Hex(peer.e.get()) + " " + Hex(msg) + " " + Hex(s));
      expect.push_back("valid");
      // Another message must not verify.
      Bytes other = msg;
      // Appending a byte changes even the empty message, while the signature stays the one made
      // for msg.
      other.push_back(1);
      requests.push_back("x931verify " + Hex(peer.n.get()) + " " + Hex(peer.e.get()) + " " + Hex(other) + " " + Hex(s));
      expect.push_back("invalid");
    }
  }
  std::string error;
  // One run answers all 24 requests (3 keys, 4 rounds, 2 messages). Answers are matched by
  // position, so each request pushed needs its expected word pushed in the same step.
  const std::vector<std::string> answers = RunBouncyCastleClass("BcRsa", requests, &error);
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_EQ(answers, expect);
}

}  // namespace
}  // namespace lumvarin::test
