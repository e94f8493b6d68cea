// SHA-1, SHA-224, SHA-256, SHA-384, SHA-512, SHA-512/224 and SHA-512/256
// (FIPS 180-4) as inner hash classes: CreateHash wraps them in THash for
// IHash users; THMAC and the random generators embed them directly.
//
// Direct use: Reset, Update*, Final (or Finish), GetDigest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "crypto/core/mem_aligner.h"
#include "crypto/core/status.h"
#include "crypto/core/wipe.h"
#include "crypto/hash/hashing_cache.h"
#include "crypto/hash/sha_compress.h"
#include "crypto/hash/sha_constants.h"

namespace lumvarin {

// Round-function tags of TSha2: 64 rounds on 32-bit words, 80 on 64-bit.
struct F_SHA2_32 {};
struct F_SHA2_64 {};

// W the word type, S the number of state words, D the digest size in bytes.
template <class W, unsigned S, unsigned D>
class TSHA : public TMemAligner<4>, public THashingCache<16 * sizeof(W)>, public CHashUnifier {
  using Cache = THashingCache<16 * sizeof(W)>;

 public:
  using Word = W;
  // Blocks since the last reset: modulo 2^64 for 32-bit words, 2^128 for 64-bit.
  using Counter = std::conditional_t<sizeof(W) == 4, uint64_t, unsigned __int128>;

  static constexpr unsigned kBlockSize = 16 * sizeof(W);
  static constexpr unsigned kDigestSize = D;
  static constexpr unsigned kStateSize = 0;  // not offered as a parameter
  static constexpr unsigned kParamCount = 0;
  static constexpr unsigned kLengthBytes = 2 * sizeof(W);

  TSHA() = default;
  TSHA(const TSHA&) = default;
  TSHA& operator=(const TSHA&) = default;
  ~TSHA() override {
    Wipe(state, sizeof state);
    Wipe(&blockCount, sizeof blockCount);
  }

  [[nodiscard]] virtual const W* GetInitialValue() const noexcept = 0;
  // One block into the state, not counted in blockCount.
  virtual void Compress(const uint8_t* block) noexcept = 0;

  [[nodiscard]] Status Reset() noexcept {
    std::memcpy(state, GetInitialValue(), sizeof state);
    blockCount = 0;
    this->fillCount = 0;
    return kOk;
  }

  // IHash::Init: SHA takes no start data.
  [[nodiscard]] Status InitMessage(const uint8_t*, unsigned) noexcept { return Reset(); }

  // Finishes the message; its last bitCount (0..7) bits are the most
  // significant bits of lastByte, the padding bit follows them directly.
  // bitCount > 7 gives kOutOfRange with nothing changed. A finish leaves no
  // room for another one: a second finish without Reset gets kNotInitialised
  // instead of padding past the buffer.
  [[nodiscard]] Status Final(uint8_t lastByte, unsigned bitCount) noexcept {
    constexpr unsigned N = kBlockSize, L = kLengthBytes;
    if (bitCount > 7) return kOutOfRange;
    const unsigned n = this->fillCount;
    if (n >= N) return kNotInitialised;
    const Counter bits = blockCount * (8 * N) + 8 * n + bitCount;
    uint8_t* buf = this->blockBuffer;
    buf[n] = static_cast<uint8_t>((lastByte & ~(0xFFu >> bitCount)) | (0x80u >> bitCount));
    this->fillCount = n + 1;
    if (n + 1 <= N - L) {
      std::memset(buf + n + 1, 0, N - L - (n + 1));
    } else {
      std::memset(buf + n + 1, 0, N - (n + 1));
      this->ProcessBlocks(buf, 1);
      std::memset(buf, 0, N - L);
    }
    for (unsigned i = 0; i < L; ++i) buf[N - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
    Compress(buf);
    return kOk;
  }
  [[nodiscard]] Status Finish() noexcept { return Final(0, 0); }

  // The first min(length, D) bytes of the state words written big-endian.
  void GetDigest(uint8_t* out, size_t length) const noexcept {
    if (out == nullptr) return;
    uint8_t readout[sizeof state];
    Readout(readout);
    std::memcpy(out, readout, length < D ? length : D);
  }

  // Compares all min(length, D) bytes, whatever they hold.
  [[nodiscard]] bool CompareDigest(const uint8_t* expected, size_t length) const noexcept {
    if (expected == nullptr) return false;
    uint8_t readout[sizeof state];
    Readout(readout);
    const size_t n = length < D ? length : D;
    uint8_t diff = 0;
    for (size_t i = 0; i < n; ++i) diff |= static_cast<uint8_t>(readout[i] ^ expected[i]);
    return diff == 0;
  }

  [[nodiscard]] Status SetParam(unsigned, const uint8_t*, unsigned, unsigned) noexcept {
    return kParamNotSupported;
  }
  [[nodiscard]] Status GetParam(unsigned, uint8_t*, unsigned*, unsigned*) const noexcept {
    return kParamNotSupported;
  }

  W state[S] = {};
  Counter blockCount = 0;

 private:
  void Readout(uint8_t* out) const noexcept {
    for (unsigned i = 0; i < S; ++i)
      for (unsigned b = 0; b < sizeof(W); ++b)
        out[i * sizeof(W) + b] = static_cast<uint8_t>(state[i] >> (8 * (sizeof(W) - 1 - b)));
  }
};

// What every SHA class does with its compression kernel: the fastest one
// the processor runs (kBest(), chosen once at construction) behind
// ProcessBlocks and Compress.
template <class Base, auto kBest>
class TShaKernel : public Base {
 public:
  TShaKernel() noexcept : kernel_(kBest()) {}

