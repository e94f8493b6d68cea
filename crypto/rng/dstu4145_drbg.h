// The DSTU 4145-2002 pseudo-random bit generator over a block cipher E in ECB
// mode: each step is x = E(I xor s), s = E(x xor I), and yields the low bit
// of x[0]; eight steps make one output byte, first bit most significant.
// Keys, I and s are seeded from an entropy source; additional input adds a
// mixing step x = E(A xor I xor s), s = E(x xor I) to every update and reseed.
#pragma once

#include <cstdint>
#include <cstring>

#include "crypto/cipher/ecb.h"
#include "crypto/core/mem_aligner.h"
#include "crypto/core/wipe.h"
#include "crypto/rng/drbg_ciphers.h"
#include "crypto/rng/drbg_common.h"
#include "crypto/rng/irng.h"
#include "crypto/rng/rand_cache.h"

namespace lumvarin {

template <uint32_t N, class Ecb, class E>
class TDSTU41452002_DRBG;

template <uint32_t N, class C, class E>
class TDSTU41452002_DRBG<N, T_ECB<C>, E> final : public TRandCache<N>, public TMemAligner<16> {
  using Cipher = DrbgCipher<C>;

 public:
  // The generator block: the cipher's ECB unit (its block times its lanes).
  static constexpr uint32_t kBlockBytes = Tmode_ECB<C>::kUnitBytes;
  static constexpr uint32_t kKeyBytes = Cipher::kKeyBytes;
  static constexpr uint32_t kUnit = kBlockBytes;
  static constexpr int kStrength = Cipher::kStrength;
  static constexpr int kParamCount = 7;

  TDSTU41452002_DRBG() noexcept { Cipher::Prepare(cipher_); }

  ~TDSTU41452002_DRBG() override {
    Wipe(additionalInput_, sizeof additionalInput_);
    Wipe(personalization_, sizeof personalization_);
    Wipe(I_, sizeof I_);
    Wipe(s_, sizeof s_);
    Wipe(x_, sizeof x_);
    // The entropy pool, the cipher and the output cache wipe themselves.
  }

  // One step, and a mixing step while additional input is set.
  [[nodiscard]] Status Update() override {
    Step();
    if (hasAdditionalInput_) MixStep();
    return kOk;
  }

  // Eight steps make one byte, appended at the top of the cache.
  [[nodiscard]] Status ProduceBlock() override {
    if (this->count_ >= N) return kOk;
    uint32_t byte = 0;
    for (int i = 0; i < 8; ++i) {
      Step();
      byte = (byte << 1) | (x_[0] & 1);
    }
    this->cache_[this->count_++] = static_cast<uint8_t>(byte);
    return kOk;
  }

  // Counts one chunk; when the interval is reached, a new key and I are
  // drawn and s is carried forward through a step (and a mixing step). A
  // failed reseed changes nothing, so it stays due for the next chunk.
  [[nodiscard]] Status ReseedIfDue() override {
    if (schedule_.CountChunk()) return kOk;
    alignas(16) uint8_t key[kKeyBytes];
    alignas(16) uint8_t fresh_i[kBlockBytes];
    Status status = entropy_.Get(key, kKeyBytes);
    if (status == kOk) status = entropy_.Get(fresh_i, kBlockBytes);
    if (status == kOk && Cipher::InstallKey(cipher_, key) != kOk) status = kNoKey;
    if (status == kOk) {
      std::memcpy(I_, fresh_i, kBlockBytes);
      Step();
      if (hasAdditionalInput_) MixStep();
      schedule_.Seeded();
    }
    Wipe(key, sizeof key);
    Wipe(fresh_i, sizeof fresh_i);
    return status;
  }

