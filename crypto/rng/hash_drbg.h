// The hash-chain generator: the whole secret state is one value V of the
// hash's digest length, every output block is the next V = H(V), and V is
// updated after every request (and before it when additional input is set)
// as V = H(V || 00 || D), then V = H(V || 01 || D) for a non-empty D.
// Instantiation and reseeding bring entropy in through the same rule.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "crypto/core/mem_aligner.h"
#include "crypto/core/wipe.h"
#include "crypto/rng/drbg_common.h"
#include "crypto/rng/irng.h"
#include "crypto/rng/rand_cache.h"

namespace lumvarin {

// Entropy drawn at instantiation and each reseed by the hash generators: the
// digest length, except 16 bytes for SHA-1 and 24 for SHA-224.
[[nodiscard]] constexpr uint32_t HashDrbgEntropyBytes(uint32_t digest_bytes) noexcept {
  return digest_bytes == 20 ? 16 : digest_bytes == 28 ? 24 : digest_bytes;
}

template <uint32_t N, class H, class E>
class TGOST3431095_DRBG final : public TRandCache<N>,
                                public TMemAligner<16>,
                                public THashDrbgInputs<E, HashDrbgEntropyBytes(H::kDigestSize)> {
 public:
  static constexpr uint32_t kDigestBytes = H::kDigestSize;
  static constexpr uint32_t kEntropyBytes = HashDrbgEntropyBytes(kDigestBytes);
  static constexpr uint32_t kUnit = kDigestBytes;
  static constexpr int kStrength = 8 * kDigestBytes;
  static constexpr int kParamCount = 7;

  TGOST3431095_DRBG() noexcept { std::memset(V_, 0x01, sizeof V_); }

  ~TGOST3431095_DRBG() override {
    std::memset(V_, 0x01, sizeof V_);  // back to its initial, public value
    // The entropy pool, the input strings, the hash object and the output
    // cache wipe themselves.
  }

  [[nodiscard]] Status Update() override {
    UpdateRule(this->Additional(), {nullptr, 0});
    return kOk;
  }

  // V = H(V); its first min(D, free space) bytes join the cache.
  [[nodiscard]] Status ProduceBlock() override {
    Hash(V_, {{V_, kDigestBytes}});
    this->Append(V_, kDigestBytes);
    return kOk;
  }

  // Counts one chunk; reseeds when the interval is reached. A failed reseed
  // changes nothing, so it stays due for the next chunk.
  [[nodiscard]] Status ReseedIfDue() override { return this->CountChunk() ? kOk : Reseed(); }

  // V = H(V || 00 || entropy || A), then V = H(V || 01 || A) for a
  // non-empty additional input A.
  [[nodiscard]] Status Reseed() {
    return this->Seed([this](const uint8_t* entropy) {
      const ByteSpan a = this->Additional();
      Hash(V_, {{V_, kDigestBytes}, {&kSeparator0, 1}, {entropy, kEntropyBytes}, a});
      if (a.size != 0) Hash(V_, {{V_, kDigestBytes}, {&kSeparator1, 1}, a});
    });
  }

  // Takes no caller seed (kNotInitialised for a non-null one). Mixes entropy
  // and the personalisation into V, continuing from the V it holds.
  [[nodiscard]] Status Instantiate(const uint8_t* seed, uint32_t) {
    if (seed != nullptr) return kNotInitialised;
    return this->Seed(
        [this](const uint8_t* entropy) { UpdateRule({entropy, kEntropyBytes}, this->Personalization()); });
  }

  [[nodiscard]] Status SetParameter(uint32_t index, const uint8_t* data, uint32_t length, uint32_t) {
    switch (index) {
      case 0:  // the hash takes no parameter through this generator
      case 2:
        return kValueNotAcceptable;
      case 1:  // there is no key
        return length <= kDigestBytes ? kWrongFamily : kValueNotAcceptable;
      default:
        return this->SetInputParameter(index, data, length);
    }
  }

  // State access for tests.
  [[nodiscard]] const uint8_t* StateV() const noexcept { return V_; }

 private:
  static constexpr uint8_t kSeparator0 = 0x00;
  static constexpr uint8_t kSeparator1 = 0x01;

  // out = H(segments...): a complete hash from a restarted object.
  void Hash(uint8_t* out, std::initializer_list<ByteSpan> segments) noexcept {
    static_cast<void>(hash_.Reset());
    for (const ByteSpan& p : segments) {
      if (p.size != 0) hash_.Update(p.data, p.size);
    }
    static_cast<void>(hash_.Final(0, 0));
    hash_.GetDigest(out, kDigestBytes);
  }

  // V = H(V || 00 || d1 || d2); then, when d1 || d2 is not empty,
  // V = H(V || 01 || d1 || d2).
  void UpdateRule(ByteSpan d1, ByteSpan d2) noexcept {
    Hash(V_, {{V_, kDigestBytes}, {&kSeparator0, 1}, d1, d2});
    if (d1.size + d2.size != 0) Hash(V_, {{V_, kDigestBytes}, {&kSeparator1, 1}, d1, d2});
  }

  H hash_;
  uint8_t V_[kDigestBytes];
};

}  // namespace lumvarin
