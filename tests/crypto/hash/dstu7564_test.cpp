/*
 * Checks the DSTU 7564 digests against vector files, against the same message fed in pieces, and
 * against Bouncy Castle when it is available, then covers the replaceable S-boxes and mix matrix,
 * cloning and HMAC. kSizes ties a digest length in bits to its HashKind; a test makes an object
 * from the kind, drives it through Init, Update and Final with the shared helpers, and reads the
 * digest. The 384-bit kind reports a 64-byte digest, so comparisons with outside answers pass the
 * wanted length. A parameter takes effect at the next Init, so it has to be set before the message
 * is started.
 */
#include "crypto/hash/dstu7564.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>

#include "crypto/cipher/dstu_params.h"
#include "crypto/hash/hash_factory.h"
#include "crypto/hash/hmac.h"
#include "tests/crypto/hash/hash_test_util.h"
#include "tests/support/bouncy_castle.h"
#include "tests/support/vectors.h"

namespace lumvarin::test {
namespace {

struct DigestSize {
  unsigned bits;
  HashKind kind;
};
constexpr DigestSize kSizes[] = {
    {256, kHashDstu7564_256}, {384, kHashDstu7564_384}, {512, kHashDstu7564_512}};

// Throws on a size without a kind, so a vector record with an unexpected HASHBITS fails the test
// instead of being checked with the wrong hash.
HashKind KindFor(uint64_t bits) {
  for (const DigestSize& s : kSizes)
    if (s.bits == bits) return s.kind;
  throw std::runtime_error("no DSTU 7564 digest of " + std::to_string(bits) + " bits");
}

// The length is passed explicitly because the object's own size is not enough: HASHBITS 384 gives
// 48 bytes, while that object would hand out 64.
AnswerHash DstuOf(const VectorRecord& r) {
  const unsigned bits = static_cast<unsigned>(r.Number("HASHBITS"));
  return {MakeHashAlgorithmId(KindFor(bits)), bits / 8, std::to_string(bits)};
}

// The map is keyed by digest size, so a count of 3 shows that each size had at least one record;
// an empty file would not pass.
TEST(Dstu7564, KnownAnswersAtThreeSizes) {
  EXPECT_EQ(ExpectKnownAnswers("dstu7564-digest.txt", DstuOf).size(), 3u);
}

TEST(Dstu7564, TrailingBitsAreTheHighBitsOfTheLastByte) {
  EXPECT_GT(RecordCount(ExpectKnownAnswers("dstu7564-digest-bits.txt", DstuOf)), 20);
}

// Random lengths in random pieces, and the lengths around the point where
// the length field no longer fits behind the padding byte.
TEST(Dstu7564, PiecesEqualOneShot) {
  std::mt19937_64 rng(7564);
  for (const DigestSize& size : kSizes) {
    HashPtr pieces = MakeHash(MakeHashAlgorithmId(size.kind));
    HashPtr whole = MakeHash(MakeHashAlgorithmId(size.kind));
    // The padding byte and the 12-byte length field take 13 bytes. With a 64-byte block 51 still
    // fits (51 + 13 = 64) and 52 needs another block; with a 128-byte block the same step lies
    // between 115 and 116.
    std::vector<size_t> lengths = {51, 52, 63, 64, 115, 116, 127, 128, 129};
    for (int i = 0; i < 60; ++i) lengths.push_back(rng() % 1100);
    for (size_t length : lengths) {
      const Bytes message = RandomBytes(rng, length);
      EXPECT_EQ(DigestInPieces(*pieces, message, rng), Digest(*whole, message)) << size.bits << " length " << length;
    }
  }
}

// The 384-bit digest is the last 48 bytes of the 64-byte result of the 512-bit kind, so both kinds
// report the same sizes and give equal full results.
TEST(Dstu7564, BothWideKindsShareTheObject) {
  const Bytes message(300, 0x9D);
  HashPtr h384 = MakeHash(MakeHashAlgorithmId(kHashDstu7564_384));
  HashPtr h512 = MakeHash(MakeHashAlgorithmId(kHashDstu7564_512));
  EXPECT_EQ(h384->GetDigestSize(), 64);
  EXPECT_EQ(h384->GetStateSize(), 128);
  EXPECT_EQ(h384->GetBlockSize(), 128);
  const Bytes full = Digest(*h512, message);
  EXPECT_EQ(Digest(*h384, message), full);
  EXPECT_EQ(ReadDigest(*h384, 48), Bytes(full.end() - 48, full.end()));
  HashPtr h256 = MakeHash(MakeHashAlgorithmId(kHashDstu7564_256));
  EXPECT_EQ(h256->GetDigestSize(), 32);
  EXPECT_EQ(h256->GetStateSize(), 64);
  EXPECT_EQ(h256->GetParamCount(), 2);
}

Bytes ChangedSboxes() {
  Bytes s(kDstuSboxes, kDstuSboxes + kDstuSboxSetBytes);
  std::swap(s[3], s[200]);  // still a permutation, another function
  return s;
}

// Init fixes the tables for the whole message. The change comes after 70 of 150 bytes: the 256-bit
// kind has already received a full 64-byte block, while the wide kinds have not yet filled their
// 128-byte one, and neither may switch tables midway.
TEST(Dstu7564, ParameterChangeWaitsForTheNextInit) {
  const Bytes message(150, 0x42);
  const Bytes sboxes = ChangedSboxes();
  for (const DigestSize& size : kSizes) {
    HashPtr h = MakeHash(MakeHashAlgorithmId(size.kind));
    const Bytes standard = Digest(*h, message);
    // A fresh object with the changed S-boxes from the start.
    HashPtr changed = MakeHash(MakeHashAlgorithmId(size.kind));
    ASSERT_EQ(changed->SetParam(0, sboxes.data(), kDstuSboxSetBytes, 0), kOk);
    const Bytes other = Digest(*changed, message);
    EXPECT_NE(other, standard);

    ASSERT_EQ(h->Init(nullptr, 0), kOk);
    ASSERT_EQ(h->Update(message.data(), 70), kOk);
    ASSERT_EQ(h->SetParam(0, sboxes.data(), kDstuSboxSetBytes, 0), kOk);
    ASSERT_EQ(h->Update(message.data() + 70, message.size() - 70), kOk);
    ASSERT_EQ(h->Final(), kOk);
    EXPECT_EQ(ReadDigest(*h), standard) << size.bits << ": the running message keeps its tables";
    EXPECT_EQ(Digest(*h, message), other) << size.bits << ": the next message uses the new S-boxes";

    // Back to the standard matrix alone keeps the changed S-boxes.
    ASSERT_EQ(h->SetParam(1, kDstuMixMatrix, kDstuMixMatrixBytes, 0), kOk);
    EXPECT_EQ(Digest(*h, message), other);
  }
}

TEST(Dstu7564, StandardParametersSetExplicitlyChangeNothing) {
  const Bytes message(99, 0x17);
  for (const DigestSize& size : kSizes) {
    HashPtr plain = MakeHash(MakeHashAlgorithmId(size.kind));
    HashPtr set = MakeHash(MakeHashAlgorithmId(size.kind));
    ASSERT_EQ(set->SetParam(0, kDstuSboxes, kDstuSboxSetBytes, 0), kOk);
    ASSERT_EQ(set->SetParam(1, kDstuMixMatrix, kDstuMixMatrixBytes, 0), kOk);
    EXPECT_EQ(Digest(*set, message), Digest(*plain, message)) << size.bits;
  }
}

// A length of 0 has a status of its own, apart from a wrong nonzero length. The index, length and
// pointer are each wrong in turn.
TEST(Dstu7564, ParameterStatuses) {
  HashPtr h = MakeHash(MakeHashAlgorithmId(kHashDstu7564_256));
  const Bytes data(1024, 1);
  EXPECT_EQ(h->SetParam(2, data.data(), 64, 0), kParamNotSupported);
  EXPECT_EQ(h->SetParam(0, data.data(), 0, 0), kValueNotAcceptable);
  EXPECT_EQ(h->SetParam(0, data.data(), 1023, 0), kOutOfRange);
  EXPECT_EQ(h->SetParam(1, data.data(), 63, 0), kOutOfRange);
  EXPECT_EQ(h->SetParam(1, data.data(), 1024, 0), kOutOfRange);
  EXPECT_EQ(h->SetParam(0, nullptr, 1024, 0), kNullPointer);
  // GetParam accepts indexes 0 and 1 but hands nothing back: the 0xEE filling and the length of 8
  // must survive both calls.
  Bytes out(8, 0xEE);
  unsigned length = 8, format = 7;
  EXPECT_EQ(h->GetParam(0, out.data(), &length, &format), kOk);
  EXPECT_EQ(h->GetParam(1, out.data(), &length, &format), kOk);
  EXPECT_EQ(out, Bytes(8, 0xEE));
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(h->GetParam(2, out.data(), &length, &format), kParamNotSupported);
  // The refused calls left the standard function in place.
  HashPtr plain = MakeHash(MakeHashAlgorithmId(kHashDstu7564_256));
  EXPECT_EQ(Digest(*h, data), Digest(*plain, data));
}

// The source is destroyed before the clone goes on, so tables shared by pointer would be gone by
// then. At 130 of 200 bytes one 128-byte block is complete and 2 bytes are left over, so both the
// chaining state and the buffer have to be copied.
TEST(Dstu7564, CloneCarriesOwnTables) {
  const Bytes message(200, 0x23);
  const Bytes sboxes = ChangedSboxes();
  HashPtr h = MakeHash(MakeHashAlgorithmId(kHashDstu7564_512));
  ASSERT_EQ(h->SetParam(0, sboxes.data(), kDstuSboxSetBytes, 0), kOk);
  const Bytes expected = Digest(*h, message);
  HashPtr clone = StartAndClone(*h, message, 130);
  ASSERT_NE(clone, nullptr);
  h.reset();
  ASSERT_EQ(clone->Update(message.data() + 130, message.size() - 130), kOk);
  ASSERT_EQ(clone->Final(), kOk);
  EXPECT_EQ(ReadDigest(*clone), expected);
  // This digest runs a new Init, which shows that the clone also took over the parameters used for
  // later messages, not just the tables of the running one.
  EXPECT_EQ(Digest(*clone, message), expected) << "the clone keeps the parameters";
}

// The vector file is shared with other hashes, whose records are skipped; the final count of 2
// proves that both DSTU variants did occur.
TEST(Dstu7564, HmacKnownAnswers) {
  std::map<std::string, int> seen;
  for (const VectorRecord& r : LoadVectors("hmac.txt")) {
    const std::string hash = r.Text("HASH");
    const Bytes key = r.Bytes("KEY"), message = r.Bytes("MSG");
    Bytes out;
    if (hash == "dstu7564-256") {
      out = Hmac<TDSTU75642014<512, 8, 10>>(key, message, 32);
    } else if (hash == "dstu7564-512") {
      out = Hmac<TDSTU75642014<1024, 16, 14>>(key, message, 64);
    } else {
      continue;
    }
    EXPECT_EQ(ToHex(out), r.Text("MAC")) << hash << " COUNT " << r.Text("COUNT");
    ++seen[hash];
  }
  EXPECT_EQ(seen.size(), 2u);
}

TEST(Dstu7564, MatchesBouncyCastle) {
  const std::string missing = BouncyCastleMissing();
  if (!missing.empty()) GTEST_SKIP() << "Bouncy Castle peer unavailable: " << missing;
  std::mt19937_64 rng(75640);
  struct Request {
    DigestSize size;
    Bytes message;
  };
  std::vector<Request> cases;
  std::vector<std::string> requests;
  for (const DigestSize& size : kSizes) {
    std::vector<size_t> lengths = {0, 1, 51, 52, 64, 115, 116, 128, 1000};
    for (int i = 0; i < 20; ++i) lengths.push_back(rng() % 800);
    for (size_t length : lengths) {
      cases.push_back({size, RandomBytes(rng, length)});
      // Fields are separated by spaces, so an empty message is sent as "-" to keep its place in
      // the request.
      requests.push_back("dstu " + std::to_string(size.bits) + " " +
                         (length == 0 ? "-" : ToHex(cases.back().message)));
    }
  }
  std::string error;
  const std::vector<std::string> answers = RunBouncyCastle(requests, &error);
  // Answers are matched to cases by position, so the counts must agree before the loop indexes
  // them.
  ASSERT_EQ(answers.size(), cases.size()) << error;
  for (size_t i = 0; i < cases.size(); ++i) {
    HashPtr h = MakeHash(MakeHashAlgorithmId(cases[i].size.kind));
    // The explicit byte count cuts the 384-bit case to 48 bytes to match the peer's answer.
    EXPECT_EQ(ToHex(DigestInPieces(*h, cases[i].message, rng, cases[i].size.bits / 8)), answers[i])
        << cases[i].size.bits << " length " << cases[i].message.size();
  }
}

}  // namespace
}  // namespace lumvarin::test
