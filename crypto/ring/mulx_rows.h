// Montgomery products of full-size moduli on the processor's flag-preserving
// multiply and the two carry chains of adcx / adox (BMI2 and ADX): the
// operand-scanning form, one row a * b_i per limb of b for the product (or
// the cross products once for a square), then one row n * m per limb for
// the reduction, each row fully unrolled with the low halves of the limb
// products carried on CF and the high halves on OF. The rings use it only after
// MulxAdxAvailable() said yes, when the ring was built.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "crypto/core/cpu_features.h"
#include "crypto/ring/limbs.h"

namespace lumvarin {
namespace ring_detail {

// BMI2 (mulx) and ADX (adcx, adox): CPUID leaf 7, EBX bits 8 and 19.
[[nodiscard]] inline bool MulxAdxAvailable() noexcept {
  CpuidResult r{};
  Cpuid(0, &r);
  if (r.eax < 7) return false;
  CpuidEx(7, 0, &r);
  return (r.ebx & (1u << 8)) != 0 && (r.ebx & (1u << 19)) != 0;
}

// out = t - n when t + top 2^(64 L) >= n, else t, for t of L limbs and
// top 0 or 1 with t + top 2^(64 L) below 2n; the choice is a conditional
// move on a mask, not a branch. The subtraction is one unrolled borrow
// chain (a loop over _subborrow_u64 keeps the borrow in a byte register and
// restores it into the flags on every limb), the choice one unrolled
// load / cmov / store per limb: the compiler's loop of and / or per limb
// held the next product back by a few dozen cycles (the fixed-window power
// alone ran 3-4% faster at 1024 bits than with that loop, equal at 2048).
template <size_t L>
inline void MaskedSubtract(Limb* out, const Limb* t, Limb top, const Limb* n) noexcept {
  Limb d[L];
  Limb keep, x;
  // volatile: the result is in memory only.
  asm volatile(
      "xorl %k[keep], %k[keep]\n\t"  // clears CF
      ".set ring_sub_i, 0\n\t"
      ".rept %c[len]\n\t"
      "movq 8*ring_sub_i(%[t]), %[x]\n\t"
      "sbbq 8*ring_sub_i(%[n]), %[x]\n\t"
      "movq %[x], 8*ring_sub_i(%[d])\n\t"
      ".set ring_sub_i, ring_sub_i+1\n\t"
      ".endr\n\t"
      "sbbq %[keep], %[keep]\n\t"     // all ones when t < n
      "andq %[topm], %[keep]\n\t"     // and nothing above t (top 0): ZF clear when t stays
      ".set ring_sub_i, 0\n\t"
      ".rept %c[len]\n\t"
      "movq 8*ring_sub_i(%[d]), %[x]\n\t"
      "cmovneq 8*ring_sub_i(%[t]), %[x]\n\t"
      "movq %[x], 8*ring_sub_i(%[out])\n\t"
      ".set ring_sub_i, ring_sub_i+1\n\t"
      ".endr\n\t"
      : [keep] "=&r"(keep), [x] "=&r"(x)
      : [t] "r"(t), [n] "r"(n), [d] "r"(d), [out] "r"(out), [topm] "r"(top - 1), [len] "n"(L)
      : "cc", "memory");
}

// The limbs of a row from the pair at ring_row_i on: half pairs, then one
// more limb if odd, the incoming high half in c and the outgoing one left
// in c.
#define LUMVARIN_MULX_ROW_LIMBS                      \
  ".rept %c[half]\n\t"                               \
  "mulxq 16*ring_row_i(%[x]), %[lo0], %[hi0]\n\t"    \
  "adcxq 16*ring_row_i(%[t]), %[lo0]\n\t"            \
  "adoxq %[c], %[lo0]\n\t"                           \
  "movq %[lo0], 16*ring_row_i(%[t])\n\t"             \
  "mulxq 16*ring_row_i+8(%[x]), %[lo1], %[c]\n\t"    \
  "adcxq 16*ring_row_i+8(%[t]), %[lo1]\n\t"          \
  "adoxq %[hi0], %[lo1]\n\t"                         \
  "movq %[lo1], 16*ring_row_i+8(%[t])\n\t"           \
  ".set ring_row_i, ring_row_i+1\n\t"                \
  ".endr\n\t"                                        \
  ".if %c[odd]\n\t"                                  \
  "mulxq 16*ring_row_i(%[x]), %[lo0], %[hi0]\n\t"    \
  "adcxq 16*ring_row_i(%[t]), %[lo0]\n\t"            \
  "adoxq %[c], %[lo0]\n\t"                           \
  "movq %[lo0], 16*ring_row_i(%[t])\n\t"             \
  "movq %[hi0], %[c]\n\t"                            \
  ".endif\n\t"

// The unrolled body of a row t[0 .. 2 half + odd) += x * y (y in rdx):
// low halves of the limb products carried on CF, high halves on OF, the
// high half of the last limb left in c. Shared by the row forms below as
// text, so that each keeps its own operand list (an operand one form does
// not use would still take a register in the other's rows: measured 1-2%
// slower in the fixed-window power).
#define LUMVARIN_MULX_ROW_BODY                        \
  "xorl %k[lo0], %k[lo0]\n\t" /* clears CF and OF */ \
  ".set ring_row_i, 0\n\t" LUMVARIN_MULX_ROW_LIMBS

// t[0 .. LEN) += x[0 .. LEN) * y + cin, for any LEN >= 1; returns the carry
// limb out of t[LEN - 1].
template <size_t LEN>
inline Limb AddMulRowCarry(Limb* t, const Limb* x, Limb y, Limb cin) noexcept {
  static_assert(LEN >= 1);
  Limb lo0, hi0, lo1, c = cin;
  asm(LUMVARIN_MULX_ROW_BODY
      "movl $0, %k[lo0]\n\t"
      "adcxq %[lo0], %[c]\n\t"
      "adoxq %[lo0], %[c]\n\t"
      : [lo0] "=&r"(lo0), [hi0] "=&r"(hi0), [lo1] "=&r"(lo1), [c] "+&r"(c)
      : [x] "r"(x), [t] "r"(t), "d"(y), [half] "n"(LEN / 2), [odd] "n"(LEN % 2)
      : "cc", "memory");
  return c;
}

// t[0 .. LEN) = x[0 .. LEN) * y; returns the high limb.
template <size_t LEN>
inline Limb MulRow(Limb* t, const Limb* x, Limb y) noexcept {
  static_assert(LEN >= 1);
  Limb lo, hi, c;
  asm("xorl %k[lo], %k[lo]\n\t"  // clears CF
      "mulxq (%[x]), %[lo], %[c]\n\t"
      "movq %[lo], (%[t])\n\t"
      ".set ring_row_i, 1\n\t"
      ".rept %c[len]-1\n\t"
      "mulxq 8*ring_row_i(%[x]), %[lo], %[hi]\n\t"
      "adcxq %[c], %[lo]\n\t"
      "movq %[lo], 8*ring_row_i(%[t])\n\t"
      "movq %[hi], %[c]\n\t"
      ".set ring_row_i, ring_row_i+1\n\t"
      ".endr\n\t"
      "movl $0, %k[lo]\n\t"
      "adcxq %[lo], %[c]\n\t"
      : [lo] "=&r"(lo), [hi] "=&r"(hi), [c] "=&r"(c)
      : [x] "r"(x), [t] "r"(t), "d"(y), [len] "n"(LEN)
      : "cc", "memory");
  return c;
}

// t[0 .. LEN) = 0 by 16-byte stores (LEN even). A zeroing loop becomes
// rep stos, whose start-up costs more than the few hundred bytes it clears:
// with these stores and the product's first row writing its limbs (nothing
// cleared), a 2048-bit fixed-window power ran 2-3% faster (alternating
// in-process pairs), 4096 bits within 1%.
template <size_t LEN>
inline void ZeroLimbs(Limb* t) noexcept {
  static_assert(LEN % 2 == 0);
  asm("pxor %%xmm0, %%xmm0\n\t"
      ".set ring_zero_i, 0\n\t"
      ".rept %c[len] / 2\n\t"
      "movdqu %%xmm0, 16*ring_zero_i(%[t])\n\t"
      ".set ring_zero_i, ring_zero_i+1\n\t"
      ".endr\n\t"
      :
      : [t] "r"(t), [len] "n"(LEN)
      : "xmm0", "memory");
}

// The last limb of a row, at limb `last`, whose old value is the register
// top; the carry limb out of it is left in hi0.
#define LUMVARIN_MULX_ROW_TOP                   \
  "mulxq 8*%c[last](%[x]), %[lo0], %[hi0]\n\t" \
  "adcxq %[top], %[lo0]\n\t"                   \
  "adoxq %[c], %[lo0]\n\t"                     \
  "movq %[lo0], 8*%c[last](%[t])\n\t"          \
  "movl $0, %k[c]\n\t"                         \
  "adcxq %[c], %[hi0]\n\t"                     \
  "adoxq %[c], %[hi0]\n\t"

// t[0 .. LEN) += x[0 .. LEN) * y where the old value of t[LEN - 1] is top,
// a register, not the limb in memory (which is overwritten); returns the
// carry limb out of t[LEN - 1]. A row whose last limb is the carry of the
// row before takes that carry from the register: the next row's last limb
// then waits for no store and reload.
template <size_t LEN>
inline Limb AddMulRowTop(Limb* t, const Limb* x, Limb y, Limb top) noexcept {
  static_assert(LEN >= 1);
  Limb lo0, hi0, lo1, c = 0;
  asm(LUMVARIN_MULX_ROW_BODY LUMVARIN_MULX_ROW_TOP
      : [lo0] "=&r"(lo0), [hi0] "=&r"(hi0), [lo1] "=&r"(lo1), [c] "+&r"(c)
      : [x] "r"(x), [t] "r"(t), "d"(y), [top] "r"(top), [half] "n"((LEN - 1) / 2), [odd] "n"((LEN - 1) % 2),
        [last] "n"(LEN - 1)
      : "cc", "memory");
  return hi0;
}

// One reduction row: t[0 .. L) += n m, with m = t0 * n0inv so that the
// sum's limb 0 is zero (it is not stored). t0 is the value of t[0] and top
// the value of t[L - 1], both in registers; the memory of t[L - 1] is
// overwritten. Returns the carry limb out of t[L - 1]; *t1 receives the new
// t[1], the next row's t0. So the next row's multiplier comes from a
// register a few cycles into this row, and its last limb (this row's carry
// added to the limb above) from a register too, not from a store and reload.
template <size_t L>
inline Limb RedcRow(Limb* t, const Limb* n, Limb m, Limb t0, Limb top, Limb* t1) noexcept {
  static_assert(L >= 3);
  Limb lo0, hi0, lo1, c, next;
  asm("xorl %k[lo0], %k[lo0]\n\t"  // clears CF and OF
      "mulxq (%[x]), %[lo0], %[hi0]\n\t"
      "adcxq %[t0], %[lo0]\n\t"  // zero by the choice of m: only CF counts
      "mulxq 8(%[x]), %[lo1], %[c]\n\t"
      "adcxq 8(%[t]), %[lo1]\n\t"
      "adoxq %[hi0], %[lo1]\n\t"
      "movq %[lo1], 8(%[t])\n\t"
      "movq %[lo1], %[next]\n\t"
      ".set ring_row_i, 1\n\t" LUMVARIN_MULX_ROW_LIMBS LUMVARIN_MULX_ROW_TOP
      : [lo0] "=&r"(lo0), [hi0] "=&r"(hi0), [lo1] "=&r"(lo1), [c] "=&r"(c), [next] "=&r"(next)
      : [x] "r"(n), [t] "r"(t), "d"(m), [t0] "r"(t0), [top] "r"(top), [half] "n"((L - 3) / 2),
        [odd] "n"((L - 3) % 2), [last] "n"(L - 1)
      : "cc", "memory");
  *t1 = next;
  return hi0;
}

#undef LUMVARIN_MULX_ROW_TOP
#undef LUMVARIN_MULX_ROW_LIMBS
#undef LUMVARIN_MULX_ROW_BODY

// Cross products a_i a_j (i < j) of a[0 .. K) into t[0 .. 2K), one row per
// limb: row i = a_i times a[i+1 .. K), at limb 2i + 1. Row i's carry lands
// at limb i + K, the last limb of row i + 1, so it is handed on in a
// register and only the last carry is stored. kAdd: t[1 .. K) already holds
// a sum, row 0 adds to it, with top as its last limb; otherwise t is
// written, not read. Every row is unrolled (about 2K^2 instructions), so
// this form serves only short operands.
template <size_t K, bool kAdd>
inline void CrossRowsOnce(Limb* t, const Limb* a, Limb top) noexcept {
  static_assert(K >= 2);
  Limb c;
  if constexpr (kAdd) {
    c = AddMulRowTop<K - 1>(t + 1, a + 1, a[0], top);
  } else {
    t[0] = 0;
    c = MulRow<K - 1>(t + 1, a + 1, a[0]);
  }
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((c = AddMulRowTop<K - 2 - I>(t + 2 * (I + 1) + 1, a + I + 2, a[I + 1], c)), ...);
  }(std::make_index_sequence<K - 2>{});
  t[2 * K - 2] = c;
  t[2 * K - 1] = 0;
}

// Row i = B + R of the triangle inside the block of G limbs at B: a_i times
// a_{i+1} ... a_{B+G-1}, added at limb 2i + 1; returns the carry (the limb
// at i + B + G). The block's last row is empty.
template <size_t G, size_t B, size_t R>
inline Limb TriangleRow(Limb* t, const Limb* a) noexcept {
  if constexpr (R + 1 < G) {
    return AddMulRowCarry<G - 1 - R>(t + 2 * (B + R) + 1, a + B + R + 1, a[B + R], 0);
  } else {
    return 0;
  }
}

// Rows of the square's cross products a_i a_j (i < j) for the block of G
// limbs starting at limb B: the triangle inside the block, then the
// rectangle against every limb above it. Row i ends at limb i + L, which no
// earlier row has reached, so its carry is stored, not added. The triangle
// rows of a block are formed first (their carries held) so that one
// rectangle row serves all G rows; in the last block, whose triangle reaches
// the limbs where the rows end, each row stores its carry at once.
template <size_t L, size_t G, size_t B>
inline void CrossRowsFrom(Limb* t, const Limb* a) noexcept {
  if constexpr (B < L) {
    constexpr size_t kAbove = L - B - G;  // limbs above the block
    if constexpr (kAbove == 0) {
      [&]<size_t... R>(std::index_sequence<R...>) { ((t[B + R + L] = TriangleRow<G, B, R>(t, a)), ...); }
      (std::make_index_sequence<G>{});
    } else {
      Limb carry[G];
      [&]<size_t... R>(std::index_sequence<R...>) { ((carry[R] = TriangleRow<G, B, R>(t, a)), ...); }
      (std::make_index_sequence<G>{});
      for (size_t r = 0; r < G; ++r) {
        const size_t i = B + r;
        t[i + L] = AddMulRowCarry<kAbove>(t + i + B + G, a + B + G, a[i], carry[r]);
      }
      CrossRowsFrom<L, G, B + G>(t, a);
    }
  }
}

// Rows per block of the cross products: 16 where L allows (fewer short
// triangle rows; measured 3-5% faster than 8 at 2048 and 4096 bits), else
// 8 or 4.
template <size_t L>
inline constexpr size_t kCrossBlock = L % 16 == 0 ? 16 : (L % 8 == 0 ? 8 : 4);

// t[0 .. 2L) = a^2 for a of L limbs (L a multiple of 4): the cross products
// once, doubled, plus the squares of the limbs. Up to 24 limbs the cross
// products take one row per limb (fewer rows than the blocks' triangles
// and rectangles, nothing cleared): inside the fixed-window power 3-5%
// faster at 1024 bits, 5% at 1536. From 32 limbs the unrolled rows grow
// past what the processor's decoded-instruction cache holds beside the
// product and the table read: alone 5% faster at 2048 bits, inside the
// power 3-4% slower, so the blocks stay there.
template <size_t L>
inline void SqrRows(Limb* t, const Limb* a) noexcept {
  static_assert(L % 4 == 0);
  if constexpr (L <= 24) {
    CrossRowsOnce<L, false>(t, a, 0);
  } else {
    ZeroLimbs<2 * L>(t);
    CrossRowsFrom<L, kCrossBlock<L>, 0>(t, a);
  }
  Limb lo, hi, x0, x1;
  // volatile: the result is in memory only.
  asm volatile(
      "xorl %k[lo], %k[lo]\n\t"
      ".set ring_row_i, 0\n\t"
      ".rept %c[len]\n\t"
      "movq 8*ring_row_i(%[a]), %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[hi]\n\t"
      "movq 16*ring_row_i(%[t]), %[x0]\n\t"
      "movq 16*ring_row_i+8(%[t]), %[x1]\n\t"
      "adcxq %[x0], %[x0]\n\t"
      "adcxq %[x1], %[x1]\n\t"
      "adoxq %[lo], %[x0]\n\t"
      "adoxq %[hi], %[x1]\n\t"
      "movq %[x0], 16*ring_row_i(%[t])\n\t"
      "movq %[x1], 16*ring_row_i+8(%[t])\n\t"
      ".set ring_row_i, ring_row_i+1\n\t"
      ".endr\n\t"
      : [lo] "=&r"(lo), [hi] "=&r"(hi), [x0] "=&r"(x0), [x1] "=&r"(x1)
      : [a] "r"(a), [t] "r"(t), [len] "n"(L)
      : "rdx", "cc", "memory");
}

// out = t / 2^(64 L) mod n for t of 2L limbs below n 2^(64 L); t is
// overwritten.
template <size_t L>
inline void MontRedcRows(Limb* out, Limb* t, const Limb* n, Limb n0inv) noexcept {
  // Row i ends at t[i + L - 1]; its carry and the bit above the rows go
  // into t[i + L], which is the next row's last limb, so that sum stays in
  // a register (above) and only the last row's is stored.
  Limb ti = t[0];
  Limb above = t[L - 1];
  unsigned char bit = 0;
  for (size_t i = 0; i < L; ++i) {
    Limb next;
    const Limb c = RedcRow<L>(t + i, n, ti * n0inv, ti, above, &next);
    ti = next;
    unsigned long long s;
    unsigned char cf = _addcarry_u64(0, t[i + L], c, &s);
    cf += _addcarry_u64(0, s, bit, &s);
    above = s;
    bit = cf;
  }
  t[2 * L - 1] = above;
  MaskedSubtract<L>(out, t + L, bit, n);
}

// out = a b / 2^(64 L) mod n for a, b < n of exactly L limbs. out may be a
// or b. The whole product first (its rows do not wait for one another),
// then the reduction: measured a few percent faster than interleaving one
// product row and one reduction row per limb of b, same limbs (the
// reduction's multipliers depend only on the product mod 2^(64 L)).
template <size_t L>
inline void MontMulRows(Limb* out, const Limb* a, const Limb* b, const Limb* n, Limb n0inv) noexcept {
  Limb t[2 * L];
  // Row i ends at limb i + L - 1, whose old value is the carry of the row
  // before: it is handed on in a register, and only the last carry is
  // stored. The first row writes its limbs, so nothing is cleared first.
  Limb c = MulRow<L>(t, a, b[0]);
  for (size_t i = 1; i < L; ++i) c = AddMulRowTop<L>(t + i, a, b[i], c);
  t[2 * L - 1] = c;
  MontRedcRows<L>(out, t, n, n0inv);
}

// out = a^2 / 2^(64 L) mod n for a < n of exactly L limbs (L a multiple of
// 4). out may be a. Kept out of line: the rows unroll to several kilobytes.
template <size_t L>
__attribute__((noinline)) void MontSqrRows(Limb* out, const Limb* a, const Limb* n, Limb n0inv) noexcept {
  Limb t[2 * L];
  SqrRows<L>(t, a);
  MontRedcRows<L>(out, t, n, n0inv);
}

}  // namespace ring_detail
}  // namespace lumvarin
