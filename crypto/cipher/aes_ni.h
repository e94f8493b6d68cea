// AES encryption with the processor's AES instructions (VEX encoding), L
// independent blocks ("lanes") per call so that L AES computations are in
// flight at once. Encryption only.
//
// The object tests the processor when it is built: where the AES
// instructions or the AVX state are missing it computes the same round keys
// and lanes with the table-driven AES instead, so every instance works on any
// x86-64.
#pragma once

#include <cstdint>

#include "crypto/core/mem_aligner.h"

namespace lumvarin {

template <int L>
class TAesNiImpl : public TMemAligner<16> {
  static_assert(L == 1 || L == 2 || L == 4 || L == 8, "lane counts are 1, 2, 4 and 8");

 public:
  static constexpr unsigned kBlockBytes = 16;
  static constexpr unsigned kLanes = L;

  virtual ~TAesNiImpl();

  // False when the processor test failed and the table-driven AES serves.
  bool UsesAesInstructions() const noexcept { return hardware_; }

  alignas(16) uint8_t roundKeys[15][16];  // round keys 0..Nr, FIPS-197 byte order
  alignas(16) uint8_t lanes[L][16];       // encrypted in place, lane 0 first

 protected:
  TAesNiImpl() noexcept;
  void ExpandKeyWords(const uint8_t* key, int nk) noexcept;
  void EncryptLanes(int nr) noexcept;
  // n units of L blocks from src to dst (dst may equal src) straight through
  // the registers; the lanes are left holding the last unit's result.
  void EncryptUnitsWithRounds(uint8_t* dst, const uint8_t* src, unsigned n, int nr) noexcept;

 private:
  bool hardware_;
};

template <int L, int Nk>
class TAesNi : public TAesNiImpl<L> {
 public:
  static constexpr unsigned kKeyBytes = 4 * Nk;
  static constexpr int kRounds = Nk + 6;

  // Reads exactly kKeyBytes and replaces the whole schedule.
  void ExpandKey(const uint8_t* key) noexcept { this->ExpandKeyWords(key, Nk); }
  // One lane (L = 1) or all L lanes (L > 1), in place.
  void EncryptBlock() noexcept
    requires(L == 1)
  {
    this->EncryptLanes(kRounds);
  }
  void EncryptBlocks() noexcept
    requires(L > 1)
  {
    this->EncryptLanes(kRounds);
  }
  // The ECB loop: the same result as filling, encrypting and reading the
  // lanes unit by unit.
  void EncryptUnits(uint8_t* dst, const uint8_t* src, unsigned n) noexcept {
    this->EncryptUnitsWithRounds(dst, src, n, kRounds);
  }
};

template <int L>
using TAes128NI = TAesNi<L, 4>;
template <int L>
using TAes192NI = TAesNi<L, 6>;
template <int L>
using TAes256NI = TAesNi<L, 8>;

extern template class TAesNiImpl<1>;
extern template class TAesNiImpl<2>;
extern template class TAesNiImpl<4>;
extern template class TAesNiImpl<8>;

}  // namespace lumvarin
