// HMAC_DRBG of NIST SP 800-90A (10.1.2): a key K and a value V of the
// hash's digest length; every output block is V = HMAC(K, V), and the
// update function derives a new K and V from the old ones and the provided
// data. Instantiation, reseeding and generation follow SP 800-90A.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "crypto/core/mem_aligner.h"
#include "crypto/core/wipe.h"
#include "crypto/hash/hmac.h"
#include "crypto/rng/drbg_common.h"
#include "crypto/rng/hash_drbg.h"
#include "crypto/rng/irng.h"
#include "crypto/rng/rand_cache.h"

namespace lumvarin {

template <uint32_t N, class M, class E>
class THMAC_DRBG;

template <uint32_t N, class H, class E>
class THMAC_DRBG<N, THMAC<H>, E> final : public TRandCache<N>,
                                         public TMemAligner<16>,
                                         public THashDrbgInputs<E, HashDrbgEntropyBytes(H::kDigestSize)> {
 public:
  static constexpr uint32_t kDigestBytes = H::kDigestSize;
  static constexpr uint32_t kEntropyBytes = HashDrbgEntropyBytes(kDigestBytes);
  static constexpr uint32_t kMaxNonceBytes = kEntropyBytes / 2;
  static constexpr uint32_t kUnit = kDigestBytes;
  static constexpr int kStrength = 8 * kDigestBytes;
  static constexpr int kParamCount = 7;

  THMAC_DRBG() noexcept { std::memset(V_, 0x01, sizeof V_); }

  ~THMAC_DRBG() override {
    std::memset(V_, 0x01, sizeof V_);
    Wipe(K_, sizeof K_);
    // The HMAC object wipes its pads and its hash; the entropy pool, the
    // input strings and the output cache wipe themselves.
  }

  [[nodiscard]] Status Update() override {
    UpdateFunction({this->Additional()});
    return kOk;
  }

  // V = HMAC(K, V); its first min(D, free space) bytes join the cache.
  [[nodiscard]] Status ProduceBlock() override {
    Hmac(V_, {{V_, kDigestBytes}});
    this->Append(V_, kDigestBytes);
    return kOk;
  }

  // Counts one chunk; reseeds when the interval is reached. A failed reseed
  // changes nothing, so it stays due for the next chunk.
  [[nodiscard]] Status ReseedIfDue() override { return this->CountChunk() ? kOk : Reseed(); }

  // SP 800-90A reseed: the update function over entropy || A.
  [[nodiscard]] Status Reseed() {
    return this->Seed(
        [this](const uint8_t* entropy) { UpdateFunction({{entropy, kEntropyBytes}, this->Additional()}); });
  }

  // K = 00.., V = 01.., then the update function over entropy || nonce ||
  // personalisation; a nonce longer than half the entropy length is cut.
  [[nodiscard]] Status Instantiate(const uint8_t* nonce, uint32_t nonce_length) {
    return this->Seed([&](const uint8_t* entropy) {
      const uint32_t n = nonce == nullptr ? 0 : nonce_length < kMaxNonceBytes ? nonce_length
                                                                             : kMaxNonceBytes;
      std::memset(K_, 0x00, sizeof K_);
      std::memset(V_, 0x01, sizeof V_);
      UpdateFunction({{entropy, kEntropyBytes}, {nonce, n}, this->Personalization()});
    });
  }

  // Indexes below the hash's own parameter count are the hash's.
  [[nodiscard]] Status SetParameter(uint32_t index, const uint8_t* data, uint32_t length,
                                    uint32_t format) {
    if (index < H::kParamCount) return static_cast<Status>(hmac_.SetParam(index, data, length, format));
    switch (index) {
      case 0:
      case 2:
        return kValueNotAcceptable;
      case 1:  // K comes only from instantiation and the update function
        return kValueNotAcceptable;
      default:
        return this->SetInputParameter(index, data, length);
    }
  }

  // State access for tests.
  [[nodiscard]] const uint8_t* StateK() const noexcept { return K_; }
  [[nodiscard]] const uint8_t* StateV() const noexcept { return V_; }

 private:
  static constexpr uint8_t kSeparator0 = 0x00;
  static constexpr uint8_t kSeparator1 = 0x01;

  // out = HMAC(K, segments... || more...), a complete computation keyed from K.
  void Hmac(uint8_t* out, std::initializer_list<ByteSpan> segments,
            std::initializer_list<ByteSpan> more = {}) noexcept {
    static_cast<void>(hmac_.SetKey(K_, 8 * kDigestBytes));
    static_cast<void>(hmac_.Start());
    for (const std::initializer_list<ByteSpan>& list : {segments, more}) {
      for (const ByteSpan& p : list) {
        if (p.size != 0) hmac_.Update(p.data, p.size);
      }
    }
    static_cast<void>(hmac_.Final());
    hmac_.GetDigest(out, kDigestBytes);
  }

  // SP 800-90A HMAC_DRBG_Update over the concatenation of the segments.
  void UpdateFunction(std::initializer_list<ByteSpan> provided) noexcept {
    uint32_t provided_bytes = 0;
    for (const ByteSpan& p : provided) provided_bytes += p.size;
    for (const uint8_t* separator : {&kSeparator0, &kSeparator1}) {
      if (separator == &kSeparator1 && provided_bytes == 0) break;
      uint8_t key[kDigestBytes];
      Hmac(key, {{V_, kDigestBytes}, {separator, 1}}, provided);
      std::memcpy(K_, key, kDigestBytes);
      Wipe(key, sizeof key);
      Hmac(V_, {{V_, kDigestBytes}});
    }
  }

  THMAC<H> hmac_;
  uint8_t V_[kDigestBytes];
  uint8_t K_[kDigestBytes] = {};
};

}  // namespace lumvarin
