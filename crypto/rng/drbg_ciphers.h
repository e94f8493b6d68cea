// How the DSTU 4145-2002 generator reaches each block cipher: the key length
// it draws, the strength it reports, how a key is installed and which cipher
// tables its parameters 0 and 2 set. One specialisation per cipher class.
#pragma once

#include <cstdint>
#include <cstring>

#include "crypto/cipher/aes.h"
#include "crypto/cipher/aes_ni.h"
#include "crypto/cipher/des.h"
#include "crypto/cipher/dstu7624.h"
#include "crypto/cipher/dstu_params.h"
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
  [[nodiscard]] static Status InstallKey(T_ECB<CGOST2814789>& cipher, const uint8_t* key) noexcept {
    cipher.InstallBlockRoutine();
    std::memcpy(cipher.key, key, kKeyBytes);
    return kOk;
  }

  // Index 0 is the S-box in any exchange format; the key stays.
  [[nodiscard]] static Status SetTable(T_ECB<CGOST2814789>& cipher, uint32_t index,
                                       const uint8_t* data, uint32_t length,
                                       uint32_t format) noexcept {
    if (index != 0) return kValueNotAcceptable;
    return static_cast<Status>(cipher.SetSbox(0, data, length, format));
  }
};

// Ciphers without tables of their own: indexes 0 and 2 take nothing.
struct DrbgCipherWithoutTables {
  template <class Ecb>
  [[nodiscard]] static Status SetTable(Ecb&, uint32_t, const uint8_t*, uint32_t,
                                       uint32_t) noexcept {
    return kValueNotAcceptable;
  }
};

// DES: both key checks are off, so every drawn key is installed.
template <>
struct DrbgCipher<CDes> : DrbgCipherWithoutTables {
  static constexpr uint32_t kKeyBytes = CDes::kKeyBytes;
  static constexpr int kStrength = 64;

  static void Prepare(T_ECB<CDes>& cipher) noexcept { cipher.keyOptions = 0; }
  [[nodiscard]] static Status InstallKey(T_ECB<CDes>& cipher, const uint8_t* key) noexcept {
    cipher.InstallBlockRoutine();
    return static_cast<Status>(cipher.SetKey(key));
  }
};

// Two-key triple DES (K3 = K1), key checks off.
template <>
struct DrbgCipher<CTripleDes> : DrbgCipherWithoutTables {
  static constexpr uint32_t kKeyBytes = 16;
  static constexpr int kStrength = 64;

  static void Prepare(T_ECB<CTripleDes>& cipher) noexcept {
    cipher.keyOptions = 0;
    cipher.keyBits = 128;
    cipher.keyBytes = 16;
  }
  [[nodiscard]] static Status InstallKey(T_ECB<CTripleDes>& cipher, const uint8_t* key) noexcept {
    cipher.InstallBlockRoutine();
    return static_cast<Status>(cipher.SetKey(key, 128, 1));
  }
};

// AES keys are expanded by the cipher class itself, in software or on the
// AES instructions with any lane count.
template <class Aes>
struct DrbgAesCipher : DrbgCipherWithoutTables {
  static constexpr uint32_t kKeyBytes = Aes::kKeyBytes;
  static constexpr int kStrength = 8 * Aes::kKeyBytes;

  static void Prepare(T_ECB<Aes>&) noexcept {}
  [[nodiscard]] static Status InstallKey(T_ECB<Aes>& cipher, const uint8_t* key) noexcept {
    cipher.InstallBlockRoutine();
    cipher.ExpandKey(key);
    return kOk;
  }
};

template <>
struct DrbgCipher<CAes128> : DrbgAesCipher<CAes128> {};
template <>
struct DrbgCipher<CAes192> : DrbgAesCipher<CAes192> {};
template <>
struct DrbgCipher<CAes256> : DrbgAesCipher<CAes256> {};
template <int L, int Nk>
struct DrbgCipher<TAesNi<L, Nk>> : DrbgAesCipher<TAesNi<L, Nk>> {};

// DSTU 7624: index 0 is the S-box set, index 2 the mixing matrix; both take
// effect when the next key is installed, which rebuilds the round tables.
template <int BlockBits, int KeyBits, int Rounds>
struct DrbgCipher<TDSTU76242014<BlockBits, KeyBits, Rounds>> {
  using C = TDSTU76242014<BlockBits, KeyBits, Rounds>;
  static constexpr uint32_t kKeyBytes = C::kKeyBytes;
  static constexpr int kStrength = KeyBits;

  static void Prepare(T_ECB<C>&) noexcept {}
  [[nodiscard]] static Status InstallKey(T_ECB<C>& cipher, const uint8_t* key) noexcept {
    cipher.InstallBlockRoutine();
    return static_cast<Status>(cipher.SetKey(key, KeyBits));
  }
  [[nodiscard]] static Status SetTable(T_ECB<C>& cipher, uint32_t index, const uint8_t* data,
                                       uint32_t length, uint32_t) noexcept {
    uint8_t* const table = index == 0 ? cipher.sBoxes : cipher.mixMatrix;
    const uint32_t size = index == 0 ? kDstuSboxSetBytes : kDstuMixMatrixBytes;
    if (length == 0) return kValueNotAcceptable;
    if (length != size) return kOutOfRange;
    std::memcpy(table, data, size);
    cipher.tablesReady = 0;
    return kOk;
  }
};

}  // namespace lumvarin
