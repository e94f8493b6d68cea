// Helpers shared by the hash tests: IHash ownership, one-shot digests and
// the mapping from the vector files' hash names to identifiers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/core/released.h"
#include "crypto/core/status.h"
#include "crypto/hash/hash_factory.h"
#include "crypto/hash/ihash.h"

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

inline Bytes RandomBytes(std::mt19937_64& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

}  // namespace lumvarin::test
