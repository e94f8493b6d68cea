// The prime fields' sums and differences on 64-bit limbs, written once per
// shape: the carry chains of the portable code (Sub, Add), and the runs of
// their inline assembly (barrett_reducer.h, fp_p256.h, fp_p521.h).
//
// In the assembly a value sits in the registers named d0 ... d(n-1) (n = 4,
// 6 or 9 limbs), limb i of a memory operand at byte 8 i, and each run is one
// instruction per limb, as string literals joined with the statement's
// other lines:
//
//   LUMVARIN_LIMBS_LOAD(n, op0, op, mem)  op0 0(%[mem]), %[d0]  ...  op 8i(%[mem]), %[di]
//   LUMVARIN_LIMBS_STORE(n, mem)          movq %[di], 8i(%[mem])
//   LUMVARIN_LIMBS_APPLY(n, op0, op)      op0, %[d0]  ...  op, %[di]   (op with its
//                                         source operand: "sbbq $0", "adcq %[m]")
//   LUMVARIN_LIMBS_STORE_LAST(n, mem)     the same, ending the statement
//   LUMVARIN_LIMBS_NAMES(n)               d0, ..., d(n-1),  (to declare the limbs)
//   LUMVARIN_LIMBS_OUT(n)                 [di] "=&r"(di), ...: the limbs as outputs
//
// NAMES and OUT end in a comma: the statement's own names and outputs
// follow. Every instruction ends in a line break but the statement's last:
// the compiler sizes an asm statement by its line breaks when it weighs
// inlining its caller, so that a needless one would change the code around.
//
// op0 apart from op starts a carry chain (addq, then adcq). Every operand is
// a register, as the unoptimised build needs (it keeps a frame pointer and
// gives each memory operand a register of its own).
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

// F(i, x, y) for each limb i (x0 for limb 0), L in place of F for the last.
#define LUMVARIN_LIMBS_EACH_4(F, L, x0, x, y) F(0, x0, y) F(1, x, y) F(2, x, y) L(3, x, y)
#define LUMVARIN_LIMBS_EACH_6(F, L, x0, x, y) LUMVARIN_LIMBS_EACH_4(F, F, x0, x, y) F(4, x, y) L(5, x, y)
#define LUMVARIN_LIMBS_EACH_9(F, L, x0, x, y)                            \
  LUMVARIN_LIMBS_EACH_6(F, F, x0, x, y) F(6, x, y) F(7, x, y) L(8, x, y)

#define LUMVARIN_LIMB_LOAD(i, op, mem) op " 8*" #i "(%[" mem "]), %[d" #i "]\n\t"
#define LUMVARIN_LIMB_STORE(i, op, mem) op " %[d" #i "], 8*" #i "(%[" mem "])\n\t"
#define LUMVARIN_LIMB_STORE_LAST(i, op, mem) op " %[d" #i "], 8*" #i "(%[" mem "])"
#define LUMVARIN_LIMB_APPLY(i, op, unused) op ", %[d" #i "]\n\t"
#define LUMVARIN_LIMB_NAME(i, unused, unused2) d##i,
#define LUMVARIN_LIMB_OUT(i, unused, unused2) [d##i] "=&r"(d##i),

#define LUMVARIN_LIMBS_LOAD(n, op0, op, mem)                                    \
  LUMVARIN_LIMBS_EACH_##n(LUMVARIN_LIMB_LOAD, LUMVARIN_LIMB_LOAD, op0, op, mem)
#define LUMVARIN_LIMBS_STORE(n, mem)                                                     \
  LUMVARIN_LIMBS_EACH_##n(LUMVARIN_LIMB_STORE, LUMVARIN_LIMB_STORE, "movq", "movq", mem)
#define LUMVARIN_LIMBS_STORE_LAST(n, mem)                                                     \
  LUMVARIN_LIMBS_EACH_##n(LUMVARIN_LIMB_STORE, LUMVARIN_LIMB_STORE_LAST, "movq", "movq", mem)
