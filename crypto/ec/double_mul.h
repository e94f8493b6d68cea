// k1·G + k2·Q for public scalars (signature verification) in one pass of
// doublings: k2 in width-5 non-adjacent form over the odd multiples Q, 3Q,
// ..., 15Q, and k1 either the same way over G or, where the group has the
// comb table of G, through the comb, whose row r is added at the doubling
// of weight 2^r. On prime curves the odd multiples are brought to affine
// form with one shared inversion, so that every digit costs a mixed
// addition. One affine conversion at the end. Running time follows the
// scalars: nothing here is for secrets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "crypto/core/bits.h"
#include "crypto/ec/comb.h"
#include "crypto/mp/number.h"

namespace lumvarin {
namespace double_mul {

inline constexpr int kWindow = 5;
inline constexpr int kOddMultiples = 1 << (kWindow - 2);  // Q, 3Q, ..., 15Q

template <unsigned m>
inline constexpr size_t kMaxDigits = 32 * TBigNum<m>::kSingleWords + kWindow + 1;

// Digits d_i of k (every word), lowest first, with k = sum d_i 2^i, every
// nonzero digit odd and below 2^(w-1) in magnitude, at most one nonzero
// digit in any w consecutive ones. Returns the index of the top nonzero
// digit plus one (0 for k = 0); the digits below it are all written.
template <unsigned m>
[[nodiscard]] inline int RecodeWnaf(const TBigNum<m>& k, int8_t* digits) noexcept {
  constexpr int kBits = 32 * static_cast<int>(TBigNum<m>::kSingleWords);
  constexpr uint32_t kMask = (1u << kWindow) - 1;
  constexpr uint32_t kHalf = 1u << (kWindow - 1);
  auto bits = [&](int i) -> uint32_t {  // bits i ... i + w - 1 of k, zero above the words
    if (i >= kBits) return 0;
    uint64_t v = k.words[i / 32] >> (i % 32);
    if (i % 32 > 32 - kWindow && i / 32 + 1 < static_cast<int>(TBigNum<m>::kSingleWords)) {
      v |= uint64_t{k.words[i / 32 + 1]} << (32 - i % 32);
    }
    return static_cast<uint32_t>(v) & kMask;
  };
  // The rest of k still to write is (k >> i) + carry.
  int i = 0;
  int top = 0;
  uint32_t carry = 0;
  while (i < kBits) {
    const uint32_t window = bits(i);
    if ((window & 1u) == carry) {  // (k >> i) + carry is even
      digits[i++] = 0;
      continue;
    }
    const uint32_t u = (window + carry) & kMask;  // odd
    const int d = u < kHalf ? static_cast<int>(u) : static_cast<int>(u) - (1 << kWindow);
    carry = d < 0 ? 1u : 0u;
    digits[i] = static_cast<int8_t>(d);
    top = i + 1;
    for (int j = 1; j < kWindow; ++j) digits[i + j] = 0;
    i += kWindow;
  }
  if (carry != 0) {
    digits[i] = 1;
    top = i + 1;
  }
  return top;
}

// The odd multiples (2j + 1)·q, j < kOddMultiples, of a finite q.
template <class Affine, class Projective, class Curve>
void OddMultiples(const Curve& e, const Affine& q, Projective* out) noexcept {
  Projective twice;
  AffineToProjective(out[0], q);
  e.DoubleProjective(out[0], twice);
  for (int j = 1; j < kOddMultiples; ++j) e.AddProjective(out[j - 1], twice, out[j]);
}

// acc += d·(table of odd multiples), d odd or zero.
template <class Projective, class Curve>
inline void AddDigit(const Curve& e, int d, const Projective* table, Projective& acc) noexcept {
  if (d > 0) {
    e.AddProjective(acc, table[d / 2], acc);
  } else if (d < 0) {
    Projective neg;
    CopyProjectivePoint(neg, table[-d / 2]);
    e.NegateProjective(neg);
    e.AddProjective(acc, neg, acc);
  }
}

// The same over a table in affine form: mixed additions.
template <class Affine, class Projective, class Curve>
inline void AddAffineDigit(const Curve& e, int d, const Affine* table, Projective& acc) noexcept {
  if (d > 0) {
    e.AddMixed(acc, table[d / 2], acc);
  } else if (d < 0) {
    Affine neg;
    CopyAffinePoint(neg, table[-d / 2]);
    e.Negate(neg);
    e.AddMixed(acc, neg, acc);
  }
}

// out[j] := the affine form of the finite Jacobian points in[j], j < count,
// with one inversion. False when some Z is zero (out is then of no use).
template <class Affine, class Projective, class Curve>
[[nodiscard]] bool NormalizeBatch(const Curve& e, const Projective* in, int count, Affine* out) noexcept {
  using Element = typename Affine::Number;
  Element z[kOddMultiples], prefix[kOddMultiples];
  for (int j = 0; j < count; ++j) {
    out[j].x = in[j].X;
    out[j].y = in[j].Y;
    z[j] = in[j].Z;
    out[j].SetFormatFull();
  }
  return comb::NormalizeProjectiveBatch<Affine>(*e.GetField(), count, z, prefix,
                                                [&](int j) -> Element& { return out[j].x; },
                                                [&](int j) -> Element& { return out[j].y; });
}

// k·q's width-5 digits added into acc at step i, from an affine table where
// the curve has one (mixed additions), else from the projective table.
template <class Affine, class Projective, class Curve>
struct OddMultipleTable {
  Projective projective[kOddMultiples];
  Affine affine[kOddMultiples];
  bool isAffine = false;

