// Helpers shared by the hash tests: IHash ownership, one-shot digests and
// the mapping from the vector files' hash names to identifiers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/core/released.h"
#include "crypto/core/status.h"
#include "crypto/hash/hash_factory.h"
#include "crypto/hash/hmac.h"
#include "crypto/hash/ihash.h"
#include "tests/support/vectors.h"

namespace lumvarin::test {

using HashPtr = Released<IHash>;

inline HashPtr MakeHash(HashAlgorithmId id) {
  IHash* h = nullptr;
  EXPECT_EQ(CreateHash(id, &h), kOk) << std::hex << id;
  return HashPtr(h);
}

using Bytes = std::vector<uint8_t>;

// The digest of GetDigestSize bytes (or `length` bytes) after the object was finished.
inline Bytes ReadDigest(const IHash& h, unsigned length = 0) {
  Bytes d(length ? length : static_cast<unsigned>(h.GetDigestSize()));
  EXPECT_EQ(h.GetDigest(d.data(), static_cast<unsigned>(d.size())), kOk);
  return d;
}

// Init, Update(message), FinalBits(lastByte, bits), digest.
inline Bytes Digest(IHash& h, const Bytes& message, uint8_t lastByte = 0, unsigned bits = 0,
                    unsigned length = 0) {
  EXPECT_EQ(h.Init(nullptr, 0), kOk);
  EXPECT_EQ(h.Update(message.data(), message.size()), kOk);
  EXPECT_EQ(h.FinalBits(lastByte, bits), kOk);
  return ReadDigest(h, length);
}

// Starts h on message[0, split) and returns its clone; the test finishes either.
inline HashPtr StartAndClone(IHash& h, const Bytes& message, size_t split) {
  EXPECT_EQ(h.Init(nullptr, 0), kOk);
  EXPECT_EQ(h.Update(message.data(), split), kOk);
  IHash* raw = nullptr;
  EXPECT_EQ(h.Clone(&raw), kOk);
  return HashPtr(raw);
}

// The first `length` bytes of the HMAC over hash H of message under key.
template <class H>
Bytes Hmac(const Bytes& key, const Bytes& message, size_t length) {
  THMAC<H> mac;
  EXPECT_EQ(mac.SetKey(key.data(), static_cast<unsigned>(8 * key.size())), kOk);
  EXPECT_EQ(mac.Start(), kOk);
  mac.Update(message.data(), message.size());
  EXPECT_EQ(mac.Final(), kOk);
  Bytes out(length);
  mac.GetDigest(out.data(), out.size());
  return out;
}

// Feeds message in random pieces (sizes 0 up to a few blocks).
inline void UpdateInPieces(IHash& h, const Bytes& message, std::mt19937_64& rng) {
  size_t at = 0;
  const size_t block = static_cast<size_t>(h.GetBlockSize());
  while (at < message.size()) {
    size_t piece = rng() % (3 * block + 2);
    if (piece > message.size() - at) piece = message.size() - at;
    ASSERT_EQ(h.Update(message.data() + at, piece), kOk);
    at += piece;
  }
}

// Init, message in random pieces, Final: the digest (of `length` bytes, 0 the
// hash's own).
inline Bytes DigestInPieces(IHash& h, const Bytes& message, std::mt19937_64& rng, unsigned length = 0) {
  EXPECT_EQ(h.Init(nullptr, 0), kOk);
  UpdateInPieces(h, message, rng);
  EXPECT_EQ(h.Final(), kOk);
  return ReadDigest(h, length);
}

inline Bytes RandomBytes(std::mt19937_64& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// The hash a known-answer record is checked with: its identifier, the digest
// length (0: the hash's own) and the name the records are counted under.
struct AnswerHash {
  HashAlgorithmId id;
  unsigned length;
  std::string name;
};

// Digests every record of a known-answer file with the hash hash_for(record)
// names and compares DIGEST: the record's message, or MSG followed by the
// BITS high bits of LASTBYTE where the record has them. Returns how many
// records each name had.
template <class HashFor>
std::map<std::string, int> ExpectKnownAnswers(const char* file, HashFor hash_for) {
  std::map<std::string, int> seen;
  for (const VectorRecord& r : LoadVectors(file)) {
    const AnswerHash hash = hash_for(r);
    HashPtr h = MakeHash(hash.id);
    const bool bits = r.Has("LASTBYTE");
    const Bytes message = bits ? r.Bytes("MSG") : Message(r);
    const uint8_t last = bits ? r.Bytes("LASTBYTE").at(0) : 0;
    const unsigned count = bits ? static_cast<unsigned>(r.Number("BITS")) : 0;
    EXPECT_EQ(ToHex(Digest(*h, message, last, count, hash.length)), r.Text("DIGEST"))
        << hash.name << " COUNT " << r.Text("COUNT") << " length " << message.size();
    ++seen[hash.name];
  }
  return seen;
}

// The number of records under all names.
inline int RecordCount(const std::map<std::string, int>& seen) {
  int records = 0;
  for (const auto& [name, count] : seen) records += count;
  return records;
}

}  // namespace lumvarin::test
