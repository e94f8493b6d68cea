// CreateHash: the only constructor of IHash objects. An identifier has the
// family 0x02 in byte 3 and the HashKind in byte 0; bytes 2 and 1 are not
// examined, and the whole identifier is kept by the object.
#pragma once

#include <cstdint>

#include "crypto/hash/ihash.h"

namespace lumvarin {

using HashAlgorithmId = uint32_t;

inline constexpr uint32_t kHashFamily = 0x02;

enum HashKind : uint8_t {
  kHashGost34311 = 0x10,
  kHashSha1 = 0x12,
  kHashSha224 = 0x13,
  kHashSha256 = 0x14,
  kHashSha384 = 0x15,
  kHashSha512 = 0x16,
  kHashSha512_224 = 0x17,
  kHashSha512_256 = 0x18,
  kHashDstu7564_256 = 0x19,
  kHashDstu7564_384 = 0x1A,  // the 1024-bit state; read 48 bytes of digest
  kHashDstu7564_512 = 0x1B,
};

constexpr HashAlgorithmId MakeHashAlgorithmId(HashKind kind) { return (kHashFamily << 24) | kind; }

inline constexpr HashAlgorithmId kHashIdGost34311 = MakeHashAlgorithmId(kHashGost34311);
inline constexpr HashAlgorithmId kHashIdSha1 = MakeHashAlgorithmId(kHashSha1);
inline constexpr HashAlgorithmId kHashIdSha256 = MakeHashAlgorithmId(kHashSha256);
inline constexpr HashAlgorithmId kHashIdDstu7564_256 = MakeHashAlgorithmId(kHashDstu7564_256);

// out null -> kNullPointer; byte 3 not 0x02 -> kWrongFamily with *out
// untouched; otherwise *out is cleared first, then an unknown kind gives
// kKindNotServed and a failed allocation kNoMemory. The new object belongs
// to the caller (IHash::Release).
[[nodiscard]] Status CreateHash(HashAlgorithmId id, IHash** out) noexcept;

}  // namespace lumvarin
