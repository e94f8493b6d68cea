// Products modulo the P-256 prime p = 2^256 - 2^224 + 2^192 + 2^96 - 1 on
// four 64-bit limbs, multiplication and reduction in one call with the
// double-width value kept in registers.
//
// The product (or square) of two elements goes into eight limbs, by MULX
// with two independent carry chains (ADCX for the high halves, ADOX for the
// low halves) where the processor has BMI2 and ADX, otherwise by the
// column kernel of crypto/mp/product.h. The reduction is the word-sum of
// FIPS 186-3 D.2.3, r = s1 + 2 s2 + 2 s3 + s4 + s5 - s6 - s7 - s8 - s9,
// with every vector assembled from halves of the eight limbs and summed in
// five-limb carry chains; the signed top limb t (-4 <= t <= 6) is folded
// back twice with 2^256 = 2^224 - 2^192 - 2^96 + 1 (mod p) and one masked
// subtraction of p ends it (inline assembly, base x86-64 instructions).
// Nothing here branches on a value.
//
// Elements are the nine-word TBigNum<256> blocks of the prime field (words
// 0 ... 7, guard word 8 zero); the kernels read words 0 ... 7 of their
// operands and write words 0 ... 8 of the result, which may be an operand.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "crypto/core/cpu_features.h"
#include "crypto/field/limb_sums.h"
#include "crypto/mp/product.h"

