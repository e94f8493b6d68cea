// Fixed-base comb for k·G: the table of a group's generator and the two ways
// of evaluating it.
//
// For a curve of size m there are s = ceil(m/32) rows and 4 sub-tables of 8
// teeth. Tooth j of sub-table t in row r reads scalar bit r + t·s + j·d with
// d = 4·s, so the 32·s tooth positions cover bits 0 .. 32·s − 1 once each.
// Entry [b][t] (point 4·b + t) is 2^(t·s) · Σ_{bit j set in b} 2^(j·d) · G;
// the four entries of index 0 hold the point at infinity and are never read.
// A k·G then costs s doublings and at most 4·s mixed additions.
//
// The build forms the 32 tooth points 2^(i·s)·G (i = t + 4·j) first, by
// doublings; entry b of sub-table t is then entry (b without its top bit h)
// plus tooth point t + 4·h, an affine sum, and the sums of one level h share
// one inversion. Where such a sum meets a special case (the point at
// infinity, equal abscissas) the sub-tables are built by projective sums
// instead, with one shared inversion each. The sub-tables need nothing of
// each other, so they can be shared out between threads; every form gives
// the same table (each entry is the one affine point it stands for).
#pragma once

#include <emmintrin.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "crypto/core/bits.h"
#include "crypto/core/helper_thread.h"
#include "crypto/core/parallel_threshold.h"
#include "crypto/core/wipe.h"
#include "crypto/mp/number.h"

namespace lumvarin {

template <unsigned m>
struct TCombParams {
  static constexpr int kRows = static_cast<int>(CeilDiv(m, 32));  // s
  static constexpr int kToothSpacing = 4 * kRows;                  // d
  static constexpr int kTeeth = 8;
  static constexpr int kSubTables = 4;
  static constexpr int kIndices = 1 << kTeeth;
  static constexpr int kCoveredBits = 32 * kRows;
  static_assert(kSubTables * kTeeth * kToothSpacing == 4 * kCoveredBits);
};

// 256 indices × 4 sub-tables of affine points, index-major.
template <class Affine>
struct CombTable {
  static constexpr size_t kEntries = 256 * 4;
  std::array<Affine, kEntries> entries;

  [[nodiscard]] Affine& At(unsigned b, unsigned t) noexcept { return entries[4 * b + t]; }
  [[nodiscard]] const Affine& At(unsigned b, unsigned t) const noexcept { return entries[4 * b + t]; }
};

// The coordinates of a comb table without the point objects around them,
// for the lookups that scan a whole sub-table: sub-table t holds its 256
// entries in index order, x then y, Words words each.
template <size_t Words>
struct PackedCombTable {
  // x and y, padded to whole 128-bit lanes for the scan.
  static constexpr size_t kEntryWords = (2 * Words + 3) / 4 * 4;
  static constexpr size_t kEntryLanes = kEntryWords / 4;
  alignas(16)
  std::array<uint32_t, 4 * 256 * kEntryWords> words;

