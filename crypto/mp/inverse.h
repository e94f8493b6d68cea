// Modular inverse by binary (shift and subtract) algorithms: no
// multiplication or division. Every step works on all W words.
//
//  * ModInverse: any modulus, the binary extended Euclidean algorithm with
//    four signed coefficients (A x + B n = u, C x + D n = v).
//  * ModInverseOdd: odd moduli only, binary inversion with two signed
//    coefficients (P x = a, Q x = b mod n).
//
// Both write x^-1 mod n, in [0, n), into out and return true when the inverse
// exists; otherwise they return false and leave out untouched: a zero x or
// modulus, x sharing a factor with n, and (for ModInverse) an even x with an
// even modulus. out may be x itself. Working registers are wiped on return.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/core/wipe.h"
#include "crypto/mp/number.h"
#include "crypto/mp/shift.h"
#include "crypto/mp/word_kernels.h"

namespace lumvarin {
namespace mp_detail {

template <size_t W>
struct Register {
  uint32_t w[W] = {};
  WordSpan<W> s() noexcept { return WordSpan<W>(w, W); }
  ConstWordSpan<W> c() const noexcept { return ConstWordSpan<W>(w, W); }
  bool Odd() const noexcept { return (w[0] & 1) != 0; }
  bool Even() const noexcept { return (w[0] & 1) == 0; }
  bool Zero() const noexcept { return IsZero(c()); }
  bool One() const noexcept {
    uint32_t acc = w[0] ^ 1;
    for (size_t i = 1; i < W; ++i) acc |= w[i];
    return acc == 0;
  }
  void Halve() noexcept { ShiftRightOne<W>(s(), c()); }
};

// A signed coefficient: magnitude and sign (+1 or -1); a zero magnitude made
// by a comparison always gets the sign +1.
template <size_t W>
struct Signed {
  Register<W> mag;
  int sign = 1;

  bool Odd() const noexcept { return mag.Odd(); }
  void Halve() noexcept { mag.Halve(); }

  // c := c + y (positive) or c := c - y (negative y direction).
  void AddUnsigned(ConstWordSpan<W> y, int y_sign) noexcept {
    if (sign == y_sign) {
      AddWordsInPlace<W>(mag.s(), y);
      return;
    }
    const int cmp = CompareWords(mag.c(), y);
    if (cmp > 0) {
      SubWordsInPlace<W>(mag.s(), y);
    } else if (cmp < 0) {
      SubWords<W>(mag.s(), y, mag.c());
      sign = y_sign;
    } else {
      for (auto& x : mag.w) x = 0;
      sign = 1;
    }
  }
  void Add(ConstWordSpan<W> y) noexcept { AddUnsigned(y, 1); }
  void Sub(ConstWordSpan<W> y) noexcept { AddUnsigned(y, -1); }
  // c := c - d
  void Sub(const Signed& d) noexcept { AddUnsigned(d.mag.c(), -d.sign); }

