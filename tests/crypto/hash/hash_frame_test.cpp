// The IHash frame and the factory, the same for every algorithm.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "crypto/hash/hash_factory.h"
#include "tests/crypto/hash/hash_test_util.h"

namespace lumvarin::test {
namespace {

struct KindCase {
  HashKind kind;
  // Decides which part of the digest a shortened read must equal: the last bytes when set, the
  // first bytes otherwise.
  bool trailingDigest;  // GetDigest reads the end of the state (DSTU 7564)
};

std::vector<KindCase> AllKinds() {
  return {{kHashGost34311, false},   {kHashSha1, false},       {kHashSha224, false},
          {kHashSha256, false},      {kHashSha384, false},     {kHashSha512, false},
          {kHashSha512_224, false},  {kHashSha512_256, false}, {kHashDstu7564_256, true},
          {kHashDstu7564_384, true}, {kHashDstu7564_512, true}};
}

// Each TEST_P below runs once per kind in AllKinds, so it may rely only on behaviour common to all
// of them and takes sizes from the object. The message of 300 bytes spans more than two blocks
// even at a block size of 128.
class HashFrame : public ::testing::TestWithParam<KindCase> {
 protected:
  HashPtr Make() { return MakeHash(MakeHashAlgorithmId(GetParam().kind)); }
  Bytes message_ = Bytes(300, 0x3C);
};

TEST_P(HashFrame, UpdateNeedsInit) {
  HashPtr h = Make();
  const uint8_t x = 1;
  EXPECT_EQ(h->Update(&x, 1), kNotInitialised);
  ASSERT_EQ(h->Init(nullptr, 0), kOk);
  EXPECT_EQ(h->Update(nullptr, 0), kOk) << "length 0 reads nothing";
  EXPECT_EQ(h->Update(&x, 1), kOk);
  ASSERT_EQ(h->Final(), kOk);
  EXPECT_EQ(h->Update(&x, 1), kNotInitialised);
}

// A refused second finish must not pad or hash again, or the stored digest would change. The
// lengths are an empty message and one that ends a byte short of a full block.
TEST_P(HashFrame, FinishingTwiceWithoutInitIsRefused) {
  HashPtr h = Make();
  EXPECT_EQ(h->Final(), kNotInitialised) << "never initialised";
  for (size_t length : {size_t{0}, static_cast<size_t>(h->GetBlockSize() - 1)}) {
    const Bytes digest = Digest(*h, Bytes(length, 0x11));
    EXPECT_EQ(h->Final(), kNotInitialised);
    EXPECT_EQ(h->FinalBits(0xFF, 3), kNotInitialised);
    EXPECT_EQ(ReadDigest(*h), digest) << "the finished value stays readable";
  }
}

TEST_P(HashFrame, FinalBitsWithoutBitsEqualsFinal) {
  HashPtr h = Make();
  const Bytes expected = Digest(*h, message_);
  // With a bit count of 0 the last byte must not matter, whatever it holds.
  for (uint8_t x : {0x00, 0x5A, 0xFF}) EXPECT_EQ(Digest(*h, message_, x, 0), expected);
}

// FinalBits takes 0 to 7 bits, since eight make a whole byte that belongs in Update. The refusal
// also ends the message: Update needs a new Init, and the 77 bytes already fed must not affect the
// next digest.
TEST_P(HashFrame, EightTrailingBitsAreRefusedAndLeaveNoTrace) {
  HashPtr h = Make();
  const Bytes fresh = Digest(*h, message_);
  ASSERT_EQ(h->Init(nullptr, 0), kOk);
  ASSERT_EQ(h->Update(Bytes(77, 0xEE).data(), 77), kOk);
  EXPECT_EQ(h->FinalBits(0xFF, 8), kOutOfRange);
  EXPECT_EQ(h->Update(message_.data(), 1), kNotInitialised);
  EXPECT_EQ(Digest(*h, message_), fresh);
}

TEST_P(HashFrame, PiecesOfAnySizeGiveTheOneShotDigest) {
  HashPtr h = Make();
  // Seeding with the kind gives each algorithm its own message, the same on every run.
  std::mt19937_64 rng(GetParam().kind);
  const size_t block = static_cast<size_t>(h->GetBlockSize());
  const Bytes message = RandomBytes(rng, 5 * block + 3);
  const Bytes expected = Digest(*h, message);
  // The sizes fill the buffer byte by byte, match it exactly, or drift across its edge by one byte
  // per piece. With a block of 64 the message has 323 bytes, so pieces of 192 leave a last one of
  // 131.
  for (size_t piece : {size_t{1}, block, block + 1, 3 * block, block - 1}) {
    ASSERT_EQ(h->Init(nullptr, 0), kOk);
    for (size_t at = 0; at < message.size(); at += piece)
      ASSERT_EQ(h->Update(message.data() + at, std::min(piece, message.size() - at)), kOk);
    ASSERT_EQ(h->Final(), kOk);
    EXPECT_EQ(ReadDigest(*h), expected) << "pieces of " << piece;
  }
}

TEST_P(HashFrame, GetDigestTruncatesWithoutError) {
  HashPtr h = Make();
  const Bytes full = Digest(*h, message_);
  const unsigned size = static_cast<unsigned>(h->GetDigestSize());
  // The 8 extra bytes are guards: asking for size + 8 must succeed yet leave them at 0xA5.
  Bytes out(size + 8, 0xA5);
  EXPECT_EQ(h->GetDigest(out.data(), 0), kOk);
  EXPECT_EQ(out, Bytes(size + 8, 0xA5)) << "length 0 copies nothing";
  EXPECT_EQ(h->GetDigest(out.data(), size + 8), kOk);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + size), full);
  EXPECT_EQ(Bytes(out.begin() + size, out.end()), Bytes(8, 0xA5)) << "copies the digest size only";
  Bytes part(16);
  EXPECT_EQ(h->GetDigest(part.data(), 16), kOk);
  // For a 32-byte digest, a 16-byte read gives bytes 16 to 31 with trailingDigest and bytes 0 to
  // 15 without.
  const auto from = GetParam().trailingDigest ? full.end() - 16 : full.begin();
  EXPECT_EQ(part, Bytes(from, from + 16));
  EXPECT_EQ(h->GetDigest(nullptr, 16), kNullPointer);
}

