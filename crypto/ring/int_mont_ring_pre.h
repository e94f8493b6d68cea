// TIntMontRingPre: a Montgomery ring that keeps one exponent, with its
// recoding into signed width-w digits, for repeated powers with that
// exponent (the RSA private operation). Made on the heap by Create only.
//
// The power scans the exponent itself in fixed windows from the top: w
// squarings and one product per window, the product's factor read from a
// table of x^0 ... x^(2^w - 1) by reading every entry under a mask. The
// sequence of operations and of memory reads is the same for every exponent
// of a given length class, and no base needs an inverse (a signed window
// would need x^-1 and save no product over a fixed window of the same
// width, since its table must hold the negative powers too), so 0 and bases
// sharing a factor with n take the same path as every other base.
//
// Secrets: the exponent copy, the digits and the table are wiped when the
// ring is destroyed, the digits before every re-recoding and the table and
// working registers at the end of every power.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "crypto/core/cpu_features.h"
#include "crypto/core/status.h"
#include "crypto/core/wipe.h"
#include "crypto/mp/recoding.h"
#include "crypto/ring/int_mont_ring.h"
#include "crypto/ring/limbs.h"
#include "crypto/ring/mulx_rows.h"
#include "crypto/ring/table_gather.h"

namespace lumvarin {

template <unsigned N, class Reg, class Num, class Reducer>
  requires(IsListed(kIntegerSizes, N))
class TIntMontRingPre : public TIntMontRing<N, Reg, Num, Reducer> {
  using Base = TIntMontRing<N, Reg, Num, Reducer>;

 public:
  using typename Base::Limb;
  static constexpr size_t W = N / 32;
  static constexpr size_t L = N / 64;
  // Width of the signed-window digits by size: 6 at 512, 7 up to 2048, 8
  // above.
  static constexpr unsigned kWindow = N <= 512 ? 6 : (N <= 2048 ? 7 : 8);
  // Width of the fixed windows of the power (its table holds x^0 ...
  // x^(2^w - 1)): 5 up to 1024 bits, 6 up to 4096, 7 above, the fastest of
  // 5, 6 and 7 measured with bench_ring_mont at 1024, 2048 and 4096 bits
  // (a wider table saves products but costs a longer masked read per window).
  static constexpr unsigned kFixedWindow = N <= 1024 ? 5 : (N <= 4096 ? 6 : 7);
  static constexpr size_t kFixedEntries = size_t{1} << kFixedWindow;

  // The sole owner of a new ring on (n, e), or an empty owner and a status:
  // the modulus checks of CheckRingModulus (odd, at least 3, below 2^N),
  // kNoMemory when the allocation fails. Nothing throws.
  [[nodiscard]] static Status Create(const Reg& n, const Reg& e, RingOwner<N, Num>& out) noexcept {
    return MakeRing<TIntMontRingPre>(n, e, out);
  }

  TIntMontRingPre(const Reg& n, const Reg& e) noexcept : Base(n, e), avx2(HasAvx2() != 0) {
    SetExponent(e);
    if (this->ready && this->mulx && this->limbs == L) {
      // R64^2 mod n: the Montgomery form of R64 mod n.
      Reg one;
      std::memcpy(one.words, this->oneInternal, 8 * L);
      this->ToInternal(one, rSquared);
      rowsPower = true;
    }
  }
  ~TIntMontRingPre() override {
    Wipe(digits, sizeof digits);
    Wipe(powerTable, sizeof powerTable);
    WipeObject(powExponent);
    digitCount = 0;
  }

  // The signed-window digits of the held exponent (none for 0 or for an
  // exponent of 2^N or more).
  [[nodiscard]] std::span<const int8_t> GetDigits() const noexcept { return {digits, digitCount}; }
  [[nodiscard]] uint32_t GetDigitCount() const noexcept { return digitCount; }

  // Holds e (replacing the held exponent and digits: every later PowStored
  // uses e), then out = x^e mod n. e = 0 gives 1; an e of 2^N or more is
  // powered in full.
  void Pow(const Reg& x, const Reg& e, Reg& out) noexcept override {
    SetExponent(e);
    WindowPow(x, out);
  }
  // out = x^E mod n for the held exponent E (1 for E = 0).
  void PowStored(const Reg& x, Reg& out) noexcept override { WindowPow(x, out); }