  void ProcessBlocks(const uint8_t* blocks, size_t count) noexcept final {
    this->blockCount += count;
    kernel_(this->state, blocks, count);
  }
  void Compress(const uint8_t* block) noexcept final { kernel_(this->state, block, 1); }

 private:
  decltype(kBest()) kernel_;
};

class CSHA160 : public TShaKernel<TSHA<uint32_t, 5, 20>, &sha_detail::Sha1Best> {
 public:
  [[nodiscard]] const uint32_t* GetInitialValue() const noexcept final {
    return sha_detail::kSha1Iv.data();
  }
};

template <class F, class W, unsigned D>
class TSha2 : public TSHA<W, 8, D> {
 public:
  [[nodiscard]] virtual const W* GetRoundConstants() const noexcept = 0;
};

// SHA-224 (D = 28) and SHA-256 (D = 32).
template <unsigned D>
class TSha2Impl32 : public TShaKernel<TSha2<F_SHA2_32, uint32_t, D>, &sha_detail::Sha256Best> {
  static_assert(D == 28 || D == 32);

 public:
  [[nodiscard]] const uint32_t* GetInitialValue() const noexcept final {
    return D == 28 ? sha_detail::kSha224Iv.data() : sha_detail::kSha256Iv.data();
  }
  [[nodiscard]] const uint32_t* GetRoundConstants() const noexcept final {
    return sha_detail::kSha256K.data();
  }
};

// SHA-384 (D = 48), SHA-512 (64), SHA-512/224 (28) and SHA-512/256 (32).
template <unsigned D>
class TSha2Impl64 : public TShaKernel<TSha2<F_SHA2_64, uint64_t, D>, &sha_detail::Sha512Best> {
  static_assert(D == 28 || D == 32 || D == 48 || D == 64);

 public:
  [[nodiscard]] const uint64_t* GetInitialValue() const noexcept final {
    if constexpr (D == 28) return sha_detail::kSha512_224Iv.data();
    if constexpr (D == 32) return sha_detail::kSha512_256Iv.data();
    if constexpr (D == 48) return sha_detail::kSha384Iv.data();
    return sha_detail::kSha512Iv.data();
  }
  [[nodiscard]] const uint64_t* GetRoundConstants() const noexcept final {
    return sha_detail::kSha512K.data();
  }
};

class CSHA224 : public TSha2Impl32<28> {};
class CSHA256 : public TSha2Impl32<32> {};
class CSHA384 : public TSha2Impl64<48> {};
class CSHA512 : public TSha2Impl64<64> {};
class CSHA512_224 : public TSha2Impl64<28> {};
class CSHA512_256 : public TSha2Impl64<32> {};

}  // namespace lumvarin