TEST_P(HashFrame, CompareDigestChecksEveryComparedByte) {
  HashPtr h = Make();
  // Called only to leave h finished with a digest to compare against.
  Digest(*h, message_);
  const unsigned size = static_cast<unsigned>(h->GetDigestSize());
  EXPECT_EQ(h->CompareDigest(nullptr, size), kNullPointer);
  const uint8_t junk = 0;
  EXPECT_EQ(h->CompareDigest(&junk, 0), kOk);
  for (unsigned length : {10u, size}) {
    Bytes expected = ReadDigest(*h, length);
    EXPECT_EQ(h->CompareDigest(expected.data(), length), kOk) << length;
    for (unsigned i = 0; i < length; ++i) {
      // One bit of one byte is flipped and then restored, so each pass has a single wrong byte and
      // a comparison that skips position i would be caught.
      expected[i] ^= 0x01;
      EXPECT_EQ(h->CompareDigest(expected.data(), length), kSignatureInvalid) << i;
      expected[i] ^= 0x01;
    }
  }
}

// The source finishes and is released before the clone resumes, so shared buffers or state would
// spoil the clone's digest. At 101 bytes a 64-byte block has been completed, while a 128-byte one
// is still filling.
TEST_P(HashFrame, CloneContinuesIndependently) {
  HashPtr source = Make();
  const Bytes expected = Digest(*source, message_);
  HashPtr clone = StartAndClone(*source, message_, 101);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->GetAlgorithmId(), source->GetAlgorithmId());
  ASSERT_EQ(source->Update(message_.data() + 101, message_.size() - 101), kOk);
  ASSERT_EQ(source->Final(), kOk);
  EXPECT_EQ(ReadDigest(*source), expected);
  source.reset();  // releasing the source leaves the clone intact
  ASSERT_EQ(clone->Update(message_.data() + 101, message_.size() - 101), kOk);
  ASSERT_EQ(clone->Final(), kOk);
  EXPECT_EQ(ReadDigest(*clone), expected);
}