  [[nodiscard]] const uint32_t* SubTable(unsigned t) const noexcept { return words.data() + 256 * kEntryWords * t; }
};

// packed := the coordinates of table (index 0 included).
template <size_t Words, class Affine>
void PackCombTable(const CombTable<Affine>& table, PackedCombTable<Words>& packed) noexcept {
  for (unsigned t = 0; t < 4; ++t) {
    for (unsigned b = 0; b < 256; ++b) {
      uint32_t* e = packed.words.data() + (256 * t + b) * PackedCombTable<Words>::kEntryWords;
      const Affine& p = table.At(b, t);
      for (size_t i = 0; i < Words; ++i) {
        e[i] = p.x.words[i];
        e[Words + i] = p.y.words[i];
      }
      for (size_t i = 2 * Words; i < PackedCombTable<Words>::kEntryWords; ++i) e[i] = 0;
    }
  }
}

namespace comb {

// The comb index of sub-table t in row r: bit j is scalar bit r + t·s + j·d.
// Bits above top are zero and never read; top is below the covered width.
template <unsigned m>
[[nodiscard]] inline unsigned CombIndex(const uint32_t* k, int top, int r, int t) noexcept {
  using P = TCombParams<m>;
  unsigned idx = 0;
  int p = r + t * P::kRows;
  for (int j = 0; j < P::kTeeth && p <= top; ++j, p += P::kToothSpacing) {
    idx |= ((k[p >> 5] >> (p & 31)) & 1u) << j;
  }
  return idx;
}

// The coordinates of entry (idx, t) into x and y (Words words each, the
// words above them left alone), read the same way for every idx: every
// entry of sub-table t is loaded and all but the wanted one masked away, so
// neither the addresses touched nor the branches taken depend on idx.
template <size_t Words>
inline void SelectEntry(const PackedCombTable<Words>& table, unsigned idx, unsigned t, uint32_t* x,
                        uint32_t* y) noexcept {
  using T = PackedCombTable<Words>;
  __m128i lanes[T::kEntryLanes];
#pragma GCC unroll 16
  for (auto& l : lanes) l = _mm_setzero_si128();
  const __m128i* e = reinterpret_cast<const __m128i*>(table.SubTable(t));
  const __m128i want = _mm_set1_epi32(static_cast<int>(idx));
  __m128i index = _mm_setzero_si128();
  const __m128i step = _mm_set1_epi32(1);
  for (unsigned b = 0; b < 256; ++b, e += T::kEntryLanes) {
    const __m128i mask = _mm_cmpeq_epi32(index, want);  // all ones for b = idx
#pragma GCC unroll 16
    for (size_t i = 0; i < T::kEntryLanes; ++i) {
      lanes[i] = _mm_or_si128(lanes[i], _mm_and_si128(_mm_load_si128(e + i), mask));
    }
    index = _mm_add_epi32(index, step);
  }
  alignas(16) uint32_t acc[T::kEntryWords];
  for (size_t i = 0; i < T::kEntryLanes; ++i) _mm_store_si128(reinterpret_cast<__m128i*>(acc) + i, lanes[i]);
  for (size_t i = 0; i < Words; ++i) {
    x[i] = acc[i];
    y[i] = acc[Words + i];
  }
  Wipe(acc, sizeof acc);
}

// Prime curves: Jacobian (X, Y, Z) is (X/Z^2, Y/Z^3); binary curves:
// López–Dahab (X, Y, Z) is (X/Z, Y/Z^2).
template <class Affine>
inline constexpr bool kJacobian = std::is_same_v<typename Affine::Number, TBigNum<Affine::kBits>>;

// (x[j], y[j]) := the affine form of the projective (x[j], y[j], z[j]) of
// Affine's curve kind for j < count, with one inversion (Montgomery's trick:
// the running products of the Z in prefix, one inverse, and back); x and y
// are read and written in place. False, with nothing written, when some Z
// is zero.
template <class Affine, class Element, class Field, class X, class Y>
[[nodiscard]] bool NormalizeProjectiveBatch(const Field& f, int count, const Element* z, Element* prefix, X&& x,
                                            Y&& y) noexcept {
  prefix[0] = z[0];
  for (int j = 1; j < count; ++j) f.Mul(prefix[j - 1], z[j], prefix[j]);
  if (IsZero(prefix[count - 1].Single())) return false;  // no zero divisors: some Z is zero
  Element inv, zi, zi2;
  f.Inverse(prefix[count - 1], inv);
  for (int j = count - 1; j >= 0; --j) {
    if (j > 0) {
      f.Mul(inv, prefix[j - 1], zi);  // Z_j^-1
      f.Mul(inv, z[j], inv);          // (Z_0 ... Z_(j-1))^-1
    } else {
      zi = inv;
    }
    f.Sqr(zi, zi2);
    if constexpr (kJacobian<Affine>) {
      f.Mul(x(j), zi2, x(j));
      f.Mul(zi, zi2, zi);
      f.Mul(y(j), zi, y(j));
    } else {
      f.Mul(x(j), zi, x(j));
      f.Mul(y(j), zi2, y(j));
    }
  }
  return true;
}

// bases[i] := 2^(i·s)·G, i < 32, in affine form.
template <unsigned m, class Affine, class Projective, class Curve>
void BuildCombBases(const Affine& g, const Curve& curve, Affine* bases) noexcept {
  using P = TCombParams<m>;
  using Element = typename Affine::Number;
  constexpr int kBases = P::kSubTables * P::kTeeth;
  Projective acc;
  AffineToProjective(acc, g);
  Element x[kBases], y[kBases], z[kBases], prefix[kBases];
  for (int i = 0; i < kBases; ++i) {
    if (i > 0) {
      for (int d = 0; d < P::kRows; ++d) curve.DoubleProjective(acc, acc);
    }
    x[i] = acc.X;
    y[i] = acc.Y;
    z[i] = acc.Z;
  }
  if (NormalizeProjectiveBatch<Affine>(*curve.GetField(), kBases, z, prefix, [&](int j) -> Element& { return x[j]; },
                                       [&](int j) -> Element& { return y[j]; })) {
    for (int i = 0; i < kBases; ++i) {
      bases[i].x = x[i];
      bases[i].y = y[i];
      bases[i].SetFormatFull();
    }
    return;
  }
  for (int i = 0; i < kBases; ++i) {
    acc.X = x[i];
    acc.Y = y[i];
    acc.Z = z[i];
    curve.ToAffine(acc, bases[i]);
  }
}

// Sub-table t from the tooth points: entry b = entry (b without its top bit
// h) + bases[t + 4·h]. The Jacobian X and Y of each entry wait in the entry
// itself until the sub-table is brought to affine form.
template <unsigned m, class Affine, class Projective, class Curve>
void BuildCombSubTable(CombTable<Affine>& table, const Affine* bases, const Curve& curve, unsigned t) noexcept {
  using P = TCombParams<m>;
  using Element = typename Affine::Number;
  Element z[P::kIndices], prefix[P::kIndices];
  Projective acc;
  for (unsigned b = 1; b < P::kIndices; ++b) {
    const int h = HighestSetBit(b);
    const Affine& tooth = bases[t + P::kSubTables * static_cast<unsigned>(h)];
    const unsigned rest = b ^ (1u << h);
    if (rest == 0) {
      if (tooth.IsInfinity()) {
        acc.Reset();
      } else {
        AffineToProjective(acc, tooth);
      }
    } else {
      acc.X = table.At(rest, t).x;
      acc.Y = table.At(rest, t).y;
      acc.Z = z[rest];
      if (!tooth.IsInfinity()) curve.AddMixed(acc, tooth, acc);
    }
    Affine& e = table.At(b, t);
    e.x = acc.X;
    e.y = acc.Y;
    z[b] = acc.Z;
  }
  if (NormalizeProjectiveBatch<Affine>(
          *curve.GetField(), P::kIndices - 1, z + 1, prefix,
          [&](int j) -> Element& { return table.At(static_cast<unsigned>(j) + 1, t).x; },
          [&](int j) -> Element& { return table.At(static_cast<unsigned>(j) + 1, t).y; })) {
    for (unsigned b = 1; b < P::kIndices; ++b) table.At(b, t).SetFormatFull();
    return;
  }
  for (unsigned b = 1; b < P::kIndices; ++b) {  // one inversion each, the point at infinity reset
    Affine& e = table.At(b, t);
    acc.X = e.x;
    acc.Y = e.y;
    acc.Z = z[b];
    curve.ToAffine(acc, e);
  }
}

// c := a + b in a binary field: the XOR of the words (no call through the
// field for a sum).
template <class Element>
inline void Xor(const Element& a, const Element& b, Element& c) noexcept {
  for (size_t w = 0; w < std::size(c.words); ++w) c.words[w] = a.words[w] ^ b.words[w];
}

// The a of a binary curve y^2 + xy = x^3 + a·x^2 + b from two of its points
// P, Q with distinct x (both give the same b): a·(xP + xQ)^2 = S(P) + S(Q),
// S = y^2 + xy + x^3. The usual a of 0 and 1 are recognised without an
// inversion. False when the x are equal.
template <class Element, class Field>
[[nodiscard]] bool BinaryCurveA(const Field& f, const Element& xp, const Element& yp, const Element& xq,
                                const Element& yq, Element& a) noexcept {
  Element num, den, t, u;
  auto side = [&](const Element& x, const Element& y, Element& out) {
    f.Sqr(y, out);
    f.Mul(x, y, t);
    f.AddInPlace(t, out);
    f.Sqr(x, t);
    f.Mul(t, x, u);
    f.AddInPlace(u, out);
  };
  side(xp, yp, num);
  side(xq, yq, den);  // the second S, added next
  f.AddInPlace(den, num);
  f.Add(xp, xq, t);
  f.Sqr(t, den);
  if (IsZero(den.Single())) return false;
  a = Element{};
  if (IsZero(num.Single())) return true;
  if (EqualWords(num.Single(), den.Single())) {
    a.words[0] = 1;
    return true;
  }
  f.Inverse(den, t);
  f.Mul(num, t, a);
  return true;
}

// Sub-tables t0 .. t0 + count - 1 by affine sums, index level by level:
// the entries 2^h + r (0 < r < 2^h) of level h are entry r plus the tooth
// point bases[t + 4·h], and the slopes of all the sums of one level share
// one inversion (Montgomery's trick), which costs three products per sum
// where a projective sum and its share of the conversion cost about a
// dozen. While a level is built, each new entry holds its slope's
// denominator in x and the running product of the denominators in y. False,
// with the sub-tables partly written, when a sum meets the point at
// infinity or two equal abscissas (then only the projective sums serve).
// a: the coefficient of a binary curve, unused on prime curves.
template <unsigned m, class Affine, class Curve>
[[nodiscard]] bool BuildCombSubTablesAffine(CombTable<Affine>& table, const Affine* bases, const Curve& curve,
                                            const typename Affine::Number& a, unsigned t0,
                                            unsigned count) noexcept {
  using P = TCombParams<m>;
  using Element = typename Affine::Number;
  const auto& f = *curve.GetField();
  for (unsigned t = t0; t < t0 + count; ++t) {
    for (int h = 0; h < P::kTeeth; ++h) {
      const Affine& tooth = bases[t + P::kSubTables * static_cast<unsigned>(h)];
      if (tooth.IsInfinity()) return false;
      table.At(1u << h, t).x = tooth.x;
      table.At(1u << h, t).y = tooth.y;
    }
  }
  for (int h = 1; h < P::kTeeth; ++h) {
    const unsigned top = 1u << h;
    const unsigned per = top - 1;  // sums per sub-table on this level
    const int n = static_cast<int>(per * count);
    auto target = [&](int i) -> Affine& {
      return table.At(top + 1 + static_cast<unsigned>(i) % per, t0 + static_cast<unsigned>(i) / per);
    };
    auto lower = [&](int i) -> const Affine& {
      return table.At(1 + static_cast<unsigned>(i) % per, t0 + static_cast<unsigned>(i) / per);
    };
    auto tooth = [&](int i) -> const Affine& {
      return bases[t0 + static_cast<unsigned>(i) / per + P::kSubTables * static_cast<unsigned>(h)];
    };
    for (int i = 0; i < n; ++i) {
      Affine& e = target(i);
      if constexpr (kJacobian<Affine>) {
        f.Sub(tooth(i).x, lower(i).x, e.x);
      } else {
        Xor(tooth(i).x, lower(i).x, e.x);
      }
      if (i == 0) {
        e.y = e.x;
      } else {
        f.Mul(target(i - 1).y, e.x, e.y);
      }
    }
    if (IsZero(target(n - 1).y.Single())) return false;  // some denominator is zero
    Element inv, slope, slope2, t;
    f.Inverse(target(n - 1).y, inv);
    for (int i = n - 1; i >= 0; --i) {
      Affine& e = target(i);
      const Affine& p = lower(i);
      const Affine& q = tooth(i);
      if (i > 0) {
        f.Mul(inv, target(i - 1).y, t);  // 1 / denominator i
        f.Mul(inv, e.x, inv);            // 1 / (denominators 0 .. i-1)
      } else {
        t = inv;
      }
      if constexpr (kJacobian<Affine>) {  // y^2 = x^3 + a·x + b
        f.Sub(q.y, p.y, slope);
        f.Mul(slope, t, slope);
        f.Sqr(slope, slope2);
        f.Sub(slope2, p.x, slope2);
        f.Sub(slope2, q.x, e.x);
        f.Sub(p.x, e.x, t);
        f.Mul(slope, t, t);
        f.Sub(t, p.y, e.y);
      } else {  // y^2 + xy = x^3 + a·x^2 + b; sums are word-wise XOR
        Xor(q.y, p.y, slope);
        f.Mul(slope, t, slope);
        f.Sqr(slope, slope2);
        for (size_t w = 0; w < std::size(e.x.words); ++w) {
          e.x.words[w] = slope2.words[w] ^ slope.words[w] ^ p.x.words[w] ^ q.x.words[w] ^ a.words[w];
        }
        Xor(p.x, e.x, t);
        f.Mul(slope, t, t);
        for (size_t w = 0; w < std::size(e.y.words); ++w) e.y.words[w] = t.words[w] ^ e.x.words[w] ^ p.y.words[w];
      }
    }
  }
  for (unsigned t = t0; t < t0 + count; ++t) {
    for (unsigned b = 1; b < P::kIndices; ++b) table.At(b, t).SetFormatFull();
  }
  return true;
}

// Sub-tables t0 .. t0 + count - 1: the affine sums, or the projective ones
// where those meet a special case. a as above, when haveA; without it
// (the curve's a could not be found) only the projective sums run.
template <unsigned m, class Affine, class Projective, class Curve>
void BuildCombSubTables(CombTable<Affine>& table, const Affine* bases, const Curve& curve,
                        const typename Affine::Number& a, bool haveA, unsigned t0, unsigned count) noexcept {
  if (haveA && BuildCombSubTablesAffine<m, Affine, Curve>(table, bases, curve, a, t0, count)) return;
  for (unsigned t = t0; t < t0 + count; ++t) BuildCombSubTable<m, Affine, Projective, Curve>(table, bases, curve, t);
}

template <class Affine>
void ResetCombIndexZero(CombTable<Affine>& table) noexcept {
  for (unsigned t = 0; t < 4; ++t) table.At(0, t).Reset();
}

}  // namespace comb

// The smallest curve size (bits) from which the parallel build offers half
// of the sub-tables to a helper. Halves pay little: the tooth points (a
// chain of doublings) stay on the caller, each half needs its own seven
// inversions, and a sleeping helper takes tens of microseconds to wake.
// Medians of 41 builds of the parameters with the table (about 30-40 us of
// that is the parameters without it), serial / split, in us: on two free
// processors, 163: 210 / 252, 257: 254 / 324, 431: 442 / 520 (load 15); on
// a loaded machine (load 22), 257: 245 / 243, 431: 435 / 414, with split
// builds of 4.2-4.6 ms where a helper that had claimed its half was
// descheduled. No size pays, so the parallel build builds serially; tests
// lower the threshold to run the split.
[[nodiscard]] inline ParallelThreshold& CombBuildSplit() noexcept {
  static ParallelThreshold threshold{1u << 16};
  return threshold;
}

namespace comb {

// The tooth points on the calling thread, then the sub-tables on it too or
// (kParallel, from CombBuildSplit on) half of them offered to a helper
// thread, which the caller takes back and builds itself when no helper has
// started them by the time its own half is done.
template <unsigned m, class Affine, class Projective, class Curve, bool kParallel>
void BuildCombTableOn(CombTable<Affine>& table, const Affine& g, const Curve& curve) noexcept {
  using P = TCombParams<m>;
  using Element = typename Affine::Number;
  ResetCombIndexZero(table);
  Affine bases[P::kSubTables * P::kTeeth];
  BuildCombBases<m, Affine, Projective, Curve>(g, curve, bases);
  Element a{};
  bool haveA = true;
  if constexpr (!kJacobian<Affine>) {
    const Affine& p = bases[0];
    const Affine& q = bases[P::kSubTables];
    haveA = !p.IsInfinity() && !q.IsInfinity() && BinaryCurveA(*curve.GetField(), p.x, p.y, q.x, q.y, a);
  }
  constexpr unsigned kHalf = P::kSubTables / 2;
  if (kParallel && CombBuildSplit().Pays(m)) {
    RunWithHelper([&] { BuildCombSubTables<m, Affine, Projective, Curve>(table, bases, curve, a, haveA, 0, kHalf); },
                  [&] {
                    BuildCombSubTables<m, Affine, Projective, Curve>(table, bases, curve, a, haveA, kHalf,
                                                                     P::kSubTables - kHalf);
                  });
  } else {
    BuildCombSubTables<m, Affine, Projective, Curve>(table, bases, curve, a, haveA, 0, P::kSubTables);
  }
}

}  // namespace comb

// Fills the table on the calling thread.
template <unsigned m, class Affine, class Projective, class Curve>
void BuildCombTable(CombTable<Affine>& table, const Affine& g, const Curve& curve) noexcept {
  comb::BuildCombTableOn<m, Affine, Projective, Curve, false>(table, g, curve);
}

// Fills the table after the tooth points with the calling thread and, from
// CombBuildSplit on and when one claims its half in time, a helper thread
// (two sub-tables each). Must not run inside another operation on the same
// table.
template <unsigned m, class Affine, class Projective, class Curve>
void BuildCombTableMx(CombTable<Affine>& table, const Affine& g, const Curve& curve) noexcept {
  comb::BuildCombTableOn<m, Affine, Projective, Curve, true>(table, g, curve);
}

// Serial comb in projective form: acc := k·G for top = TopBitIndex(k) below
// the covered width, for a caller that adds more before converting once.
template <unsigned m, class Affine, class Projective, class Curve>
void EvaluateCombProjective(const CombTable<Affine>& table, const Curve& curve, int top, const uint32_t* k,
                            Projective& acc) noexcept {
  using P = TCombParams<m>;
  acc.Reset();
  for (int r = P::kRows - 1; r >= 0; --r) {
    curve.DoubleProjective(acc, acc);
    for (int t = P::kSubTables - 1; t >= 0; --t) {
      const unsigned idx = comb::CombIndex<m>(k, top, r, t);
      if (idx != 0) curve.AddMixed(acc, table.At(idx, static_cast<unsigned>(t)), acc);
    }
  }
}

// Serial comb: out := k·G for top = TopBitIndex(k) below the covered width.
template <unsigned m, class Affine, class Projective, class Curve>
void EvaluateComb(const CombTable<Affine>& table, const Curve& curve, int top, const uint32_t* k,
                  Affine& out) noexcept {
  Projective acc;
  EvaluateCombProjective<m, Affine, Projective, Curve>(table, curve, top, k, acc);
  curve.ToAffine(acc, out);
}

// The body of the parallel comb: every thread of the enclosing region sums
// the entries of its block of rows into the rows' accumulators, which the
// caller keeps in its own frame.
template <unsigned m, class Affine, class Projective, class Curve>
void EvaluateCombRows(const CombTable<Affine>& table, const Curve& curve, int top, const uint32_t* k,
                      Projective* rows) noexcept {
  using P = TCombParams<m>;
#pragma omp for schedule(static)
  for (int r = P::kRows - 1; r >= 0; --r) {
    Projective& acc = rows[r];
    acc.Reset();
    for (int t = P::kSubTables - 1; t >= 0; --t) {
      const unsigned idx = comb::CombIndex<m>(k, top, r, t);
      if (idx != 0) curve.AddMixed(acc, table.At(idx, static_cast<unsigned>(t)), acc);
    }
  }
}

// The fewest comb rows for which the rows are summed by a team. A row costs
// at most four mixed additions (about 1 us at m = 257); starting and joining
// a team cost 8 to 15 ms per call on this machine under load against 14 us
// for the whole serial comb, and the library's largest curve has 18 rows: no
// size pays, so the parallel comb gives the serial comb's result serially;
// tests lower the threshold to run the rows on a team.
[[nodiscard]] inline ParallelThreshold& CombRowsTeam() noexcept {
  static ParallelThreshold threshold{1u << 16};
  return threshold;
}

// Parallel comb: the rows in a team, then R := Σ 2^r · rows[r] serially.
// The team is the runtime's default, but never larger than the rows: a
// thread without a row would only add to the fork and the join.
template <unsigned m, class Affine, class Projective, class Curve>
void EvaluateCombMx(const CombTable<Affine>& table, const Curve& curve, int top, const uint32_t* k,
                    Projective* rows, Affine& out) noexcept {
  using P = TCombParams<m>;
  if (!CombRowsTeam().Pays(P::kRows)) {
    static_cast<void>(rows);
    EvaluateComb<m, Affine, Projective, Curve>(table, curve, top, k, out);
    return;
  }
  const int team = std::min(omp_get_max_threads(), P::kRows);
#pragma omp parallel num_threads(team)
  EvaluateCombRows<m, Affine, Projective, Curve>(table, curve, top, k, rows);
  Projective acc;
  acc.Reset();
  for (int r = P::kRows - 1; r >= 0; --r) {
    curve.DoubleProjective(acc, acc);
    curve.AddProjective(acc, rows[r], acc);
  }
  curve.ToAffine(acc, out);
}

}  // namespace lumvarin