namespace lumvarin {
namespace p256 {

using Limb = unsigned long long;

// BMI2 (MULX) and ADX (ADCX, ADOX), asked once when a field is built.
[[nodiscard]] inline bool HasMulxAdx() noexcept {
  CpuidResult r{};
  Cpuid(0, &r);
  if (r.eax < 7) return false;
  CpuidEx(7, 0, &r);
  return ((r.ebx >> 8) & 1u) != 0 && ((r.ebx >> 19) & 1u) != 0;
}

#if defined(__clang__)
#define LUMVARIN_P256_SCALAR
#else
#define LUMVARIN_P256_SCALAR __attribute__((optimize("no-tree-vectorize")))
#endif

// The eight limbs of a double-width value.
struct Wide {
  Limb t[8];
};

inline void MulColumns(const uint32_t* a, const uint32_t* b, Wide& w) noexcept;

// Row i >= 1 of the product below: rdx = a_i, and a_i b_j for j = 0 ... 3
// added to the row's limbs r_j = t_(i+j) (low halves, ADOX) and r_(j+1)
// (high halves, ADCX); r4 = t_(i+4) starts at zero and takes the last OF
// carry. No line break after the last instruction (see limb_sums.h).
#define LUMVARIN_P256_MULX_TERM(j, lo_to, hi_to) \
  "mulxq 8*" #j "(%[b]), %[lo], %[hi]\n\t"       \
  "adoxq %[lo], %[" lo_to "]\n\t"               \
  "adcxq %[hi], %[" hi_to "]\n\t"
#define LUMVARIN_P256_MULX_ROW(i, r0, r1, r2, r3, r4) \
  "movq 8*" #i "(%[a]), %%rdx\n\t"                   \
  "xorl %k[" r4 "], %k[" r4 "]\n\t"                  \
  LUMVARIN_P256_MULX_TERM(0, r0, r1)                  \
  LUMVARIN_P256_MULX_TERM(1, r1, r2)                  \
  LUMVARIN_P256_MULX_TERM(2, r2, r3)                  \
  LUMVARIN_P256_MULX_TERM(3, r3, r4)                  \
  "movl $0, %k[lo]\n\t"                              \
  "adoxq %[lo], %[" r4 "]"

// t = a b (4 x 4 limbs) by rows of MULX, each row's low halves on the OF
// chain and high halves on the CF chain.
inline void MulMulx(const uint32_t* a, const uint32_t* b, Wide& w) noexcept {
#if !defined(__OPTIMIZE__)
  // Unoptimized builds keep a frame pointer and give each memory operand a
  // register of its own, which leaves fewer registers than the rows below
  // need: they take the column kernel.
  MulColumns(a, b, w);
#else
  Limb t0, t1, t2, t3, t4, t5, t6, t7, lo, hi;
  asm("movq 0(%[a]), %%rdx\n\t"
      "mulxq 0(%[b]), %[t0], %[t1]\n\t"
      "mulxq 8(%[b]), %[lo], %[t2]\n\t"
      "addq %[lo], %[t1]\n\t"
      "mulxq 16(%[b]), %[lo], %[t3]\n\t"
      "adcq %[lo], %[t2]\n\t"
      "mulxq 24(%[b]), %[lo], %[t4]\n\t"
      "adcq %[lo], %[t3]\n\t"
      "adcq $0, %[t4]\n\t"

      LUMVARIN_P256_MULX_ROW(1, "t1", "t2", "t3", "t4", "t5") "\n\t"
      LUMVARIN_P256_MULX_ROW(2, "t2", "t3", "t4", "t5", "t6") "\n\t"
      LUMVARIN_P256_MULX_ROW(3, "t3", "t4", "t5", "t6", "t7")
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
        [t6] "=&r"(t6), [t7] "=&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi)
      : [a] "r"(a), [b] "r"(b)
      : "rdx", "cc", "memory");
  w = Wide{{t0, t1, t2, t3, t4, t5, t6, t7}};
#endif
}

// t = a^2: the six cross products once, doubled, plus the four squares.
inline void SqrMulx(const uint32_t* a, Wide& w) noexcept {
  Limb t0, t1, t2, t3, t4, t5, t6, t7, lo, hi, lo2;
  asm("movq 0(%[a]), %%rdx\n\t"
      "mulxq 8(%[a]), %[t1], %[t2]\n\t"
      "mulxq 16(%[a]), %[lo], %[t3]\n\t"
      "addq %[lo], %[t2]\n\t"
      "mulxq 24(%[a]), %[lo], %[t4]\n\t"
      "adcq %[lo], %[t3]\n\t"
      "adcq $0, %[t4]\n\t"

      "movq 8(%[a]), %%rdx\n\t"
      "mulxq 16(%[a]), %[lo], %[hi]\n\t"
      "mulxq 24(%[a]), %[lo2], %[t5]\n\t"
      "addq %[lo2], %[hi]\n\t"
      "adcq $0, %[t5]\n\t"
      "addq %[lo], %[t3]\n\t"
      "adcq %[hi], %[t4]\n\t"
      "adcq $0, %[t5]\n\t"

      "movq 16(%[a]), %%rdx\n\t"
      "mulxq 24(%[a]), %[lo], %[t6]\n\t"
      "addq %[lo], %[t5]\n\t"
      "adcq $0, %[t6]\n\t"

      "xorl %k[t7], %k[t7]\n\t"
      "addq %[t1], %[t1]\n\t"
      "adcq %[t2], %[t2]\n\t"
      "adcq %[t3], %[t3]\n\t"
      "adcq %[t4], %[t4]\n\t"
      "adcq %[t5], %[t5]\n\t"
      "adcq %[t6], %[t6]\n\t"
      "adcq $0, %[t7]\n\t"

      "movq 0(%[a]), %%rdx\n\t"
      "mulxq %%rdx, %[t0], %[hi]\n\t"
      "addq %[hi], %[t1]\n\t"
      "movq 8(%[a]), %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[hi]\n\t"
      "adcq %[lo], %[t2]\n\t"
      "adcq %[hi], %[t3]\n\t"
      "movq 16(%[a]), %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[hi]\n\t"
      "adcq %[lo], %[t4]\n\t"
      "adcq %[hi], %[t5]\n\t"
      "movq 24(%[a]), %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[hi]\n\t"
      "adcq %[lo], %[t6]\n\t"
      "adcq %[hi], %[t7]"
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
        [t6] "=&r"(t6), [t7] "=&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi), [lo2] "=&r"(lo2)
      : [a] "r"(a)
      : "rdx", "cc", "memory");
  w = Wide{{t0, t1, t2, t3, t4, t5, t6, t7}};
}

// The same products without MULX/ADX: the straight-line column kernel.
inline void MulColumns(const uint32_t* a, const uint32_t* b, Wide& w) noexcept {
  mp_detail::Limb al[4], bl[4];
  std::memcpy(al, a, sizeof al);
  std::memcpy(bl, b, sizeof bl);
  uint32_t out[16];
  mp_detail::FixedProduct<4, false>(out, al, bl);
  std::memcpy(w.t, out, sizeof w.t);
}
inline void SqrColumns(const uint32_t* a, Wide& w) noexcept {
  mp_detail::Limb al[4];
  std::memcpy(al, a, sizeof al);
  uint32_t out[16];
  mp_detail::FixedProduct<4, true>(out, al, al);
  std::memcpy(w.t, out, sizeof w.t);
}

// w := w mod p in limbs 0 ... 3 of w, for any 512-bit w. Limbs 0 ... 3
// accumulate the nine vectors (assembled from 32-bit halves of limbs 4 ... 7
// with shifts and SHRD), the top limb counts their carries and borrows as a
// two's-complement integer; two folds of top (2^224 - 2^192 - 2^96 + 1),
// sign-extended, and a subtraction of p kept by CMOV when it does not borrow.
// Base x86-64 instructions only.
[[gnu::always_inline]] inline void Reduce(Wide& w) noexcept {
  Limb x, y, z, v, top;
  asm("xorl %k[top], %k[top]\n\t"
      // s2 = (0, c11 2^32, c13:c12, c15:c14), twice
      "movq %[t5], %[x]\n\t"
      "shrq $32, %[x]\n\t"
      "shlq $32, %[x]\n\t"
      "addq %[x], %[t1]\n\t"
      "adcq %[t6], %[t2]\n\t"
      "adcq %[t7], %[t3]\n\t"
      "adcq $0, %[top]\n\t"
      "addq %[x], %[t1]\n\t"
      "adcq %[t6], %[t2]\n\t"
      "adcq %[t7], %[t3]\n\t"
      "adcq $0, %[top]\n\t"
      // s3 = (0, c12 2^32, c14:c13, c15), twice
      "movq %[t6], %[x]\n\t"
      "shlq $32, %[x]\n\t"
      "movq %[t6], %[y]\n\t"
      "shrdq $32, %[t7], %[y]\n\t"
      "movq %[t7], %[z]\n\t"
      "shrq $32, %[z]\n\t"
      "addq %[x], %[t1]\n\t"
      "adcq %[y], %[t2]\n\t"
      "adcq %[z], %[t3]\n\t"
      "adcq $0, %[top]\n\t"
      "addq %[x], %[t1]\n\t"
      "adcq %[y], %[t2]\n\t"
      "adcq %[z], %[t3]\n\t"
      "adcq $0, %[top]\n\t"
      // s8 = (c14:c13, c8:c15, c10:c9, c12 2^32), subtracted
      "movq %[t4], %[x]\n\t"
      "shrdq $32, %[t5], %[x]\n\t"
      "movq %[t7], %[z]\n\t"
      "shrdq $32, %[t4], %[z]\n\t"
      "movq %[t6], %[v]\n\t"
      "shlq $32, %[v]\n\t"
      "subq %[y], %[t0]\n\t"
      "sbbq %[z], %[t1]\n\t"
      "sbbq %[x], %[t2]\n\t"
      "sbbq %[v], %[t3]\n\t"
      "sbbq $0, %[top]\n\t"
      // s5 = (c10:c9, c13:c11, c15:c14, c8:c13)
      "movq %[t6], %[y]\n\t"
      "shrq $32, %[y]\n\t"
      "movq %[t5], %[z]\n\t"
      "shrdq $32, %[y], %[z]\n\t"
      "movq %[t6], %[v]\n\t"
      "shrdq $32, %[t4], %[v]\n\t"
      "addq %[x], %[t0]\n\t"
      "adcq %[z], %[t1]\n\t"
      "adcq %[t7], %[t2]\n\t"
      "adcq %[v], %[t3]\n\t"
      "adcq $0, %[top]\n\t"
      // s4 = (c9:c8, c10, 0, c15:c14)
      "movl %k[t5], %k[x]\n\t"
      "addq %[t4], %[t0]\n\t"
      "adcq %[x], %[t1]\n\t"
      "adcq $0, %[t2]\n\t"
      "adcq %[t7], %[t3]\n\t"
      "adcq $0, %[top]\n\t"
      // s6 = (c12:c11, c13, 0, c10:c8), subtracted
      "movq %[t5], %[x]\n\t"
      "shrdq $32, %[t6], %[x]\n\t"
      "movq %[t6], %[y]\n\t"
      "shrq $32, %[y]\n\t"
      "movq %[t5], %[z]\n\t"
      "shlq $32, %[z]\n\t"
      "movl %k[t4], %k[v]\n\t"
      "orq %[v], %[z]\n\t"
      "subq %[x], %[t0]\n\t"
      "sbbq %[y], %[t1]\n\t"
      "sbbq $0, %[t2]\n\t"
      "sbbq %[z], %[t3]\n\t"
      "sbbq $0, %[top]\n\t"
      // s7 = (c13:c12, c15:c14, 0, c11:c9), subtracted
      "movq %[t5], %[y]\n\t"
      "shrq $32, %[y]\n\t"
      "movq %[t4], %[x]\n\t"
      "shrdq $32, %[y], %[x]\n\t"
      "subq %[t6], %[t0]\n\t"
      "sbbq %[t7], %[t1]\n\t"
      "sbbq $0, %[t2]\n\t"
      "sbbq %[x], %[t3]\n\t"
      "sbbq $0, %[top]\n\t"
      // s9 = (c15:c14, c9 2^32, c11:c10, c13 2^32), subtracted
      "movq %[t4], %[x]\n\t"
      "shrq $32, %[x]\n\t"
      "shlq $32, %[x]\n\t"
      "movq %[t6], %[y]\n\t"
      "shrq $32, %[y]\n\t"
      "shlq $32, %[y]\n\t"
      "subq %[t7], %[t0]\n\t"
      "sbbq %[x], %[t1]\n\t"
      "sbbq %[t5], %[t2]\n\t"
      "sbbq %[y], %[t3]\n\t"
      "sbbq $0, %[top]\n\t"
      // -4 <= top <= 6. Fold: add q = top at limb 0, -q 2^32 at limb 1 and
      // q (2^32 - 1) at limb 3, each sign-extended by y = q >> 63, into a new
      // top z. The first fold leaves -1 <= z <= 1, the second z = 0 and a
      // value below 2^256 < 2p.
      "movq %[top], %[y]\n\t"
      "sarq $63, %[y]\n\t"
      "xorl %k[z], %k[z]\n\t"
      "addq %[top], %[t0]\n\t"
      "adcq %[y], %[t1]\n\t"
      "adcq %[y], %[t2]\n\t"
      "adcq %[y], %[t3]\n\t"
      "adcq %[y], %[z]\n\t"
      "movq %[top], %[x]\n\t"
      "shlq $32, %[x]\n\t"
      "subq %[x], %[t1]\n\t"
      "sbbq %[y], %[t2]\n\t"
      "sbbq %[y], %[t3]\n\t"
      "sbbq %[y], %[z]\n\t"
      "subq %[top], %[x]\n\t"
      "addq %[x], %[t3]\n\t"
      "adcq %[y], %[z]\n\t"

      "movq %[z], %[y]\n\t"
      "sarq $63, %[y]\n\t"
      "addq %[z], %[t0]\n\t"
      "adcq %[y], %[t1]\n\t"
      "adcq %[y], %[t2]\n\t"
      "adcq %[y], %[t3]\n\t"
      "movq %[z], %[x]\n\t"
      "shlq $32, %[x]\n\t"
      "subq %[x], %[t1]\n\t"
      "sbbq %[y], %[t2]\n\t"
      "sbbq %[y], %[t3]\n\t"
      "subq %[z], %[x]\n\t"
      "addq %[x], %[t3]\n\t"
      // d = value - p; kept when the subtraction does not borrow.
      "movl $0xFFFFFFFF, %k[top]\n\t"
      "movabsq $0xFFFFFFFF00000001, %[z]\n\t"
      "movq %[t0], %[x]\n\t"
      "movq %[t1], %[y]\n\t"
      "movq %[t2], %[v]\n\t"
      "subq $-1, %[x]\n\t"
      "sbbq %[top], %[y]\n\t"
      "sbbq $0, %[v]\n\t"
      "movq %[t3], %[top]\n\t"
      "sbbq %[z], %[top]\n\t"
      "cmovaeq %[x], %[t0]\n\t"
      "cmovaeq %[y], %[t1]\n\t"
      "cmovaeq %[v], %[t2]\n\t"
      "cmovaeq %[top], %[t3]"
      : [t0] "+r"(w.t[0]), [t1] "+r"(w.t[1]), [t2] "+r"(w.t[2]), [t3] "+r"(w.t[3]), [x] "=&r"(x), [y] "=&r"(y),
        [z] "=&r"(z), [v] "=&r"(v), [top] "=&r"(top)
      : [t4] "r"(w.t[4]), [t5] "r"(w.t[5]), [t6] "r"(w.t[6]), [t7] "r"(w.t[7])
      : "cc");
}

// The reduced limbs leave as four 64-bit stores: with the vectoriser on,
// gcc copied them through the stack as two 16-byte loads that span two 8-byte
// stores just made, which the store queue cannot forward (a stall of about a
// third of each product's time). LUMVARIN_P256_SCALAR keeps it off the few
// functions that end in this copy.
[[gnu::always_inline]] LUMVARIN_P256_SCALAR inline void StoreReduced(const Wide& w, uint32_t* r) noexcept {
  Limb l0 = w.t[0], l1 = w.t[1], l2 = w.t[2], l3 = w.t[3];
  // Kept in general registers (also keeps a 32-byte block copy from being
  // expanded into vector moves).
  asm("" : "+r"(l0), "+r"(l1), "+r"(l2), "+r"(l3));
  std::memcpy(r, &l0, 8);
  std::memcpy(r + 2, &l1, 8);
  std::memcpy(r + 4, &l2, 8);
  std::memcpy(r + 6, &l3, 8);
  r[8] = 0;
}

// c = a + b mod m and c = a - b mod m for a, b < m < 2^256 on four limbs
// (any 256-bit odd modulus, not only p: the other 256-bit prime fields take
// these too). The sum is stored, compared with m by a five-limb
// subtraction in registers, and the stored sum loaded back by CMOV when that
// borrows; the difference adds m masked by its borrow. Words 0 ... 7 of a, b and m read, words 0 ... 8 of c
// written (the guard word zero); c may be a or b.
#if !defined(__OPTIMIZE__)
// Unoptimized builds cannot give the assembly below the registers it names
// (a frame pointer, one register per memory operand): the same steps in C.
inline void AddMod(const uint32_t* a, const uint32_t* b, const uint32_t* m, uint32_t* c) noexcept {
  Limb x[4], y[4], n[4], sum[4], diff[4];
  std::memcpy(x, a, sizeof x);
  std::memcpy(y, b, sizeof y);
  std::memcpy(n, m, sizeof n);
  unsigned __int128 t = 0;
  for (int i = 0; i < 4; ++i) {
    t += static_cast<unsigned __int128>(x[i]) + y[i];
    sum[i] = static_cast<Limb>(t);
    t >>= 64;
  }
  const Limb carry = static_cast<Limb>(t);
  Limb borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned __int128 u = static_cast<unsigned __int128>(sum[i]) - n[i] - borrow;
    diff[i] = static_cast<Limb>(u);
    borrow = static_cast<Limb>(u >> 64) & 1;
  }
  const Limb keep_sum = 0 - (borrow & (carry ^ 1));  // the sum was below m
  for (int i = 0; i < 4; ++i) diff[i] = (sum[i] & keep_sum) | (diff[i] & ~keep_sum);
  std::memcpy(c, diff, sizeof diff);
  c[8] = 0;
}
inline void SubMod(const uint32_t* a, const uint32_t* b, const uint32_t* m, uint32_t* c) noexcept {
  Limb x[4], y[4], n[4];
  std::memcpy(x, a, sizeof x);
  std::memcpy(y, b, sizeof y);
  std::memcpy(n, m, sizeof n);
  Limb borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned __int128 u = static_cast<unsigned __int128>(x[i]) - y[i] - borrow;
    x[i] = static_cast<Limb>(u);
    borrow = static_cast<Limb>(u >> 64) & 1;
  }
  const Limb mask = 0 - borrow;
  unsigned __int128 t = 0;
  for (int i = 0; i < 4; ++i) {
    t += static_cast<unsigned __int128>(x[i]) + (n[i] & mask);
    x[i] = static_cast<Limb>(t);
    t >>= 64;
  }
  std::memcpy(c, x, sizeof x);
  c[8] = 0;
}
#else
// The sum is the store-and-CMOV kernel the 384-bit Barrett field takes too.
inline constexpr auto& AddMod = limb_sums::AddMod<4>;
// d = a - b, then m masked by the borrow added back.
inline void SubMod(const uint32_t* a, const uint32_t* b, const uint32_t* m, uint32_t* c) noexcept {
  Limb LUMVARIN_LIMBS_NAMES(4) m0, m1, m2, mask;
  asm volatile(LUMVARIN_LIMBS_LOAD(4, "movq", "movq", "a")
               LUMVARIN_LIMBS_LOAD(4, "subq", "sbbq", "b")
               "sbbq %[mask], %[mask]\n\t"
               "movq 0(%[m]), %[m0]\n\t"
               "movq 8(%[m]), %[m1]\n\t"
               "movq 16(%[m]), %[m2]\n\t"
               "andq %[mask], %[m0]\n\t"
               "andq %[mask], %[m1]\n\t"
               "andq %[mask], %[m2]\n\t"
               "andq 24(%[m]), %[mask]\n\t"
               "addq %[m0], %[d0]\n\t"
               "adcq %[m1], %[d1]\n\t"
               "adcq %[m2], %[d2]\n\t"
               "adcq %[mask], %[d3]\n\t"
               LUMVARIN_LIMBS_STORE(4, "c")
               "movl $0, 32(%[c])"
               : LUMVARIN_LIMBS_OUT(4)[m0] "=&r"(m0), [m1] "=&r"(m1), [m2] "=&r"(m2), [mask] "=&r"(mask)
               : [a] "r"(a), [b] "r"(b), [m] "r"(m), [c] "r"(c)
               : "cc", "memory");
}
#endif

// r = x mod p for the 16 words of a double-width value x (r may be x).
LUMVARIN_P256_SCALAR inline void ReduceWords(const uint32_t* x, uint32_t* r) noexcept {
  Wide w;
  std::memcpy(w.t, x, sizeof w.t);
  Reduce(w);
  StoreReduced(w, r);
}

// c = a b mod p and c = a^2 mod p (c may be an operand).
LUMVARIN_P256_SCALAR inline void MulMod(bool mulx, const uint32_t* a, const uint32_t* b, uint32_t* c) noexcept {
  Wide w;
  if (mulx) {
    MulMulx(a, b, w);
  } else {
    MulColumns(a, b, w);
  }
  Reduce(w);
  StoreReduced(w, c);
}
LUMVARIN_P256_SCALAR inline void SqrMod(bool mulx, const uint32_t* a, uint32_t* c) noexcept {
  Wide w;
  if (mulx) {
    SqrMulx(a, w);
  } else {
    SqrColumns(a, w);
  }
  Reduce(w);
  StoreReduced(w, c);
}

}  // namespace p256
}  // namespace lumvarin
