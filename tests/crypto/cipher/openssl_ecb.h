// What the cipher tests share: seeded random inputs, and the ECB encryption
// of OpenSSL as the peer the ciphers are checked against.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <vector>

namespace lumvarin::test {

inline std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// pt encrypted under key by an OpenSSL ECB cipher with padding off; a failing
// OpenSSL call fails the running test.
inline std::vector<uint8_t> OpensslEcbEncrypt(const EVP_CIPHER* cipher, const std::vector<uint8_t>& key,
                                              const std::vector<uint8_t>& pt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> ct(pt.size() + EVP_MAX_BLOCK_LENGTH);
  int n = 0, total = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, ct.data(), &n, pt.data(), static_cast<int>(pt.size())), 1);
  total = n;
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, ct.data() + total, &n), 1);
  total += n;
  EVP_CIPHER_CTX_free(ctx);
  ct.resize(total);
  return ct;
}

}  // namespace lumvarin::test
