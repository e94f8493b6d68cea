// TIntMontRingPre: a Montgomery ring that keeps one exponent recoded into
// signed width-w digits, for repeated powers with that exponent (the RSA
// private operation). Made on the heap by Create only.
//
// A power builds a table of the odd powers x^1, x^3, ... and of the inverse
// odd powers x^-1, x^-3, ... in Montgomery form (entry j odd: x^j; entry j
// even: x^-(j+1)) and scans the digits from the top: one squaring per digit,
// one product per non-zero digit. A base without an inverse modulo n (0, or
// sharing a factor with n) has no negative half; it takes the Montgomery
// ring's binary power instead, so every base gets x^e mod n.
//
// Secrets: the exponent copy, the digits and the table are wiped when the
// ring is destroyed, the digits before every re-recoding and the table and
// working registers at the end of every power.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "crypto/core/status.h"
#include "crypto/core/wipe.h"
#include "crypto/mp/inverse.h"
#include "crypto/mp/recoding.h"
#include "crypto/ring/int_mont_ring.h"
#include "crypto/ring/limbs.h"

namespace lumvarin {

template <unsigned N, class Reg, class Num, class Reducer>
  requires(IsListed(kModulusSizes, N))
class TIntMontRingPre : public TIntMontRing<N, Reg, Num, Reducer> {
  using Base = TIntMontRing<N, Reg, Num, Reducer>;

 public:
  using typename Base::Limb;
  static constexpr size_t W = N / 32;
  static constexpr size_t L = N / 64;
  // Window width by size: 6 at 512, 7 up to 2048, 8 above.
  static constexpr unsigned kWindow = N <= 512 ? 6 : (N <= 2048 ? 7 : 8);
  static constexpr size_t kTableEntries = size_t{1} << (kWindow - 1);

  // The sole owner of a new ring on (n, e), or an empty owner and a status:
  // the modulus checks of CheckRingModulus (odd, at least 3, below 2^N),
  // kNoMemory when the allocation fails. Nothing throws.
  [[nodiscard]] static Status Create(const Reg& n, const Reg& e, RingOwner<N, Num>& out) noexcept {
    return MakeRing<TIntMontRingPre>(n, e, out);
  }

  TIntMontRingPre(const Reg& n, const Reg& e) noexcept : Base(n, e) { SetExponent(e); }
  ~TIntMontRingPre() override {
    Wipe(digits, sizeof digits);
    Wipe(powerTable, sizeof powerTable);
    WipeObject(powExponent);
    digitCount = 0;
  }

  // The digits of the exponent the stored-exponent power uses.
  [[nodiscard]] std::span<const int8_t> GetDigits() const noexcept { return {digits, digitCount}; }
  [[nodiscard]] uint32_t GetDigitCount() const noexcept { return digitCount; }

  // Recodes e (replacing the held digits: every later PowStored uses e), then
  // out = x^e mod n. e = 0 gives 1. An e of 2^N or more, too long for the
  // digit buffer, is kept whole and powered by the binary method.
  void Pow(const Reg& x, const Reg& e, Reg& out) noexcept override {
    SetExponent(e);
    DigitPow(x, out);
  }
  // out = x^E mod n for the held exponent E (1 for E = 0).
  void PowStored(const Reg& x, Reg& out) noexcept override { DigitPow(x, out); }

 protected:
  void SetExponent(const Reg& e) noexcept {
    Wipe(digits, sizeof digits);
    std::memcpy(powExponent.words, e.words, 4 * (W + 1));
    digitsValid = RecodeSignedWindow(kWindow, powExponent, std::span<int8_t, N + 1>(digits), digitCount);
  }

  Limb* Entry(size_t j) noexcept { return powerTable + j * (L + 1); }

  void DigitPow(const Reg& x, Reg& out) noexcept {
    if (!this->ready) return Base::Zero(out);
    if (!digitsValid) return Base::MontPow(x, powExponent, out);
    if (digitCount == 0) return this->OneOf(out);
    Reg c, inv;
    this->BaseOf(x, c);
    if (!ModInverseOdd(this->modulus, c, inv)) {
      // 0 or a base sharing a factor with n: no negative powers exist.
      Base::MontPow(c, powExponent, out);
      WipeObject(c);
      return;
    }
    Limb d[L + 1], acc[L + 1];
    // Positive half: entry 1 = x~, entry j = entry j-2 * x~^2.
    this->ToInternal(c, Entry(1));
    this->InternalSqr(d, Entry(1));
    for (size_t j = 3; j < kTableEntries; j += 2) this->InternalMul(Entry(j), Entry(j - 2), d);
    // Negative half: entry 0 = (x^-1)~, entry j = entry j-2 * (x^-2)~.
    this->ToInternal(inv, Entry(0));
    this->InternalSqr(d, Entry(0));
    for (size_t j = 2; j < kTableEntries; j += 2) this->InternalMul(Entry(j), Entry(j - 2), d);
    // The top digit is positive: start from its entry instead of squaring 1.
    size_t i = digitCount - 1;
    std::memcpy(acc, Entry(static_cast<size_t>(digits[i])), 8 * L);
    acc[L] = 0;
    while (i-- > 0) {
      this->InternalSqr(acc, acc);
      const int digit = digits[i];
      if (digit > 0) {
        this->InternalMul(acc, acc, Entry(static_cast<size_t>(digit)));
      } else if (digit < 0) {
        this->InternalMul(acc, acc, Entry(static_cast<size_t>(-digit - 1)));
      }
    }
    this->FromInternal(acc, out);
    Wipe(powerTable, sizeof powerTable);
    Wipe(d, sizeof d);
    Wipe(acc, sizeof acc);
    WipeObject(c);
    WipeObject(inv);
  }

  // Entry j at limb j (L + 1); entries in use: 0 ... kTableEntries - 1.
  Limb powerTable[kTableEntries * (L + 1)] = {};
  int8_t digits[N + 1] = {};
  uint32_t digitCount = 0;
  bool digitsValid = false;
  Reg powExponent;  // the exponent the digits encode
};

}  // namespace lumvarin
