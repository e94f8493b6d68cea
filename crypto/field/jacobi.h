// The Jacobi symbol (a/n) for odd n: the residue test in front of the
// prime-field square root. For a prime p, (a/p) = -1 exactly when a is a
// quadratic non-residue, which rejects a non-residue without an
// exponentiation. For a composite n it is the Jacobi symbol only, not a
// residue test.
//
// Both functions work on TBigNum<N> values of W + 1 words, read their
// arguments only and keep no state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/mp/division.h"
#include "crypto/mp/number.h"
#include "crypto/mp/shift.h"
#include "crypto/mp/word_kernels.h"

namespace lumvarin {

// The binary algorithm: strip the factors of two with the rule for (2/M),
// flip the sign by quadratic reciprocity, then swap and reduce. n must be odd
// and at least 1, a at most n. Returns 1, -1 or 0 (gcd(a, n) > 1).
template <unsigned N>
[[nodiscard]] int JacobiBinary(const TBigNum<N>& a, const TBigNum<N>& n) noexcept {
  constexpr size_t E = TBigNum<N>::kSingleWords;
  TBigNum<N> A, M, divisor;
  for (size_t i = 0; i < E; ++i) {
    A[i] = a.words[i];
    M[i] = n.words[i];
  }
  const auto sa = A.Single();
  const auto sm = M.Single();
  int t = 1;
  for (;;) {
    if (IsZero(AsConst<E>(sa))) {
      // M = gcd(a, n) now; the symbol is non-zero only when it is 1. The
      // guard word is zero for every M that gets here.
      bool one = M[0] == 1;
      for (size_t i = 1; i + 1 < E; ++i) one = one && M[i] == 0;
      return one ? t : 0;
    }
    unsigned i = 0;
    while (i <= N && ((A[i / 32] >> (i % 32)) & 1) == 0) ++i;
    ShiftRightBits<E>(sa, i, AsConst<E>(sa));
    const uint32_t m8 = M[0] & 7;
    if ((i & 1) != 0 && (m8 == 3 || m8 == 5)) t = -t;
    if ((A[0] & 3) == 3 && (m8 & 3) == 3) t = -t;
    for (size_t j = 0; j < E; ++j) divisor[j] = A[j];
    LongDivideMod(AsConst<E>(sm), AsConst<E>(divisor.Single()), sa);  // A = M mod A
    for (size_t j = 0; j < E; ++j) M[j] = divisor[j];
  }
}

// (a/n), or 2 (not evaluated) when a > n or n is even. a = n passes and
// gives 0 for n > 1.
template <unsigned N>
[[nodiscard]] int Jacobi(const TBigNum<N>& a, const TBigNum<N>& n) noexcept {
  if (CompareWords(a.Single(), n.Single()) > 0) return 2;
  if ((n.words[0] & 1) == 0) return 2;
  return JacobiBinary(a, n);
}

}  // namespace lumvarin
