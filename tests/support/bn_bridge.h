// OpenSSL BIGNUM bridge for differential tests: word arrays (little-endian
// 32-bit words) to BIGNUM and back through BN_lebin2bn / BN_bn2lebinpad.
#pragma once

#include <openssl/bn.h>

#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace lumvarin::test {

struct BnFree {
  void operator()(BIGNUM* b) const noexcept { BN_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

struct BnCtxFree {
  void operator()(BN_CTX* c) const noexcept { BN_CTX_free(c); }
};
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;

BnPtr NewBn();
BnCtxPtr NewBnCtx();

// The value of the words.
BnPtr ToBn(std::span<const uint32_t> words);

// Writes b into all words of out (zero-padded). Returns false, leaving out
// unchanged, when b is negative or does not fit.
[[nodiscard]] bool FromBn(const BIGNUM* b, std::span<uint32_t> out);

// The value of a hexadecimal text (the test fails when it does not parse).
BnPtr BnFromHex(const std::string& hex);

// The words of b, exactly `count` of them (b must fit; a failed fit fails
// the calling test).
std::vector<uint32_t> BnWords(const BIGNUM* b, size_t count);

// Hex of a word array, most significant word first, for failure messages.
std::string WordsHex(std::span<const uint32_t> words);

// Random fill shaped for arithmetic tests: mostly uniform words, sometimes
// runs of all-zero or all-one words, so carries and borrows travel far.
void FillRandomWords(std::mt19937_64& rng, std::span<uint32_t> out);

// A random value of exactly `bits` bits (top bit set) in out; bits = 0 gives
// zero. Words above the value are cleared.
void RandomBits(std::mt19937_64& rng, std::span<uint32_t> out, unsigned bits);

}  // namespace lumvarin::test
