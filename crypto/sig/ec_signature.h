// The value of an elliptic-curve signature, the pair (r, s), for DSTU 4145
// (N = the field degree) and for the ECDSA and EC-GDSA curves (N = the
// curve's bit size).
//
// Byte form: two halves of equal length, r first (s first with the swap
// option), each little-endian or, with the big-endian option, most
// significant byte first. Export writes halves of L = ceil(N/8) bytes;
// Import takes any even length up to 2*ceil(N/4) bytes, but a half longer
// than L bytes must be zero beyond its L least significant bytes
// (kOutOfRange otherwise, nothing changed): a value is never truncated. The
// range against the order is checked by Verify.
#pragma once

#include <cstdint>
#include <cstring>

#include "crypto/core/mem_aligner.h"
#include "crypto/core/status.h"
#include "crypto/field/ifield.h"
#include "crypto/mp/number.h"
#include "crypto/mp/word_kernels.h"
#include "crypto/sig/byte_loading.h"
#include "crypto/sig/signature.h"

namespace lumvarin {

// The sizes of the keys of a curve of N bits: W words per number, L bytes per
// exported scalar or coordinate, B bytes for the longest private key, hash
// value or pre-signature input.
template <unsigned N>
struct TECKeySizes {
  static constexpr size_t W = TBigNum<N>::kSingleWords;
  static constexpr uint32_t L = (N + 7) / 8;
  static constexpr uint32_t B = kCurveImportBytes<N>;
};

template <unsigned N>
class TECSignature;

// The checks every EC verification starts with, giving the signature's
// value: kNullPointer for a null hash or signature, kNoKey without a public
// key, kOutOfRange for a signature of another kind or an r or s outside
// [1, n - 1] (n the group order).
template <unsigned N>
[[nodiscard]] Status CheckedSignatureValue(const uint8_t* hash, const ISignature* sig, bool hasKey,
                                           const TBigNum<N>& n, const TECSignature<N>*& value) noexcept {
  if (hash == nullptr || sig == nullptr) return kNullPointer;
  if (!hasKey) return kNoKey;
  value = dynamic_cast<const TECSignature<N>*>(sig);
  if (value == nullptr) return kOutOfRange;
  const auto inRange = [&n](const TBigNum<N>& x) {
    return CompareWords(x.Single(), n.Single()) < 0 && !ZeroWords<TBigNum<N>::kSingleWords>(x.words);
  };
  return inRange(value->r) && inRange(value->s) ? kOk : kOutOfRange;
}

// out := d mod n over the order field, for a d of up to W words.
template <unsigned N>
void ReduceScalar(const IField<N>& order, const TBigNum<N>& d, TBigNum<N>& out) noexcept {
  out.Clear();
  std::memcpy(out.words, d.words, 4 * TBigNum<N>::kSingleWords);
  order.Reduce(out, out);
}

// ImportKey of an EC private key from a little-endian string of at most B
// bytes (the caller tests the pointer and the length): d := the string's low
// W words, which alone form the key (bytes above them are not part of it),
// and reduced := d mod n. kPrivateKeyInvalid when d is 0 modulo n, whose
// public key would be the point at infinity, or, with check 1, when d is not
// below n (n the group order, the order field's modulus). Both outputs are
// set whatever the result; the caller wipes them.
template <unsigned N>
[[nodiscard]] Status LoadPrivateScalar(const IField<N>& order, const TBigNum<N>& n, const uint8_t* bytes,
                                       uint32_t len, uint8_t check, TBigNum<N>& d,
                                       TBigNum<N>& reduced) noexcept {
  constexpr size_t W = TECKeySizes<N>::W;
  static_cast<void>(LoadLittleEndian(d, bytes, len));
  ClearWordsFrom<W>(d);
  ReduceScalar(order, d, reduced);
  if (check == 1 && CompareWords(n.Single(), AsConst<W>(d.Single())) != 1) return kPrivateKeyInvalid;
  return ZeroWords<W>(reduced.words) ? kPrivateKeyInvalid : kOk;
}

// ExportKey of an EC private key d: its L little-endian bytes. A null out
// reports the length with kNullPointer; without a key kNoKey; a buffer
// shorter than L bytes kOutOfRange with the length needed.
template <unsigned N>
[[nodiscard]] Status ExportPrivateScalar(const TBigNum<N>& d, bool hasKey, uint8_t* out,
                                         uint32_t* len) noexcept {
  constexpr uint32_t L = TECKeySizes<N>::L;
  if (out == nullptr) {
    *len = L;
    return kNullPointer;
  }
  if (!hasKey) return kNoKey;
  if (*len < L) {
    *len = L;
    return kOutOfRange;
  }
  std::memcpy(out, d.words, L);
  *len = L;
  return kOk;
}

template <unsigned N>
class TECSignature final : public TMemAligner<16>, public ISignature {
 public:
  using Number = TBigNum<N>;
  static constexpr size_t W = Number::kSingleWords;
  static constexpr uint32_t L = (N + 7) / 8;
  static constexpr uint32_t kImportMax = 2 * ((N + 3) / 4);
  static_assert(kImportMax / 2 <= 4 * Number::kStorageWords, "a half fits the number's storage");

