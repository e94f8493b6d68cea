// The RSA signature value: one number s, shared by both RSA schemes and all
// arithmetic variants of a modulus size N.
//
// Byte form: Export writes exactly N/8 bytes, little-endian, or the same
// field most significant byte first when bigEndian is exactly 1; Import takes
// 0 to 2N/8 bytes in either order and zero-extends them. RSA values have one
// part: the halves-swapped option is accepted and has no effect. The value
// register is double width: the words above N/32 + 1 hold the high part of a
// long import and never count (Export reads N/8 bytes, Verify N/32 + 1 words).
#pragma once

#include <cstdint>
#include <cstring>

#include "crypto/core/mem_aligner.h"
#include "crypto/core/status.h"
#include "crypto/mp/byte_import.h"
#include "crypto/mp/number.h"
#include "crypto/rsa/rsa_params.h"
#include "crypto/sig/signature.h"

namespace lumvarin {

template <unsigned N>
  requires(IsListed(kRsaModulusSizes, N))
class TIFSignature final : public TMemAligner<16>, public ISignature {
 public:
  using Reg = TBigReg<N>;
  static constexpr uint32_t kBytes = N / 8;
  static constexpr uint32_t kImportMax = 2 * N / 8;

  TIFSignature() noexcept = default;
  ~TIFSignature() override = default;

  [[nodiscard]] Status Import(const uint8_t* bytes, uint32_t len, uint8_t /*swap*/,
                              uint8_t bigEndian) noexcept override {
    if (bytes == nullptr) return kNullPointer;
    if (len > kImportMax) return kOutOfRange;
    auto* raw = reinterpret_cast<uint8_t*>(value_.words);
    if (bigEndian == 1) {
      ReverseBytes(raw, bytes, len);
    } else if (len != 0) {
      std::memmove(raw, bytes, len);
    }
    std::memset(raw + len, 0, sizeof(value_.words) - len);
    return kOk;
  }

  // A null out asks for the size: kOutOfRange with N/8 in *len.
  [[nodiscard]] Status Export(uint8_t* out, uint32_t* len, uint8_t /*swap*/,
                              uint8_t bigEndian) const noexcept override {
    if (len == nullptr) return kNullPointer;
    if (out == nullptr || *len < kBytes) {
      *len = kBytes;
      return kOutOfRange;
    }
    *len = kBytes;
    const auto* raw = reinterpret_cast<const uint8_t*>(value_.words);
    if (bigEndian == 1) {
      ReverseBytes(out, raw, kBytes);
    } else {
      std::memcpy(out, raw, kBytes);
    }
    return kOk;
  }

  [[nodiscard]] int GetSize() const noexcept override { return static_cast<int>(kBytes); }

  // The value register (the signers write it, the verifiers read it).
  [[nodiscard]] Reg& Value() noexcept { return value_; }
  [[nodiscard]] const Reg& Value() const noexcept { return value_; }

 private:
  Reg value_;
};

// CreateSignature of every RSA key object of size N: a new zero value.
template <unsigned N>
[[nodiscard]] Status NewIFSignature(ISignature** out) noexcept {
  if (out == nullptr) return kNullPointer;
  *out = new TIFSignature<N>();
  return *out == nullptr ? kNoMemory : kOk;
}

}  // namespace lumvarin
