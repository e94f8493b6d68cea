// How the DSTU 4145-2002 generator reaches each block cipher: the key length
// it draws, the strength it reports, how a key is installed and which cipher
// tables its parameters 0 and 2 set. One specialisation per cipher class.
#pragma once

#include <cstdint>
#include <cstring>

#include "crypto/cipher/ecb.h"
#include "crypto/cipher/gost28147.h"
#include "crypto/core/status.h"

namespace lumvarin {

// Specialisations provide:
//   static constexpr uint32_t kKeyBytes;   K, drawn at Init and each reseed
//   static constexpr int kStrength;
//   static void Prepare(T_ECB<C>&);        at construction
//   static Status InstallKey(T_ECB<C>&, const uint8_t* key);  K bytes
//   static Status SetTable(T_ECB<C>&, uint32_t index, const uint8_t*, uint32_t length,
//                          uint32_t format);                  indexes 0 and 2
template <class C>
struct DrbgCipher;

template <>
struct DrbgCipher<CGOST2814789> {
  static constexpr uint32_t kKeyBytes = CGOST2814789::kKeyBytes;
  static constexpr int kStrength = 256;

  // A new cipher already holds the DSTU 4145-2002 S-box.
  static void Prepare(T_ECB<CGOST2814789>&) noexcept {}

  // The key bytes become the eight key words as they stand (little-endian).
  static Status InstallKey(T_ECB<CGOST2814789>& cipher, const uint8_t* key) noexcept {
    cipher.InstallBlockRoutine();
    std::memcpy(cipher.key, key, kKeyBytes);
    return kOk;
  }

  // Index 0 is the S-box in any exchange format; the key stays.
  static Status SetTable(T_ECB<CGOST2814789>& cipher, uint32_t index, const uint8_t* data,
                         uint32_t length, uint32_t format) noexcept {
    if (index != 0) return kValueNotAcceptable;
    return static_cast<Status>(cipher.SetSbox(0, data, length, format));
  }
};

}  // namespace lumvarin