 protected:
  void SetExponent(const Reg& e) noexcept {
    Wipe(digits, sizeof digits);
    std::memcpy(powExponent.words, e.words, 4 * (W + 1));
    // An exponent with bits above N gets no digits (count 0); the power
    // reads the exponent itself either way.
    (void)RecodeSignedWindow(kWindow, powExponent, std::span<int8_t, N + 1>(digits), digitCount);
  }

  Limb* Entry(size_t j) noexcept { return powerTable + j * L; }

  // dst = entry j of the table, every entry read under a mask (no address
  // or branch depends on j).
  void Gather(Limb* dst, unsigned j) const noexcept {
    if (avx2) return ring_detail::GatherEntryAvx2<L, kFixedEntries>(dst, powerTable, j);
    ring_detail::GatherEntrySse2<L, kFixedEntries>(dst, powerTable, j);
  }

  // Bits [p, p + kFixedWindow) of the exponent (zero above its words).
  unsigned WindowAt(size_t p) const noexcept {
    const size_t word = p / 32;
    uint64_t v = powExponent[word];
    if (word + 1 <= W) v |= static_cast<uint64_t>(powExponent[word + 1]) << 32;
    return static_cast<unsigned>(v >> (p % 32)) & ((1u << kFixedWindow) - 1);
  }

  // out = x^E mod n for the held exponent E, every base (0 and bases
  // sharing a factor with n included), E = 0 giving 1. Fixed windows of
  // kFixedWindow bits from the top: kFixedWindow squarings and one product
  // with a masked table read per window, whatever its bits. The number of
  // windows follows the length of the modulus (the whole register when E
  // has bits above it), not the value of E.
  void WindowPow(const Reg& x, Reg& out) noexcept {
    if (!this->ready) return Base::Zero(out);
    const size_t kl = this->limbs;
    bool wide = false;
    for (size_t j = 2 * kl; j <= W; ++j) wide |= powExponent[j] != 0;
    const size_t bits = wide ? 32 * (W + 1) : 64 * kl;
    const size_t windows = (bits + kFixedWindow - 1) / kFixedWindow;
    Reg c;
    Limb t[L + 1], acc[L + 1];
    // Entry 0 = 1~, entry 1 = x~, then even entries by squares and odd ones
    // by a product with x~.
    std::memcpy(Entry(0), this->oneInternal, 8 * L);
    if (rowsPower) {
      // x mod 2^N times R64^2 mod n: one product, below 2n before its final
      // subtraction since x < R64, instead of two reductions of x.
      std::memcpy(t, x.words, 8 * L);
      ring_detail::MontMulRows<L>(Entry(1), t, rSquared, ring_detail::LimbsOf(this->modulus), this->n0inv);
    } else {
      this->BaseOf(x, c);
      this->ToInternal(c, t);
      std::memcpy(Entry(1), t, 8 * L);
    }
    for (size_t j = 2; j < kFixedEntries; ++j) {
      if (j % 2 == 0) {
        this->InternalSqr(Entry(j), Entry(j / 2));
      } else {
        this->InternalMul(Entry(j), Entry(j - 1), Entry(1));
      }
    }
    acc[L] = 0;
    t[L] = 0;
    Gather(acc, WindowAt((windows - 1) * kFixedWindow));
    for (size_t i = windows - 1; i-- > 0;) {
      for (unsigned s = 0; s < kFixedWindow; ++s) this->InternalSqr(acc, acc);
      Gather(t, WindowAt(i * kFixedWindow));
      this->InternalMul(acc, acc, t);
    }
    if (rowsPower) {
      Limb one[L] = {1};
      ring_detail::MontMulRows<L>(t, acc, one, ring_detail::LimbsOf(this->modulus), this->n0inv);
      ring_detail::StoreSingle(out, t, L);
    } else {
      this->FromInternal(acc, out);
    }
    Wipe(powerTable, sizeof powerTable);
    Wipe(t, sizeof t);
    Wipe(acc, sizeof acc);
    WipeObject(c);
  }

  // Entry j (x^j in Montgomery form) at limb j L; limbs above the
  // modulus' stay zero.
  Limb powerTable[kFixedEntries * L] = {};
  int8_t digits[N + 1] = {};
  uint32_t digitCount = 0;
  Reg powExponent;  // the exponent the digits encode
  bool avx2;        // table reads four limbs at a time
  // Full-size modulus on mulx rows: the power converts by products, with
  // R64^2 mod n.
  bool rowsPower = false;
  Limb rSquared[L + 1] = {};
};

}  // namespace lumvarin
