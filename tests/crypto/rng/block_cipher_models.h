// Independent single-block encryptions for the generator models: each keys
// a cipher of the project directly (or a peer's) and encrypts one generator
// block in the cipher's ECB byte convention.
#pragma once

// The DES models use OpenSSL's DES routines, which OpenSSL 3 marks deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <cstdint>
#include <gtest/gtest.h>

#include <cstring>

#include <openssl/des.h>
#include <openssl/evp.h>

#include "crypto/cipher/aes.h"
#include "crypto/cipher/aes_ni.h"
#include "crypto/cipher/des.h"
#include "crypto/cipher/dstu7624.h"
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

// AES through OpenSSL, one 16-byte block per lane.
template <unsigned KeyBytes, unsigned Lanes>
struct OpensslAesModel {
  static constexpr uint32_t kBlock = 16 * Lanes;
  static constexpr uint32_t kKey = KeyBytes;

  OpensslAesModel() : ctx(EVP_CIPHER_CTX_new()) {}
  ~OpensslAesModel() { EVP_CIPHER_CTX_free(ctx); }
  OpensslAesModel(const OpensslAesModel&) = delete;
  OpensslAesModel& operator=(const OpensslAesModel&) = delete;

  void Key(const uint8_t* k) {
    const EVP_CIPHER* c = KeyBytes == 16 ? EVP_aes_128_ecb()
                          : KeyBytes == 24 ? EVP_aes_192_ecb()
                                           : EVP_aes_256_ecb();
    EVP_EncryptInit_ex(ctx, c, nullptr, k, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
  }
  void Encrypt(uint8_t* out, const uint8_t* in) {
    int len = 0;
    EVP_EncryptUpdate(ctx, out, &len, in, static_cast<int>(kBlock));
  }

  EVP_CIPHER_CTX* ctx;
};

template <>
struct CipherModel<CAes128> : OpensslAesModel<16, 1> {};
template <>
struct CipherModel<CAes192> : OpensslAesModel<24, 1> {};
template <>
struct CipherModel<CAes256> : OpensslAesModel<32, 1> {};
template <int L, int Nk>
struct CipherModel<TAesNi<L, Nk>> : OpensslAesModel<4 * Nk, L> {};

// DES and two-key triple DES through OpenSSL's DES routines, unchecked keys.
template <>
struct CipherModel<CDes> {
  static constexpr uint32_t kBlock = 8;
  static constexpr uint32_t kKey = 8;
  void Key(const uint8_t* k) {
    DES_cblock block;
    std::memcpy(block, k, 8);
    DES_set_key_unchecked(&block, &schedule);
  }
  void Encrypt(uint8_t* out, const uint8_t* in) {
    DES_cblock src, dst;
    std::memcpy(src, in, 8);
    DES_ecb_encrypt(&src, &dst, &schedule, DES_ENCRYPT);
    std::memcpy(out, dst, 8);
  }
  DES_key_schedule schedule;
};

template <>
struct CipherModel<CTripleDes> {
  static constexpr uint32_t kBlock = 8;
  static constexpr uint32_t kKey = 16;
  void Key(const uint8_t* k) {
    DES_cblock a, b;
    std::memcpy(a, k, 8);
    std::memcpy(b, k + 8, 8);
    DES_set_key_unchecked(&a, &k1);
    DES_set_key_unchecked(&b, &k2);
  }
  void Encrypt(uint8_t* out, const uint8_t* in) {
    DES_cblock src, dst;
    std::memcpy(src, in, 8);
    DES_ecb3_encrypt(&src, &dst, &k1, &k2, &k1, DES_ENCRYPT);
    std::memcpy(out, dst, 8);
  }
  DES_key_schedule k1, k2;
};

// DSTU 7624 through the project's cipher, keyed and run directly.
template <int BlockBits, int KeyBits, int Rounds>
struct CipherModel<TDSTU76242014<BlockBits, KeyBits, Rounds>> {
  static constexpr uint32_t kBlock = BlockBits / 8;
  static constexpr uint32_t kKey = KeyBits / 8;
  void Key(const uint8_t* k) { EXPECT_EQ(cipher.SetKey(k, KeyBits), 0); }
  void Encrypt(uint8_t* out, const uint8_t* in) {
    cipher.LoadBlock(in);
    cipher.EncryptBlock();
    cipher.StoreBlock(out);
  }
  TDSTU76242014<BlockBits, KeyBits, Rounds> cipher;
};

}  // namespace lumvarin::test
