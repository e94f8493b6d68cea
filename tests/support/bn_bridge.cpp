/*
 * Moves values between arrays of 32-bit words, least significant first, and OpenSSL BIGNUMs, and
 * makes the words that arithmetic tests feed in. FromBn does the checked conversion back, and
 * BnWords turns its refusal into a test failure. RandomBits trims what FillRandomWords produces to
 * an exact bit length.
 */
#include "tests/support/bn_bridge.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace lumvarin::test {

BnPtr NewBn() { return BnPtr(BN_new()); }
BnCtxPtr NewBnCtx() { return BnCtxPtr(BN_CTX_new()); }

BnPtr ToBn(std::span<const uint32_t> words) {
  // The words are read as raw bytes, so this gives their value only on a little-endian host;
  // FromBn assembles words by shifts and does not depend on that.
  return BnPtr(BN_lebin2bn(reinterpret_cast<const unsigned char*>(words.data()),
                           static_cast<int>(words.size() * 4), nullptr));
}

BnPtr BnFromHex(const std::string& hex) {
  BIGNUM* b = nullptr;
  EXPECT_GT(BN_hex2bn(&b, hex.c_str()), 0) << hex;
  return BnPtr(b);
}

bool FromBn(const BIGNUM* b, std::span<uint32_t> out) {
  if (BN_is_negative(b)) return false;
  if (static_cast<size_t>(BN_num_bytes(b)) > out.size() * 4) return false;
  std::vector<unsigned char> bytes(out.size() * 4);
  if (BN_bn2lebinpad(b, bytes.data(), static_cast<int>(bytes.size())) < 0) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint32_t>(bytes[4 * i]) | static_cast<uint32_t>(bytes[4 * i + 1]) << 8 |
             static_cast<uint32_t>(bytes[4 * i + 2]) << 16 | static_cast<uint32_t>(bytes[4 * i + 3]) << 24;
  }
  return true;
}

std::vector<uint32_t> BnWords(const BIGNUM* b, size_t count) {
  std::vector<uint32_t> w(count);
  EXPECT_TRUE(FromBn(b, w)) << "value does not fit " << count << " words";
  return w;
}

std::string WordsHex(std::span<const uint32_t> words) {
  std::string s;
  char buf[12];
  for (size_t i = words.size(); i-- > 0;) {
    std::snprintf(buf, sizeof buf, "%08x", words[i]);
    s += buf;
    if (i != 0) s += '_';
  }
  return s;
}

void FillRandomWords(std::mt19937_64& rng, std::span<uint32_t> out) {
  const unsigned shape = rng() % 8;
  for (size_t i = 0; i < out.size(); ++i) {
    uint32_t w = static_cast<uint32_t>(rng());
    if (shape == 0) w = (rng() % 4 == 0) ? w : 0xFFFFFFFFu;  // long carry chains
    if (shape == 1) w = (rng() % 4 == 0) ? w : 0;            // sparse
    out[i] = w;
  }
}

void RandomBits(std::mt19937_64& rng, std::span<uint32_t> out, unsigned bits) {
  for (auto& w : out) w = 0;
  if (bits == 0) return;
  const size_t words = (bits + 31) / 32;
  FillRandomWords(rng, out.first(words));
  // For bits = 70, words is 3 and r is 6: the top word is masked with 0x3f, then its bit 5 is set.
  // With r = 0 the top word is used in full.
  const unsigned r = bits % 32;
  if (r != 0) out[words - 1] &= (1u << r) - 1;
  out[words - 1] |= 1u << ((bits - 1) % 32);
}

}  // namespace lumvarin::test