#define LUMVARIN_LIMBS_APPLY(n, op0, op)                                       \
  LUMVARIN_LIMBS_EACH_##n(LUMVARIN_LIMB_APPLY, LUMVARIN_LIMB_APPLY, op0, op, )
#define LUMVARIN_LIMBS_NAMES(n) LUMVARIN_LIMBS_EACH_##n(LUMVARIN_LIMB_NAME, LUMVARIN_LIMB_NAME, , , )
#define LUMVARIN_LIMBS_OUT(n) LUMVARIN_LIMBS_EACH_##n(LUMVARIN_LIMB_OUT, LUMVARIN_LIMB_OUT, , , )

namespace lumvarin {
namespace limb_sums {

using Limb = unsigned long long;

// out := a - b over K limbs; the borrow out. out may be a or b.
template <size_t K>
[[gnu::always_inline]] inline unsigned char Sub(uint64_t* out, const uint64_t* a, const uint64_t* b) noexcept {
  unsigned char borrow = 0;
#pragma GCC unroll 16
  for (size_t i = 0; i < K; ++i) {
    Limb t;
    borrow = _subborrow_u64(borrow, a[i], b[i], &t);
    out[i] = t;
  }
  return borrow;
}

// out := a + (b & mask) over K limbs; the carry out. out may be a or b.
template <size_t K>
[[gnu::always_inline]] inline unsigned char Add(uint64_t* out, const uint64_t* a, const uint64_t* b,
                                                uint64_t mask = ~uint64_t{0}) noexcept {
  unsigned char carry = 0;
#pragma GCC unroll 16
  for (size_t i = 0; i < K; ++i) {
    Limb t;
    carry = _addcarry_u64(carry, a[i], b[i] & mask, &t);
    out[i] = t;
  }
  return carry;
}

// c = a + b mod m for a, b < m < 2^(64n) on n = 4 or 6 limbs (words
// 0 ... 2n - 1 of a, b and m read, words 0 ... 2n of c written, the guard
// word zero; c may be a or b). The sum is stored, m subtracted from it in
// registers over n + 1 limbs (the carry one), and the stored sum loaded back
// by CMOV when that borrows. No branch on a value; n + 5 registers.
#define LUMVARIN_ADD_MOD_TEXT(n)                  \
  LUMVARIN_LIMBS_LOAD(n, "movq", "movq", "a")     \
  "xorl %k[carry], %k[carry]\n\t"                 \
  LUMVARIN_LIMBS_LOAD(n, "addq", "adcq", "b")     \
  "adcq $0, %[carry]\n\t"                         \
  LUMVARIN_LIMBS_STORE(n, "c")                    \
  LUMVARIN_LIMBS_LOAD(n, "subq", "sbbq", "m")     \
  "sbbq $0, %[carry]\n\t"                         \
  LUMVARIN_LIMBS_LOAD(n, "cmovcq", "cmovcq", "c") \
  LUMVARIN_LIMBS_STORE(n, "c")                    \
  "movl $0, 8*" #n "(%[c])"
#define LUMVARIN_DEFINE_ADD_MOD(n)                                                                       \
  template <>                                                                                            \
  inline void AddMod<n>(const uint32_t* a, const uint32_t* b, const uint32_t* m, uint32_t* c) noexcept { \
    Limb LUMVARIN_LIMBS_NAMES(n) carry;                                                                  \
    asm volatile(LUMVARIN_ADD_MOD_TEXT(n)                                                                \
                 : LUMVARIN_LIMBS_OUT(n)[carry] "=&r"(carry)                                             \
                 : [a] "r"(a), [b] "r"(b), [m] "r"(m), [c] "r"(c)                                        \
                 : "cc", "memory");                                                                      \
  }

template <size_t n>
void AddMod(const uint32_t* a, const uint32_t* b, const uint32_t* m, uint32_t* c) noexcept;
LUMVARIN_DEFINE_ADD_MOD(4)
LUMVARIN_DEFINE_ADD_MOD(6)

#undef LUMVARIN_DEFINE_ADD_MOD
#undef LUMVARIN_ADD_MOD_TEXT

}  // namespace limb_sums
}  // namespace lumvarin
