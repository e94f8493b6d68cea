// THashingCache<N>: the block buffer under every inner hash class. It turns a
// byte stream into whole N-byte blocks for ProcessBlocks; whole blocks are
// compressed straight from the caller's memory, only a leading fill-up and the
// trailing partial block are copied.
//
// Inner hash classes derive from it first and keep one pattern of virtual
// operations: ProcessBlocks, the destructor, then (SHA only) the initial
// value, the one-block compression and (SHA-2 only) the round constants.
// THash (crypto/hash/msg_digest.h) wraps them for IHash; THMAC and the random
// generators drive them directly. Fields are public for those direct users.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/core/wipe.h"

namespace lumvarin {

// Common, empty base of the inner hash classes.
class CHashUnifier {};

template <unsigned N>
class THashingCache {
 public:
  static constexpr unsigned kBlockSize = N;

  THashingCache() = default;
  THashingCache(const THashingCache&) = default;
  THashingCache& operator=(const THashingCache&) = default;

  // The first virtual slot of every inner hash class: adds count to the
  // class's block counter, then compresses count blocks of N bytes from
  // blocks, in order. count may be 0.
  virtual void ProcessBlocks(const uint8_t* blocks, size_t count) noexcept = 0;
  // The second: each level wipes its own fields, this one the buffer.
  virtual ~THashingCache() {
    Wipe(blockBuffer, N);
    Wipe(&fillCount, sizeof fillCount);
  }

  // Buffered absorption; fillCount stays below N afterwards.
  void Update(const uint8_t* data, size_t length) noexcept {
    if (length == 0) return;
    // A finished SHA object may hold a full buffer (fillCount N) until the
    // next reset; the clamp keeps even that misuse inside the buffer.
    const size_t used = fillCount < N ? fillCount : N;
    if (used > 0) {
      const size_t room = N - used;
      if (length < room) {
        std::memcpy(blockBuffer + used, data, length);
        fillCount = static_cast<uint32_t>(used + length);
        return;
      }
      std::memcpy(blockBuffer + used, data, room);
      ProcessBlocks(blockBuffer, 1);
      data += room;
      length -= room;
    }
    const size_t whole = length / N;
    if (whole != 0) ProcessBlocks(data, whole);
    fillCount = static_cast<uint32_t>(length % N);
    if (fillCount != 0) std::memcpy(blockBuffer, data + whole * N, fillCount);
  }

  alignas(16) uint8_t blockBuffer[N] = {};
  uint32_t fillCount = 0;
};

}  // namespace lumvarin
