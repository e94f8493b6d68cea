// Sums and differences modulo the P-521 prime p = 2^521 - 1 on nine 64-bit
// limbs, in inline assembly with p as immediates (eight all-ones limbs and
// 0x1FF).
//
// The sum s = a + b (below 2^522) is stored, s - p is formed in registers
// and the stored s is loaded back over it by CMOV when the subtraction
// borrows; the difference d = a - b is stored, d + p formed in registers,
// and the stored d loaded back when that sum does not carry out of the nine
// limbs (it carries exactly when a - b borrowed). Nothing branches on a
// value.
//
// Elements are the eighteen-word TBigNum<521> blocks of the prime field
// (words 0 ... 16, guard word 17 zero); a and b must be below p. Words
// 0 ... 17 of a and b are read and of c written; c may be a or b.
#pragma once

#include <cstdint>

namespace lumvarin {
namespace p521 {

using Limb = unsigned long long;

inline void AddMod(const uint32_t* a, const uint32_t* b, uint32_t* c) noexcept {
  Limb d0, d1, d2, d3, d4, d5, d6, d7, d8;
  asm volatile(
      "movq 0(%[a]), %[d0]\n\t"
      "movq 8(%[a]), %[d1]\n\t"
      "movq 16(%[a]), %[d2]\n\t"
      "movq 24(%[a]), %[d3]\n\t"
      "movq 32(%[a]), %[d4]\n\t"
      "movq 40(%[a]), %[d5]\n\t"
      "movq 48(%[a]), %[d6]\n\t"
      "movq 56(%[a]), %[d7]\n\t"
      "movq 64(%[a]), %[d8]\n\t"
      "addq 0(%[b]), %[d0]\n\t"
      "adcq 8(%[b]), %[d1]\n\t"
      "adcq 16(%[b]), %[d2]\n\t"
      "adcq 24(%[b]), %[d3]\n\t"
      "adcq 32(%[b]), %[d4]\n\t"
      "adcq 40(%[b]), %[d5]\n\t"
      "adcq 48(%[b]), %[d6]\n\t"
      "adcq 56(%[b]), %[d7]\n\t"
      "adcq 64(%[b]), %[d8]\n\t"
      "movq %[d0], 0(%[c])\n\t"
      "movq %[d1], 8(%[c])\n\t"
      "movq %[d2], 16(%[c])\n\t"
      "movq %[d3], 24(%[c])\n\t"
      "movq %[d4], 32(%[c])\n\t"
      "movq %[d5], 40(%[c])\n\t"
      "movq %[d6], 48(%[c])\n\t"
      "movq %[d7], 56(%[c])\n\t"
      "movq %[d8], 64(%[c])\n\t"
      "subq $-1, %[d0]\n\t"
      "sbbq $-1, %[d1]\n\t"
      "sbbq $-1, %[d2]\n\t"
      "sbbq $-1, %[d3]\n\t"
      "sbbq $-1, %[d4]\n\t"
      "sbbq $-1, %[d5]\n\t"
      "sbbq $-1, %[d6]\n\t"
      "sbbq $-1, %[d7]\n\t"
      "sbbq $0x1FF, %[d8]\n\t"
      "cmovcq 0(%[c]), %[d0]\n\t"
      "cmovcq 8(%[c]), %[d1]\n\t"
      "cmovcq 16(%[c]), %[d2]\n\t"
      "cmovcq 24(%[c]), %[d3]\n\t"
      "cmovcq 32(%[c]), %[d4]\n\t"
      "cmovcq 40(%[c]), %[d5]\n\t"
      "cmovcq 48(%[c]), %[d6]\n\t"
      "cmovcq 56(%[c]), %[d7]\n\t"
      "cmovcq 64(%[c]), %[d8]\n\t"
      "movq %[d0], 0(%[c])\n\t"
      "movq %[d1], 8(%[c])\n\t"
      "movq %[d2], 16(%[c])\n\t"
      "movq %[d3], 24(%[c])\n\t"
      "movq %[d4], 32(%[c])\n\t"
      "movq %[d5], 40(%[c])\n\t"
      "movq %[d6], 48(%[c])\n\t"
      "movq %[d7], 56(%[c])\n\t"
      "movq %[d8], 64(%[c])"
      : [d0] "=&r"(d0), [d1] "=&r"(d1), [d2] "=&r"(d2), [d3] "=&r"(d3), [d4] "=&r"(d4), [d5] "=&r"(d5),
        [d6] "=&r"(d6), [d7] "=&r"(d7), [d8] "=&r"(d8)
      : [a] "r"(a), [b] "r"(b), [c] "r"(c)
      : "cc", "memory");
}

inline void SubMod(const uint32_t* a, const uint32_t* b, uint32_t* c) noexcept {
  Limb d0, d1, d2, d3, d4, d5, d6, d7, d8;
  asm volatile(
      "movq 0(%[a]), %[d0]\n\t"
      "movq 8(%[a]), %[d1]\n\t"
      "movq 16(%[a]), %[d2]\n\t"
      "movq 24(%[a]), %[d3]\n\t"
      "movq 32(%[a]), %[d4]\n\t"
      "movq 40(%[a]), %[d5]\n\t"
      "movq 48(%[a]), %[d6]\n\t"
      "movq 56(%[a]), %[d7]\n\t"
      "movq 64(%[a]), %[d8]\n\t"
      "subq 0(%[b]), %[d0]\n\t"
      "sbbq 8(%[b]), %[d1]\n\t"
      "sbbq 16(%[b]), %[d2]\n\t"
      "sbbq 24(%[b]), %[d3]\n\t"
      "sbbq 32(%[b]), %[d4]\n\t"
      "sbbq 40(%[b]), %[d5]\n\t"
      "sbbq 48(%[b]), %[d6]\n\t"
      "sbbq 56(%[b]), %[d7]\n\t"
      "sbbq 64(%[b]), %[d8]\n\t"
      "movq %[d0], 0(%[c])\n\t"
      "movq %[d1], 8(%[c])\n\t"
      "movq %[d2], 16(%[c])\n\t"
      "movq %[d3], 24(%[c])\n\t"
      "movq %[d4], 32(%[c])\n\t"
      "movq %[d5], 40(%[c])\n\t"
      "movq %[d6], 48(%[c])\n\t"
      "movq %[d7], 56(%[c])\n\t"
      "movq %[d8], 64(%[c])\n\t"
      "addq $-1, %[d0]\n\t"
      "adcq $-1, %[d1]\n\t"
      "adcq $-1, %[d2]\n\t"
      "adcq $-1, %[d3]\n\t"
      "adcq $-1, %[d4]\n\t"
      "adcq $-1, %[d5]\n\t"
      "adcq $-1, %[d6]\n\t"
      "adcq $-1, %[d7]\n\t"
      "adcq $0x1FF, %[d8]\n\t"
      "cmovncq 0(%[c]), %[d0]\n\t"
      "cmovncq 8(%[c]), %[d1]\n\t"
      "cmovncq 16(%[c]), %[d2]\n\t"
      "cmovncq 24(%[c]), %[d3]\n\t"
      "cmovncq 32(%[c]), %[d4]\n\t"
      "cmovncq 40(%[c]), %[d5]\n\t"
      "cmovncq 48(%[c]), %[d6]\n\t"
      "cmovncq 56(%[c]), %[d7]\n\t"
      "cmovncq 64(%[c]), %[d8]\n\t"
      "movq %[d0], 0(%[c])\n\t"
      "movq %[d1], 8(%[c])\n\t"
      "movq %[d2], 16(%[c])\n\t"
      "movq %[d3], 24(%[c])\n\t"
      "movq %[d4], 32(%[c])\n\t"
      "movq %[d5], 40(%[c])\n\t"
      "movq %[d6], 48(%[c])\n\t"
      "movq %[d7], 56(%[c])\n\t"
      "movq %[d8], 64(%[c])"
      : [d0] "=&r"(d0), [d1] "=&r"(d1), [d2] "=&r"(d2), [d3] "=&r"(d3), [d4] "=&r"(d4), [d5] "=&r"(d5),
        [d6] "=&r"(d6), [d7] "=&r"(d7), [d8] "=&r"(d8)
      : [a] "r"(a), [b] "r"(b), [c] "r"(c)
      : "cc", "memory");
}

}  // namespace p521
}  // namespace lumvarin
