// Independent single-block encryptions for the generator models: each keys
// a cipher of the project directly (or a peer's) and encrypts one generator
// block in the cipher's ECB byte convention.
#pragma once

#include <cstdint>
#include <cstring>

#include "crypto/cipher/gost28147.h"

namespace lumvarin::test {

template <class C>
struct CipherModel;

template <>
struct CipherModel<CGOST2814789> {
  static constexpr uint32_t kBlock = 8;
  static constexpr uint32_t kKey = 32;

  void Key(const uint8_t* k) { std::memcpy(cipher.key, k, kKey); }
  // Bytes 0-3 are N1 and 4-7 N2 (little-endian); the result is N2, N1.
  void Encrypt(uint8_t* out, const uint8_t* in) {
    std::memcpy(&cipher.N1, in, 4);
    std::memcpy(&cipher.N2, in + 4, 4);
    cipher.EncryptBlock();
    std::memcpy(out, &cipher.N2, 4);
    std::memcpy(out + 4, &cipher.N1, 4);
  }

  CGOST2814789 cipher;
};

}  // namespace lumvarin::test