  void Wipe() noexcept { lumvarin::Wipe(mag.w, sizeof mag.w); }
};

// Brings c into [0, n) and stores it.
template <size_t W>
inline void ReduceAndStore(Signed<W>& c, ConstWordSpan<W> n, WordSpan<W> out) noexcept {
  if (c.sign < 0) {
    for (;;) {
      const int cmp = CompareWords(c.mag.c(), n);
      if (cmp > 0) {
        SubWordsInPlace<W>(c.mag.s(), n);
        continue;
      }
      if (cmp < 0) {
        SubWords<W>(c.mag.s(), n, c.mag.c());
      } else {
        for (auto& x : c.mag.w) x = 0;
      }
      c.sign = 1;
      break;
    }
  }
  while (CompareWords(c.mag.c(), n) >= 0) SubWordsInPlace<W>(c.mag.s(), n);
  for (size_t i = 0; i < W; ++i) out[i] = c.mag.w[i];
}

}  // namespace mp_detail

template <FixedWords Modulus, size_t W = kExtentOf<Modulus>>
[[nodiscard]] inline bool ModInverse(Modulus n, WordsOf<W> auto x, WordSpan<W> out) noexcept {
  using mp_detail::Register;
  using mp_detail::Signed;
  if (IsZero(x) || IsZero(n) || ((x[0] | n[0]) & 1) == 0) return false;
  Register<W> X, M, u, v;
  for (size_t i = 0; i < W; ++i) {
    X.w[i] = u.w[i] = x[i];
    M.w[i] = v.w[i] = n[i];
  }
  Signed<W> A, B, C, D;
  A.mag.w[0] = 1;
  D.mag.w[0] = 1;
  // Halves w while it is even, keeping P x + Q n = w: P and Q are halved too,
  // after adding (n, -x) to them when either is odd.
  const auto halveWhileEven = [&M, &X](Register<W>& w, Signed<W>& P, Signed<W>& Q) {
    while (w.Even()) {
      w.Halve();
      if (P.Odd() || Q.Odd()) {
        P.Add(M.c());
        Q.Sub(X.c());
      }
      P.Halve();
      Q.Halve();
    }
  };
  do {
    halveWhileEven(u, A, B);
    halveWhileEven(v, C, D);
    if (CompareWords(u.c(), v.c()) >= 0) {
      SubWordsInPlace<W>(u.s(), v.c());
      A.Sub(C);
      B.Sub(D);
    } else {
      SubWordsInPlace<W>(v.s(), u.c());
      C.Sub(A);
      D.Sub(B);
    }
  } while (!u.Zero());
  const bool found = v.One();
  if (found) mp_detail::ReduceAndStore<W>(C, AsConst<W>(n), out);
  Wipe(X.w, sizeof X.w);
  Wipe(u.w, sizeof u.w);
  Wipe(v.w, sizeof v.w);
  A.Wipe();
  B.Wipe();
  C.Wipe();
  D.Wipe();
  return found;
}

template <FixedWords Modulus, size_t W = kExtentOf<Modulus>>
[[nodiscard]] inline bool ModInverseOdd(Modulus n, WordsOf<W> auto x, WordSpan<W> out) noexcept {
  using mp_detail::Register;
  using mp_detail::Signed;
  if (IsZero(x) || (n[0] & 1) == 0) return false;  // an even modulus includes zero
  Register<W> M, a, b;
  for (size_t i = 0; i < W; ++i) {
    M.w[i] = a.w[i] = n[i];
    b.w[i] = x[i];
  }
  Signed<W> P, Q;
  Q.mag.w[0] = 1;
  do {
    while (a.Even()) {
      a.Halve();
      if (P.Odd()) P.Sub(M.c());
      P.Halve();
    }
    while (b.Even()) {
      b.Halve();
      if (Q.Odd()) Q.Sub(M.c());
      Q.Halve();
    }
    if (CompareWords(a.c(), b.c()) >= 0) {
      SubWordsInPlace<W>(a.s(), b.c());
      P.Sub(Q);
    } else {
      SubWordsInPlace<W>(b.s(), a.c());
      Q.Sub(P);
    }
  } while (!a.Zero());
  const bool found = b.One();
  if (found) mp_detail::ReduceAndStore<W>(Q, AsConst<W>(n), out);
  Wipe(a.w, sizeof a.w);
  Wipe(b.w, sizeof b.w);
  P.Wipe();
  Q.Wipe();
  return found;
}

// Register forms: n is the ring's modulus register.
template <unsigned N>
[[nodiscard]] inline bool ModInverse(const TBigReg<N>& n, const TBigReg<N>& x, TBigReg<N>& out) noexcept {
  return ModInverse(n.Single(), x.Single(), out.Single());
}
template <unsigned N>
[[nodiscard]] inline bool ModInverseOdd(const TBigReg<N>& n, const TBigReg<N>& x, TBigReg<N>& out) noexcept {
  return ModInverseOdd(n.Single(), x.Single(), out.Single());
}

}  // namespace lumvarin
