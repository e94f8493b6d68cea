/*
 * Checks the GOST 34.311 hash against vector files and, when it is available, Bouncy Castle, and
 * pins down how its start vector, S-box and running state can be set and read. Most tests get an
 * object from the factory or MakeGost and drive it through Init, Update and Final or FinalBits.
 * Parameter 0 is the S-box and parameters 1 to 4 are the state of a running message, which lets
 * one object continue what another began. S-boxes come from a table loaded once and shared by the
 * tests. The HMAC and wiping tests use the class directly instead of IHash.
 */
#include "crypto/hash/gost34311.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <random>
#include <string>

#include "crypto/hash/hash_factory.h"
#include "crypto/hash/hmac.h"
#include "tests/crypto/hash/hash_test_util.h"
#include "tests/support/bouncy_castle.h"
#include "tests/support/vectors.h"

namespace lumvarin::test {
namespace {

// S-boxes of the vector files by name, in format 0 (and the expanded form).
const std::map<std::string, Bytes>& Sboxes() {
  // Loaded on the first call and kept for the whole run, so callers may hold references into it.
  // If two records share a name, the later one replaces the earlier.
  static const std::map<std::string, Bytes> sboxes = [] {
    std::map<std::string, Bytes> m;
    for (const char* file : {"gost28147-sbox-dstu4145.txt", "gost28147-sbox-other.txt"})
      for (const VectorRecord& r : LoadVectors(file))
        m[r.Text("NAME")] = r.Has("FORMAT0") ? r.Bytes("FORMAT0") : r.Bytes("FORMAT3");
    return m;
  }();
  return sboxes;
}

// The default S-box is deliberately not set, so tests under that name exercise the table built
// into the object. Other names go through SetParam in format 0, and at() throws on a name the
// files do not have.
HashPtr MakeGost(const std::string& sboxName) {
  HashPtr h = MakeHash(kHashIdGost34311);
  if (sboxName != "dstu4145-default") {
    const Bytes& sbox = Sboxes().at(sboxName);
    EXPECT_EQ(h->SetParam(0, sbox.data(), static_cast<unsigned>(sbox.size()), 0), kOk);
  }
  return h;
}

TEST(Gost34311, KnownAnswersWithThreeSboxes) {
  std::map<std::string, int> seen;
  for (const VectorRecord& r : LoadVectors("gost34311-digest.txt")) {
    HashPtr h = MakeGost(r.Text("SBOX"));
    const Bytes message = Message(r);
    EXPECT_EQ(ToHex(Digest(*h, message)), r.Text("DIGEST"))
        << r.Text("SBOX") << " COUNT " << r.Text("COUNT") << " length " << message.size();
    ++seen[r.Text("SBOX")];
  }
  // Counted by S-box name, so records for all three S-boxes must have been present.
  EXPECT_EQ(seen.size(), 3u);
}

// The Digest helper starts with Init (null, 0), so the calls are written out here to pass the
// record's own start vector.
TEST(Gost34311, StartVectorsAndTrailingLowBits) {
  for (const VectorRecord& r : LoadVectors("gost34311-startvector-bits.txt")) {
    HashPtr h = MakeGost(r.Text("SBOX"));
    const Bytes iv = r.Bytes("IV"), message = r.Bytes("MSG");
    ASSERT_EQ(h->Init(iv.data(), static_cast<unsigned>(iv.size())), kOk);
    ASSERT_EQ(h->Update(message.data(), message.size()), kOk);
    ASSERT_EQ(h->FinalBits(r.Bytes("LASTBYTE").at(0), static_cast<unsigned>(r.Number("BITS"))),
              kOk);
    EXPECT_EQ(ToHex(ReadDigest(*h)), r.Text("DIGEST")) << "COUNT " << r.Text("COUNT");
  }
}

TEST(Gost34311, StartVectorArguments) {
  HashPtr h = MakeHash(kHashIdGost34311);
  const Bytes message(40, 0x77);
  const Bytes viaNull = Digest(*h, message);  // Init (null, 0)
  ASSERT_EQ(h->Init(nullptr, 32), kOk);
  ASSERT_EQ(h->Update(message.data(), message.size()), kOk);
  ASSERT_EQ(h->Final(), kOk);
  EXPECT_EQ(ReadDigest(*h), viaNull) << "null data of length 32 is the zero vector";
  const Bytes zeros(32, 0);
  ASSERT_EQ(h->Init(zeros.data(), 32), kOk);
  ASSERT_EQ(h->Update(message.data(), message.size()), kOk);
  ASSERT_EQ(h->Final(), kOk);
  EXPECT_EQ(ReadDigest(*h), viaNull);

  // This object has had no accepted Init, so the refused Update shows that neither refused call
  // started a message. A length of 0 with a real pointer is refused, although (null, 0) is
  // accepted.
  HashPtr fresh = MakeHash(kHashIdGost34311);
  EXPECT_EQ(fresh->Init(zeros.data(), 0), kNullPointer);
  EXPECT_EQ(fresh->Init(zeros.data(), 16), kOutOfRange);
  EXPECT_EQ(fresh->Update(message.data(), 1), kNotInitialised) << "a refused Init starts nothing";
}

// Parameters 1 to 4 carry a message from one object to another.
TEST(Gost34311, RunningStateMovesBetweenObjects) {
  std::mt19937_64 rng(3411);
  // Blocks are 32 bytes, so the splits cover no data, a partial block (5), whole blocks (32 and
  // 96) and both together (77 = 2 * 32 + 13). At split 0 the start vector is all that has to move.
  for (size_t split : {size_t{0}, size_t{5}, size_t{32}, size_t{77}, size_t{96}}) {
    const Bytes message = RandomBytes(rng, 150);
    const Bytes iv = RandomBytes(rng, 32);
    HashPtr a = MakeGost("gostr3411-94-test"), b = MakeGost("gostr3411-94-test");
    ASSERT_EQ(a->Init(iv.data(), 32), kOk);
    ASSERT_EQ(a->Update(message.data(), split), kOk);
    ASSERT_EQ(b->Init(nullptr, 0), kOk);
    // 45 bytes are one block and 13 more, so b holds a changed chaining state and a partly filled
    // buffer that the parameters must overwrite completely.
    ASSERT_EQ(b->Update(RandomBytes(rng, 45).data(), 45), kOk);  // state to be replaced
    for (unsigned index = 1; index <= 4; ++index) {
      Bytes value(64);
      // length goes in as the capacity and comes out as the size of the value, which is then
      // passed to SetParam. This matters for parameter 1, whose size is the number of buffered
      // bytes: 5 at split 5, 13 at split 77.
      unsigned length = static_cast<unsigned>(value.size()), format = 99;
      ASSERT_EQ(a->GetParam(index, value.data(), &length, &format), kOk) << index;
      EXPECT_EQ(format, 0u);
      ASSERT_EQ(b->SetParam(index, value.data(), length, 0), kOk) << index;
    }
    for (IHash* h : {a.get(), b.get()}) {
      ASSERT_EQ(h->Update(message.data() + split, message.size() - split), kOk);
      // Three trailing bits make the finish depend on the carried buffer and message length as
      // well as on the chaining value.
      ASSERT_EQ(h->FinalBits(0x05, 3), kOk);
    }
    EXPECT_EQ(ToHex(ReadDigest(*b)), ToHex(ReadDigest(*a))) << "split at " << split;
  }
}

TEST(Gost34311, SboxParameter) {
  HashPtr h = MakeHash(kHashIdGost34311);
  Bytes table(4096);
  // One byte too few: the call is refused but still reports the needed size, so a caller can ask
  // for the size first.
  unsigned length = 4095, format = 0;
  EXPECT_EQ(h->GetParam(0, table.data(), &length, &format), kOutOfRange);
  EXPECT_EQ(length, 4096u);
  length = 4096;
  ASSERT_EQ(h->GetParam(0, table.data(), &length, &format), kOk);
  EXPECT_EQ(format, 3u);
  EXPECT_EQ(table, Sboxes().at("dstu4145-default-expanded")) << "the built-in S-box";

  const Bytes message(70, 0x31);
  const Bytes before = Digest(*h, message);
  Bytes bad = Sboxes().at("dstu4145-default");
  // Format 0 is 128 bytes, 8 rows of 16 values, so offsets 16 and 17 are the first two entries of
  // row 1. A row must be a permutation, and the repeated value breaks that.
  bad[17] = bad[16];  // row 1 repeats a value
  EXPECT_EQ(h->SetParam(0, bad.data(), 128, 0), kValueNotAcceptable);
  EXPECT_EQ(Digest(*h, message), before) << "the previous S-box stays";

  // The expanded table read from one object gives another the same hash.
  HashPtr test = MakeGost("gostr3411-94-test"), other = MakeHash(kHashIdGost34311);
  length = 4096;
  ASSERT_EQ(test->GetParam(0, table.data(), &length, &format), kOk);
  // The format reported by GetParam travels with the table, because SetParam needs it to tell the
  // 4096-byte expanded form from the 128-byte format 0.
  ASSERT_EQ(other->SetParam(0, table.data(), length, format), kOk);
  EXPECT_EQ(Digest(*other, message), Digest(*test, message));
}

TEST(Gost34311, RefusedParameters) {
  HashPtr h = MakeHash(kHashIdGost34311);
  const Bytes data(65, 0xAB);
  struct Case {
    unsigned index, length;
    int status;
  };
  // The lengths sit just past the limits: parameter 1 takes at most 32 bytes, 2 and 4 exactly 32,
  // and 3 at most 64. For the S-box a length of 0 and a wrong nonzero length have different
  // statuses.
  for (const Case& c : {Case{5, 32, kParamNotSupported}, Case{1, 33, kValueNotAcceptable},
                        Case{2, 33, kValueNotAcceptable}, Case{2, 31, kValueNotAcceptable},
                        Case{4, 31, kValueNotAcceptable}, Case{4, 33, kValueNotAcceptable},
                        Case{3, 65, kValueNotAcceptable}, Case{0, 64, kOutOfRange},
                        Case{0, 0, kValueNotAcceptable}})
    EXPECT_EQ(h->SetParam(c.index, data.data(), c.length, 0), c.status)
        << c.index << "/" << c.length;
  // 128 is the right length for an S-box, so the format is what gets refused.
  EXPECT_EQ(h->SetParam(0, data.data(), 128, 5), kFormatNotSupported);
  // Null is refused even at length 0; an empty buffer has to be set with a real pointer.
  EXPECT_EQ(h->SetParam(1, nullptr, 0, 0), kNullPointer);

  Bytes out(32);
  unsigned length = 32;
  EXPECT_EQ(h->GetParam(5, out.data(), &length, nullptr), kParamNotSupported);
  ASSERT_EQ(h->Init(nullptr, 0), kOk);
  // The needed size is written even when the call fails, both for a null buffer and for one that
  // is a byte short.
  length = 0;
  EXPECT_EQ(h->GetParam(4, nullptr, &length, nullptr), kNullPointer);
  EXPECT_EQ(length, 32u);
  length = 31;
  EXPECT_EQ(h->GetParam(2, out.data(), &length, nullptr), kOutOfRange);
  EXPECT_EQ(length, 32u);
  // The size of parameter 1 follows the data: after 7 bytes it is 7, not the block size of 32.
  ASSERT_EQ(h->Update(data.data(), 7), kOk);
  length = 0;
  EXPECT_EQ(h->GetParam(1, out.data(), &length, nullptr), kOutOfRange);
  EXPECT_EQ(length, 7u) << "the buffered bytes";
}

// The control sum accepts up to 64 bytes, only the first 32 of which count.
TEST(Gost34311, ControlSumBeyondThirtyTwoBytesIsIgnored) {
  HashPtr a = MakeHash(kHashIdGost34311), b = MakeHash(kHashIdGost34311);
  Bytes sum(64, 0x5C);
  for (IHash* h : {a.get(), b.get()}) ASSERT_EQ(h->Init(nullptr, 0), kOk);
  ASSERT_EQ(a->SetParam(3, sum.data(), 64, 0), kOk);
  ASSERT_EQ(b->SetParam(3, sum.data(), 32, 0), kOk);
  // The hash takes in the control sum at the end, so even an empty message gives different digests
  // if the sums differ.
  for (IHash* h : {a.get(), b.get()}) ASSERT_EQ(h->Final(), kOk);
  EXPECT_EQ(ReadDigest(*a), ReadDigest(*b));
}

// A buffer filled completely through parameter 1 is hashed as a whole block,
// also when trailing bits follow.
TEST(Gost34311, FullBufferedBlockFromParameter) {
  const Bytes block(32, 0x6D);
  // With 3 bits the full block has to be hashed first, as the 32-byte buffer has no room left for
  // the trailing byte. The digest also covers the message length, so bytes set through the
  // parameter must be counted like those from Update.
  for (unsigned bits : {0u, 3u}) {
    HashPtr viaParam = MakeHash(kHashIdGost34311), viaUpdate = MakeHash(kHashIdGost34311);
    ASSERT_EQ(viaParam->Init(nullptr, 0), kOk);
    ASSERT_EQ(viaParam->SetParam(1, block.data(), 32, 0), kOk);
    ASSERT_EQ(viaParam->FinalBits(0xFF, bits), kOk);
    ASSERT_EQ(viaUpdate->Init(nullptr, 0), kOk);
    ASSERT_EQ(viaUpdate->Update(block.data(), 32), kOk);
    ASSERT_EQ(viaUpdate->FinalBits(0xFF, bits), kOk);
    EXPECT_EQ(ReadDigest(*viaParam), ReadDigest(*viaUpdate)) << bits << " bits";
  }
}

// The source is destroyed with 20 bytes pending, less than one block, so the clone must own both
// its buffer and its S-box.
TEST(Gost34311, CloneCarriesTheSbox) {
  HashPtr h = MakeGost("gostr3411-94-cryptopro");
  const Bytes message(50, 0x12);
  const Bytes expected = Digest(*h, message);
  HashPtr clone = StartAndClone(*h, message, 20);
  ASSERT_NE(clone, nullptr);
  h.reset();
  ASSERT_EQ(clone->Update(message.data() + 20, 30), kOk);
  ASSERT_EQ(clone->Final(), kOk);
  EXPECT_EQ(ReadDigest(*clone), expected);
}

TEST(Gost34311, HmacKnownAnswers) {
  int records = 0;
  for (const VectorRecord& r : LoadVectors("hmac.txt")) {
    if (r.Text("HASH") != "gost34311") continue;
    EXPECT_EQ(ToHex(Hmac<CGOST3431195>(r.Bytes("KEY"), r.Bytes("MSG"), 32)), r.Text("MAC")) << "COUNT " << r.Text("COUNT");
    ++records;
  }
  EXPECT_GT(records, 0);
}

TEST(Gost34311, DestructionWipesState) {
  // The object is built in a local byte array so that its memory can still be examined after the
  // destructor has run.
  alignas(16) unsigned char storage[sizeof(CGOST3431195)];
  auto* h = ::new (storage) CGOST3431195;
  ASSERT_EQ(h->Reset(), kOk);
  // 45 bytes run one block through the step function, which sets the chaining value and key, and
  // leave 13 bytes in the buffer.
  const Bytes message(45, 0xC3);
  h->Update(message.data(), message.size());
  uint64_t chain[4];
  uint32_t key[8];  // the last key of the step function
  // Copied before destruction, as these are the patterns searched for afterwards. The copies lie
  // outside storage and so cannot match themselves.
  std::memcpy(chain, h->chainValue, sizeof chain);
  std::memcpy(key, h->cipher.key, sizeof key);
  h->~CGOST3431195();
  const std::string raw(reinterpret_cast<char*>(storage), sizeof storage);
  EXPECT_EQ(raw.find(std::string(reinterpret_cast<char*>(chain), sizeof chain)), std::string::npos);
  EXPECT_EQ(raw.find(std::string(reinterpret_cast<char*>(key), sizeof key)), std::string::npos);
  // The 13 buffered message bytes would show up as a run of at least eight 0xC3.
  EXPECT_EQ(raw.find(std::string(8, '\xC3')), std::string::npos);
}

TEST(Gost34311, MatchesBouncyCastle) {
  const std::string missing = BouncyCastleMissing();
  if (!missing.empty()) GTEST_SKIP() << "Bouncy Castle peer unavailable: " << missing;
  std::mt19937_64 rng(9411);
  std::vector<Bytes> messages;
  for (size_t length : {0, 1, 31, 32, 33, 64, 65, 1000})
    messages.push_back(RandomBytes(rng, length));
  for (int i = 0; i < 40; ++i) messages.push_back(RandomBytes(rng, rng() % 700));
  std::vector<std::string> requests;
  const std::string sbox = ToHex(Sboxes().at("dstu4145-default"));
  // The S-box goes with every request so that the peer computes with the same table, and "-"
  // stands for an empty message.
  for (const Bytes& m : messages)
    requests.push_back("gost " + sbox + " " + (m.empty() ? "-" : ToHex(m)));
  std::string error;
  const std::vector<std::string> answers = RunBouncyCastle(requests, &error);
  ASSERT_EQ(answers.size(), messages.size()) << error;
  // One object serves all messages, so the comparison also shows that Init clears what the
  // previous message left.
  HashPtr h = MakeHash(kHashIdGost34311);
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(ToHex(DigestInPieces(*h, messages[i], rng)), answers[i]) << "length " << messages[i].size();
  }
}

}  // namespace
}  // namespace lumvarin::test