// Clones an object before any Init and again after Final. The first clone must still refuse
// Update; the second must hold the digest but refuse to finish again.
TEST_P(HashFrame, CloneKeepsTheInitialisedState) {
  HashPtr fresh = Make();
  IHash* raw = nullptr;
  ASSERT_EQ(fresh->Clone(&raw), kOk);
  HashPtr clone(raw);
  const uint8_t x = 0;
  EXPECT_EQ(clone->Update(&x, 1), kNotInitialised);
  const Bytes digest = Digest(*fresh, message_);
  ASSERT_EQ(fresh->Clone(&raw), kOk);
  HashPtr finished(raw);
  EXPECT_EQ(ReadDigest(*finished), digest);
  EXPECT_EQ(finished->Final(), kNotInitialised);
  EXPECT_EQ(fresh->Clone(nullptr), kNullPointer);
}

TEST_P(HashFrame, KeepsTheWholeIdentifier) {
  // The top byte is the family and the low byte the kind; the middle bytes are arbitrary. A kind
  // of 0x14 gives 0x02A5C314, which must come back unchanged from GetAlgorithmId.
  const HashAlgorithmId id = 0x02A5C300u | GetParam().kind;
  HashPtr h = MakeHash(id);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->GetAlgorithmId(), id);
  EXPECT_EQ(Digest(*h, message_), Digest(*Make(), message_)) << "bytes 2 and 1 are not examined";
}

TEST_P(HashFrame, ObjectsAreSixteenByteAligned) {
  // All objects stay alive together so that their addresses differ, which makes alignment by mere
  // chance unlikely to pass 32 times.
  std::vector<HashPtr> objects;
  for (int i = 0; i < 32; ++i) {
    objects.push_back(Make());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(objects.back().get()) % 16, 0u);
  }
}

// The kind in hex names each run, such as kind14, because GoogleTest parameter names must be
// unique and may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(AllKinds, HashFrame, ::testing::ValuesIn(AllKinds()),
                         [](const auto& info) {
                           char name[16];
                           std::snprintf(name, sizeof name, "kind%02X", info.param.kind);
                           return std::string(name);
                         });

// A wrong family and an unknown kind have statuses of their own, but the null output pointer is
// reported ahead of both.
TEST(HashFactory, NullOutComesFirst) {
  for (HashAlgorithmId id : {0x02000014u, 0x07000061u, 0x02000011u})
    EXPECT_EQ(CreateHash(id, nullptr), kNullPointer) << std::hex << id;
}

// The whole top byte must be 0x02: 0x12 has the same low four bits and is still refused. The
// sentinel is only compared, not dereferenced.
TEST(HashFactory, WrongFamilyLeavesOutUntouched) {
  IHash* const sentinel = reinterpret_cast<IHash*>(uintptr_t{0x1000});
  for (HashAlgorithmId id : {0x07000014u, 0x00000014u, 0x03000014u, 0x12000014u}) {
    IHash* out = sentinel;
    EXPECT_EQ(CreateHash(id, &out), kWrongFamily) << std::hex << id;
    EXPECT_EQ(out, sentinel);
  }
}

// In contrast to a wrong family, an unserved kind within the right family sets the output to null.
TEST(HashFactory, UnknownKindsClearOut) {
  IHash* const sentinel = reinterpret_cast<IHash*>(uintptr_t{0x1000});
  for (uint8_t kind : {0x11, 0x00, 0x0F, 0x1C, 0xFF}) {
    IHash* out = sentinel;
    EXPECT_EQ(CreateHash(0x02000000u | kind, &out), kKindNotServed) << int(kind);
    EXPECT_EQ(out, nullptr);
  }
}

}  // namespace
}  // namespace lumvarin::test