  void Build(const Curve& e, const Affine& q) noexcept {
    OddMultiples(e, q, projective);
    if constexpr (comb::kJacobian<Affine>) isAffine = NormalizeBatch(e, projective, kOddMultiples, affine);
  }
  void Add(const Curve& e, int d, Projective& acc) const noexcept {
    if (isAffine) {
      AddAffineDigit(e, d, affine, acc);
    } else {
      AddDigit(e, d, projective, acc);
    }
  }
};

}  // namespace double_mul

// r := k1·p + k2·q by interleaved width-5 forms; p and q need not be finite.
template <unsigned m, class Affine, class Projective, class Curve>
void MulAddWnaf(const Curve& e, const TBigNum<m>& k1, const Affine& p, const TBigNum<m>& k2, const Affine& q,
                Affine& r) noexcept {
  using namespace double_mul;
  int8_t d1[kMaxDigits<m>], d2[kMaxDigits<m>];
  const int n1 = p.IsInfinity() ? 0 : RecodeWnaf<m>(k1, d1);
  const int n2 = q.IsInfinity() ? 0 : RecodeWnaf<m>(k2, d2);
  OddMultipleTable<Affine, Projective, Curve> t1, t2;
  if (n1 > 0) t1.Build(e, p);
  if (n2 > 0) t2.Build(e, q);
  Projective acc;
  acc.Reset();
  for (int i = (n1 > n2 ? n1 : n2) - 1; i >= 0; --i) {
    e.DoubleProjective(acc, acc);
    if (i < n1) t1.Add(e, d1[i], acc);
    if (i < n2) t2.Add(e, d2[i], acc);
  }
  e.ToAffine(acc, r);
}

// r := k1·G + k2·q with k1·G through the comb table of G; k1 must fit the
// comb (below 2^(32 s)); q need not be finite.
template <unsigned m, class Affine, class Projective, class Curve>
void MulAddComb(const Curve& e, const CombTable<Affine>& table, const TBigNum<m>& k1, const TBigNum<m>& k2,
                const Affine& q, Affine& r) noexcept {
  using namespace double_mul;
  using P = TCombParams<m>;
  const int top1 = TopBitIndex(k1.Single());
  int8_t d2[kMaxDigits<m>];
  const int n2 = q.IsInfinity() ? 0 : RecodeWnaf<m>(k2, d2);
  OddMultipleTable<Affine, Projective, Curve> t2;
  if (n2 > 0) t2.Build(e, q);
  Projective acc;
  acc.Reset();
  for (int i = (n2 > P::kRows ? n2 : P::kRows) - 1; i >= 0; --i) {
    e.DoubleProjective(acc, acc);
    if (i < n2) t2.Add(e, d2[i], acc);
    if (i < P::kRows && top1 >= 0) {
      for (int t = P::kSubTables - 1; t >= 0; --t) {
        const unsigned idx = comb::CombIndex<m>(k1.words, top1, i, t);
        if (idx != 0) e.AddMixed(acc, table.At(idx, static_cast<unsigned>(t)), acc);
      }
    }
  }
  e.ToAffine(acc, r);
}

}  // namespace lumvarin
