#include "crypto/hash/gost34311.h"

#include <cstring>
#include <utility>

#include "crypto/core/status.h"
#include "crypto/core/wipe.h"

namespace lumvarin {
namespace {

// C3 of the key generation as 64-bit sub-blocks, least significant first
// (C2 and C4 are zero).
constexpr uint64_t kC3[4] = {0xFF00FF00FF00FF00ull, 0x00FF00FF00FF00FFull, 0xFF0000FF00FFFF00ull,
                             0xFF00FFFF000000FFull};

// A(y4 || y3 || y2 || y1) = (y1 ^ y2) || y4 || y3 || y2.
inline void ShiftA(uint64_t* y) {
  const uint64_t top = y[0] ^ y[1];
  y[0] = y[1];
  y[1] = y[2];
  y[2] = y[3];
  y[3] = top;
}

// P: key byte i + 4k is byte 8i + k of w, so key word k gathers byte k of the
// four sub-blocks.
inline void TransposeP(const uint64_t* w, uint32_t* key) {
  for (int k = 0; k < 8; ++k) {
    const int shift = 8 * k;
    key[k] = static_cast<uint32_t>((w[0] >> shift) & 0xFF) |
             static_cast<uint32_t>((w[1] >> shift) & 0xFF) << 8 |
             static_cast<uint32_t>((w[2] >> shift) & 0xFF) << 16 |
             static_cast<uint32_t>((w[3] >> shift) & 0xFF) << 24;
  }
}

// psi shifts the sixteen 16-bit words down by one and puts
// g1 ^ g2 ^ g3 ^ g4 ^ g13 ^ g16 on top: a linear feedback register. Step K
// overwrites the word that drops out, so after n steps word i of the value
// is x[(n + i) % 16] and no word is ever moved.
template <int K>
[[gnu::always_inline]] inline void PsiStep(uint32_t* x) {
  x[K % 16] ^=
      x[(K + 1) % 16] ^ x[(K + 2) % 16] ^ x[(K + 3) % 16] ^ x[(K + 12) % 16] ^ x[(K + 15) % 16];
}

template <int First, int... K>
[[gnu::always_inline]] inline void PsiRange(std::integer_sequence<int, K...>, uint32_t* x) {
  (PsiStep<First + K>(x), ...);
}

template <int Offset>
[[gnu::always_inline]] inline void XorWords(uint32_t* x, const uint64_t* v) {
  for (int i = 0; i < 16; ++i)
    x[(Offset + i) % 16] ^= static_cast<uint32_t>((v[i / 4] >> (16 * (i % 4))) & 0xFFFF);
}

}  // namespace

void AddWords256(uint32_t* a, const uint32_t* b) noexcept {
  uint64_t carry = 0;
  for (int i = 0; i < 9; ++i) {
    const uint64_t t = uint64_t{a[i]} + b[i] + carry;
    a[i] = static_cast<uint32_t>(t);
    carry = t >> 32;
  }
}

CGOST3431195::~CGOST3431195() {
  Wipe(chainValue, sizeof chainValue);
  Wipe(lengthBlock, sizeof lengthBlock);
  Wipe(controlSum, sizeof controlSum);
}

Status CGOST3431195::SetStartVector(const uint8_t* data, unsigned length) noexcept {
  if (length == 0) {
    if (data != nullptr) return kNullPointer;
  } else if (length != 32) {
    return kOutOfRange;
  }
  if (data != nullptr) {
    std::memcpy(chainValue, data, sizeof chainValue);
  } else {
    std::memset(chainValue, 0, sizeof chainValue);
  }
  std::memset(lengthBlock, 0, sizeof lengthBlock);
  std::memset(controlSum, 0, sizeof controlSum);
  fillCount = 0;
  return kOk;
}

void CGOST3431195::ProcessBlocks(const uint8_t* blocks, size_t count) noexcept {
  // The block counter is the low 128 bits of the length block.
  const uint64_t low = lengthBlock[0];
  lengthBlock[0] = low + count;
  lengthBlock[1] += lengthBlock[0] < low;
  for (; count != 0; --count, blocks += 32) {
    uint32_t words[9];
    std::memcpy(words, blocks, 32);
    words[8] = 0;
    AddWords256(controlSum, words);
    Step(blocks);
  }
}

void CGOST3431195::Step(const uint8_t* block) noexcept {
  uint64_t m[4];
  std::memcpy(m, block, sizeof m);
  const uint64_t* h = chainValue;

  // Four keys from H and M, each enciphering one 64-bit sub-block of H.
  uint64_t u[4] = {h[0], h[1], h[2], h[3]};
  uint64_t v[4] = {m[0], m[1], m[2], m[3]};
  uint64_t s[4];
  for (int j = 0; j < 4; ++j) {
    if (j > 0) {
      ShiftA(u);
      if (j == 2)
        for (int i = 0; i < 4; ++i) u[i] ^= kC3[i];
      ShiftA(v);
      ShiftA(v);
    }
    const uint64_t w[4] = {u[0] ^ v[0], u[1] ^ v[1], u[2] ^ v[2], u[3] ^ v[3]};
    TransposeP(w, cipher.key);
    cipher.N1 = static_cast<uint32_t>(h[j]);
    cipher.N2 = static_cast<uint32_t>(h[j] >> 32);
    cipher.EncryptBlock();
    // The standard's output order: N2 first.
    s[j] = cipher.N2 | uint64_t{cipher.N1} << 32;
  }

  // H := psi^61(H ^ psi(M ^ psi^12(S))).
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = static_cast<uint32_t>((s[i / 4] >> (16 * (i % 4))) & 0xFFFF);
  PsiRange<0>(std::make_integer_sequence<int, 12>{}, x);
  XorWords<12>(x, m);
  PsiRange<12>(std::make_integer_sequence<int, 1>{}, x);
  XorWords<13>(x, h);
  PsiRange<13>(std::make_integer_sequence<int, 61>{}, x);
  for (int i = 0; i < 4; ++i) {
    chainValue[i] = uint64_t{x[(74 + 4 * i) % 16] & 0xFFFF} |
                    uint64_t{x[(75 + 4 * i) % 16] & 0xFFFF} << 16 |
                    uint64_t{x[(76 + 4 * i) % 16] & 0xFFFF} << 32 |
                    uint64_t{x[(77 + 4 * i) % 16] & 0xFFFF} << 48;
  }
}

Status CGOST3431195::Final(uint8_t lastByte, unsigned bitCount) noexcept {
  if (bitCount > 7) return kOutOfRange;
  // A buffer filled completely through parameter 1 is a whole block.
  if (fillCount >= 32) {
    ProcessBlocks(blockBuffer, 1);
    fillCount = 0;
  }
  unsigned n = fillCount;
  // Length in bits: blocks * 256 + 8n + bitCount, over 256 bits.
  const uint64_t blocksLow = lengthBlock[0], blocksHigh = lengthBlock[1];
  lengthBlock[0] = (blocksLow << 8) + 8 * n + bitCount;
  lengthBlock[1] = (blocksHigh << 8) | (blocksLow >> 56);
  lengthBlock[2] = blocksHigh >> 56;
  lengthBlock[3] = 0;
  if (bitCount > 0) blockBuffer[n++] = static_cast<uint8_t>(lastByte & ((1u << bitCount) - 1));
  if (n > 0) {
    std::memset(blockBuffer + n, 0, 32 - n);
    uint32_t words[9];
    std::memcpy(words, blockBuffer, 32);
    words[8] = 0;
    AddWords256(controlSum, words);
    Step(blockBuffer);
  }
  uint8_t bytes[32];
  std::memcpy(bytes, lengthBlock, sizeof bytes);
  Step(bytes);
  std::memcpy(bytes, controlSum, sizeof bytes);
  Step(bytes);
  Wipe(bytes, sizeof bytes);
  return kOk;
}

void CGOST3431195::GetDigest(uint8_t* out, size_t length) const noexcept {
  if (out == nullptr) return;
  std::memcpy(out, chainValue, length < 32 ? length : 32);
}

bool CGOST3431195::CompareDigest(const uint8_t* expected, size_t length) const noexcept {
  if (expected == nullptr) return false;
  const auto* digest = reinterpret_cast<const uint8_t*>(chainValue);
  const size_t n = length < 32 ? length : 32;
  uint8_t diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= static_cast<uint8_t>(digest[i] ^ expected[i]);
  return diff == 0;
}

Status CGOST3431195::SetParam(unsigned index, const uint8_t* data, unsigned length,
                           unsigned format) noexcept {
  if (index >= kParamCount) return kParamNotSupported;
  if (data == nullptr) return kNullPointer;
  switch (index) {
    case kParamSbox:
      return cipher.SetSbox(0, data, length, format);
    case kParamBufferedBytes:
      if (length > 32) return kValueNotAcceptable;
      std::memcpy(blockBuffer, data, length);
      fillCount = length;
      return kOk;
    case kParamLengthBlock:
      // The length block is always a whole 256-bit value.
      if (length != 32) return kValueNotAcceptable;
      std::memcpy(lengthBlock, data, 32);
      return kOk;
    case kParamControlSum:
      if (length > sizeof controlSum) return kValueNotAcceptable;
      std::memset(controlSum, 0, sizeof controlSum);
      std::memcpy(controlSum, data, length);
      return kOk;
    default:  // kParamChainValue
      if (length != 32) return kValueNotAcceptable;
      std::memcpy(chainValue, data, 32);
      return kOk;
  }
}

Status CGOST3431195::GetParam(unsigned index, uint8_t* out, unsigned* length,
                           unsigned* format) const noexcept {
  if (index >= kParamCount) return kParamNotSupported;
  if (length == nullptr) return kNullPointer;
  const void* source = nullptr;
  unsigned needed = 32;
  switch (index) {
    case kParamSbox:
      needed = kGostExpandedSboxBytes;
      break;
    case kParamBufferedBytes:
      source = blockBuffer;
      needed = fillCount < 32 ? fillCount : 32;
      break;
    case kParamLengthBlock:
      source = lengthBlock;
      break;
    case kParamControlSum:
      source = controlSum;
      break;
    default:
      source = chainValue;
      break;
  }
  const unsigned capacity = *length;
  *length = needed;
  if (out == nullptr) return kNullPointer;
  if (capacity < needed) return kOutOfRange;
  if (index == kParamSbox) {
    *length = capacity;
    unsigned sboxFormat = 0;
    const Status status = cipher.GetSbox(0, out, length, &sboxFormat);
    if (format != nullptr && status == kOk) *format = sboxFormat;
    return status;
  }
  std::memcpy(out, source, needed);
  if (format != nullptr) *format = 0;
  return kOk;
}

}  // namespace lumvarin
