// RSA system parameters: the modulus sizes the library builds, the rounding
// of a requested size to one of them, and the immutable parameter object
// (bits, thread mode, default public exponent) that a private key shares
// with every public key and copy made from it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "crypto/core/make_shared.h"
#include "crypto/core/mem_aligner.h"
#include "crypto/mp/number.h"
#include "crypto/mp/parallel.h"

namespace lumvarin {

// The modulus sizes, ascending; the primes of a key have half as many bits.
inline constexpr auto kRsaModulusSizes = kModulusSizes;

// RSA schemes: identifier byte 0. RSA1 is plain RSA on the caller's
// representative; RSA2 needs a representative whose low nibble is 6 or 12
// and stores min(s, n - s).
inline constexpr uint32_t kSigSchemeRsa1 = 0x27;
inline constexpr uint32_t kSigSchemeRsa2 = 0x28;
inline constexpr uint32_t kAlgRsa1 = 0x04000027;
inline constexpr uint32_t kAlgRsa2 = 0x04000028;

// The public exponent a new private key starts with.
inline constexpr uint32_t kRsaDefaultPublicExponent = 3;

// The smallest supported size not below bits, 0 when there is none (every
// value above 16384, a negative int seen as unsigned among them).
[[nodiscard]] constexpr uint32_t RoundUpRsaKeySize(uint32_t bits) noexcept {
  for (unsigned size : kRsaModulusSizes) {
    if (size >= bits) return size;
  }
  return 0;
}

// Thread modes of the RSA side: 0 and 1 serial products (1 runs the two
// prime searches of key generation side by side), 2 two-thread products,
// 3 and 4 parallel-loop products.
inline constexpr int kRsaThreadModeMax = 4;

template <unsigned N>
class IIFSystemParams {
 public:
  virtual ~IIFSystemParams() = default;
  [[nodiscard]] virtual uint32_t GetBits() const noexcept = 0;
  [[nodiscard]] virtual int GetThreadMode() const noexcept = 0;
  [[nodiscard]] virtual uint32_t GetPublicExponent() const noexcept = 0;

 protected:
  IIFSystemParams() = default;
  IIFSystemParams(const IIFSystemParams&) = delete;
  IIFSystemParams& operator=(const IIFSystemParams&) = delete;
};

template <unsigned N>
using IFSystemParamsPtr = std::shared_ptr<IIFSystemParams<N>>;

template <unsigned N>
  requires(IsListed(kRsaModulusSizes, N))
class TIFSystemParams final : public IIFSystemParams<N>, public TMemAligner<16> {
 public:
  explicit TIFSystemParams(int threadMode) noexcept : threadMode_(threadMode) {}

  [[nodiscard]] uint32_t GetBits() const noexcept override { return bits_; }
  [[nodiscard]] int GetThreadMode() const noexcept override { return threadMode_; }
  [[nodiscard]] uint32_t GetPublicExponent() const noexcept override { return publicExponent_; }

 private:
  uint32_t bits_ = N;
  int threadMode_;
  uint32_t publicExponent_ = kRsaDefaultPublicExponent;
};

// One parameter object and its count in one allocation; null when memory
// runs out. The parallel modes switch on nested parallel regions for the
// process (the prime searches of key generation run their own product teams
// inside a two-section region), and never switch them off again.
template <unsigned N>
[[nodiscard]] IFSystemParamsPtr<N> MakeIFSystemParams(int threadMode) noexcept {
  IFSystemParamsPtr<N> params = MakeSharedNoThrow<TIFSystemParams<N>>(threadMode);
  if (params != nullptr && static_cast<unsigned>(threadMode) - 1u <= 3u) EnableNestedParallelism();
  return params;
}

}  // namespace lumvarin
