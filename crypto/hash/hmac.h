// THMAC<H>: HMAC (RFC 2104, FIPS 198-1) over an inner hash class H. It is
// not an IHash: the HMAC_DRBG generator embeds it directly.
//
// Use: SetKey (whenever the key changes) -> Start -> Update* -> Final ->
// GetDigest (H's readout of H::kDigestSize bytes). The pads survive Final,
// so the next HMAC under the same key needs only Start.
#pragma once

#include <cstdint>
#include <cstring>

#include "crypto/core/status.h"
#include "crypto/core/wipe.h"

namespace lumvarin {

template <class H>
class THMAC : public H {
 public:
  static constexpr unsigned kPadSize = H::kBlockSize;
  static constexpr unsigned kMacSize = H::kDigestSize;

  THMAC() = default;
  THMAC(const THMAC&) = default;
  THMAC& operator=(const THMAC&) = default;
  ~THMAC() override {
    Wipe(innerPad, sizeof innerPad);
    Wipe(outerPad, sizeof outerPad);
  }

  // keyBits must be a non-zero multiple of 8 (else kOutOfRange, nothing
  // changed). A key longer than the block is replaced by its digest; the key
  // itself is not kept.
  [[nodiscard]] int SetKey(const uint8_t* key, unsigned keyBits) noexcept {
    if (keyBits == 0 || keyBits % 8 != 0) return kOutOfRange;
    if (key == nullptr) return kNullPointer;
    const unsigned n = keyBits / 8;
    uint8_t block[kPadSize] = {};
    if (n <= kPadSize) {
      std::memcpy(block, key, n);
    } else {
      (void)H::Reset();
      H::Update(key, n);
      (void)H::Final(0, 0);
      H::GetDigest(block, kMacSize);
    }
    for (unsigned i = 0; i < kPadSize; ++i) {
      innerPad[i] = static_cast<uint8_t>(block[i] ^ 0x36);
      outerPad[i] = static_cast<uint8_t>(block[i] ^ 0x5C);
    }
    Wipe(block, sizeof block);
    return kOk;
  }

  // Restarts H (GOST 34.311-95 with a zero start vector) on the inner pad.
  int Start() noexcept {
    (void)H::Reset();
    H::Update(innerPad, kPadSize);
    return kOk;
  }

  // H(outerPad || H(innerPad || message)); the result is H's digest readout.
  int Final() noexcept {
    (void)H::Final(0, 0);
    uint8_t inner[kMacSize];
    H::GetDigest(inner, kMacSize);
    (void)H::Reset();
    H::Update(outerPad, kPadSize);
    H::Update(inner, kMacSize);
    (void)H::Final(0, 0);
    Wipe(inner, sizeof inner);
    return kOk;
  }

  uint8_t innerPad[kPadSize] = {};
  uint8_t outerPad[kPadSize] = {};
};

}  // namespace lumvarin