  TECSignature() noexcept = default;
  ~TECSignature() override = default;

  [[nodiscard]] Status Import(const uint8_t* bytes, uint32_t len, uint8_t swap,
                              uint8_t bigEndian) noexcept override {
    if (bytes == nullptr) return kNullPointer;
    if (len > kImportMax) return kOutOfRange;
    if (len % 2 != 0) return kOptionNotAccepted;
    const uint32_t half = len / 2;
    if (!FitsHalf(bytes, half, bigEndian != 0) || !FitsHalf(bytes + half, half, bigEndian != 0)) {
      return kOutOfRange;
    }
    Number& first = swap == 1 ? s : r;
    Number& second = swap == 1 ? r : s;
    LoadHalf(first, bytes, half, bigEndian != 0);
    LoadHalf(second, bytes + half, half, bigEndian != 0);
    return kOk;
  }

  [[nodiscard]] Status Export(uint8_t* out, uint32_t* len, uint8_t swap,
                              uint8_t bigEndian) const noexcept override {
    if (out == nullptr) {
      *len = 2 * L;
      return kNullPointer;
    }
    const uint32_t capacity = *len;
    *len = 2 * L;
    if (capacity < 2 * L) return kOutOfRange;
    std::memset(out, 0, 2 * L);
    const Number& first = swap == 1 ? s : r;
    const Number& second = swap == 1 ? r : s;
    WriteHalf(first, out, bigEndian == 1);
    WriteHalf(second, out + L, bigEndian == 1);
    return kOk;
  }

  [[nodiscard]] int GetSize() const noexcept override { return static_cast<int>(2 * L); }

  Number r;
  Number s;

 private:
  // Every byte of the half beyond its L least significant ones is zero.
  static bool FitsHalf(const uint8_t* half, uint32_t len, bool bigEndian) noexcept {
    uint8_t excess = 0;
    for (uint32_t i = L; i < len; ++i) excess |= bigEndian ? half[len - 1 - i] : half[i];
    return excess == 0;
  }

  static void LoadHalf(Number& num, const uint8_t* half, uint32_t len, bool bigEndian) noexcept {
    uint8_t* bytes = reinterpret_cast<uint8_t*>(num.words);
    if (bigEndian) {
      ReverseBytes(bytes, half, len);
    } else if (len != 0) {
      std::memcpy(bytes, half, len);
    }
    std::memset(bytes + len, 0, 4 * Number::kStorageWords - len);
    ClearWordsFrom<W>(num);
  }

  static void WriteHalf(const Number& num, uint8_t* out, bool bigEndian) noexcept {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(num.words);
    if (!bigEndian) {
      std::memcpy(out, bytes, L);
      return;
    }
    const int k = FindHighestNonZeroByte(bytes, static_cast<int>(L)) + 1;
    ReverseBytes(out + L - k, bytes, static_cast<uint32_t>(k));
  }
};

// A new zeroed signature value in *out; kNullPointer for a null out,
// kNoMemory (with null in *out) when memory runs out.
template <unsigned N>
[[nodiscard]] inline Status NewECSignature(ISignature** out) noexcept {
  if (out == nullptr) return kNullPointer;
  *out = new TECSignature<N>();
  return *out == nullptr ? kNoMemory : kOk;
}

}  // namespace lumvarin