  // Draws a key, takes s from the seed (its first b bytes, zero-extended)
  // or from entropy, XORs in the personalisation (drawn afresh at every Init
  // until parameter 4 sets one) and forms I = E(s). All material is drawn
  // before anything is replaced: a failed Init leaves the state as it was.
  [[nodiscard]] Status Instantiate(const uint8_t* seed, uint32_t length) {
    alignas(16) uint8_t key[kKeyBytes];
    alignas(16) uint8_t s[kBlockBytes] = {};
    alignas(16) uint8_t personalization[kBlockBytes];
    Status status = entropy_.Get(key, kKeyBytes);
    if (status == kOk) {
      if (seed != nullptr && length != 0) {
        std::memcpy(s, seed, length < kBlockBytes ? length : kBlockBytes);
      } else {
        status = entropy_.Get(s, kBlockBytes);
      }
    }
    if (status == kOk) {
      if (hasPersonalization_) {
        std::memcpy(personalization, personalization_, kBlockBytes);
      } else {
        status = entropy_.Get(personalization, kBlockBytes);
      }
    }
    if (status == kOk && Cipher::InstallKey(cipher_, key) != kOk) status = kNoKey;
    if (status == kOk) {
      std::memcpy(personalization_, personalization, kBlockBytes);
      Xor(s_, s, personalization);
      Encrypt(I_, s_);
      Wipe(x_, sizeof x_);
      schedule_.Seeded();
    }
    Wipe(key, sizeof key);
    Wipe(s, sizeof s);
    Wipe(personalization, sizeof personalization);
    return status;
  }

  [[nodiscard]] Status SetParameter(uint32_t index, const uint8_t* data, uint32_t length,
                                    uint32_t format) {
    switch (index) {
      case 0:
      case 2:
        return Cipher::SetTable(cipher_, index, data, length, format);
      case 1: {
        if (length > kKeyBytes) return kValueNotAcceptable;
        alignas(16) uint8_t key[kKeyBytes] = {};  // a short key is zero-extended
        std::memcpy(key, data, length);
        const Status status = Cipher::InstallKey(cipher_, key);
        Wipe(key, sizeof key);
        return status;
      }
      case kRngParamAdditionalInput:
      case kRngParamPersonalization: {
        if (length > kBlockBytes) return kOutOfRange;
        uint8_t* block = index == kRngParamAdditionalInput ? additionalInput_ : personalization_;
        std::memset(block, 0, kBlockBytes);  // a short value is zero-extended
        std::memcpy(block, data, length);
        (index == kRngParamAdditionalInput ? hasAdditionalInput_ : hasPersonalization_) = 1;
        return kOk;
      }
      default:
        return schedule_.SetParameter(index, data, length);
    }
  }

  [[nodiscard]] uint64_t LargestRequest() const noexcept { return schedule_.LargestRequest(); }
  // The block is handed over whole whether or not parameter 3 was set, so
  // every chunk of a request is preceded by an update.
  [[nodiscard]] const uint8_t* AdditionalInput() const noexcept { return additionalInput_; }
  [[nodiscard]] uint32_t AdditionalInputLength() const noexcept { return kBlockBytes; }

  // State access for tests.
  [[nodiscard]] uint64_t ReseedCounter() const noexcept { return schedule_.ReseedCounter(); }
  [[nodiscard]] uint64_t ReseedInterval() const noexcept { return schedule_.ReseedInterval(); }
  [[nodiscard]] const uint8_t* StateI() const noexcept { return I_; }
  [[nodiscard]] const uint8_t* StateS() const noexcept { return s_; }
  [[nodiscard]] E& Entropy() noexcept { return entropy_; }
  [[nodiscard]] T_ECB<C>& CipherObject() noexcept { return cipher_; }

 private:
  static void Xor(uint8_t* dst, const uint8_t* a, const uint8_t* b) noexcept {
    for (uint32_t i = 0; i < kBlockBytes; ++i) dst[i] = a[i] ^ b[i];
  }

  void Encrypt(uint8_t* dst, const uint8_t* src) noexcept { cipher_.Encrypt(dst, src, 1); }

  void Step() noexcept {
    alignas(16) uint8_t t[kBlockBytes];
    Xor(t, I_, s_);
    Encrypt(x_, t);
    Xor(t, x_, I_);
    Encrypt(s_, t);
  }

  void MixStep() noexcept {
    alignas(16) uint8_t t[kBlockBytes];
    Xor(t, additionalInput_, I_);
    Xor(t, t, s_);
    Encrypt(x_, t);
    Xor(t, x_, I_);
    Encrypt(s_, t);
  }

  T_ECB<C> cipher_;
  E entropy_;
  alignas(16) uint8_t additionalInput_[kBlockBytes] = {};
  alignas(16) uint8_t personalization_[kBlockBytes] = {};
  DrbgSchedule schedule_;
  alignas(16) uint8_t I_[kBlockBytes] = {};
  alignas(16) uint8_t s_[kBlockBytes] = {};
  alignas(16) uint8_t x_[kBlockBytes] = {};
  uint8_t hasAdditionalInput_ = 0;
  uint8_t hasPersonalization_ = 0;
};

}  // namespace lumvarin
