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
// Every entry is computed from G on its own, so the 255 indices can be shared
// out between threads without any exchange; the serial and the parallel
// build give the same table.
#pragma once

#include <emmintrin.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/core/bits.h"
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

// The four entries of index b (1..255), from G alone.
template <unsigned m, class Affine, class Projective, class Curve>
void BuildCombIndex(CombTable<Affine>& table, const Affine& g, const Curve& curve, unsigned b) noexcept {
  using P = TCombParams<m>;
  Projective acc;
  acc.Reset();
  for (uint32_t mask = 1u << HighestSetBit(b); mask != 0; mask >>= 1) {
    for (int i = 0; i < P::kToothSpacing; ++i) curve.DoubleProjective(acc, acc);
    if ((b & mask) != 0) curve.AddMixed(acc, g, acc);
  }
  curve.ToAffine(acc, table.At(b, 0));
  for (unsigned t = 1; t < P::kSubTables; ++t) {
    for (int i = 0; i < P::kRows; ++i) curve.DoubleProjective(acc, acc);
    curve.ToAffine(acc, table.At(b, t));
  }
}

template <class Affine>
void ResetCombIndexZero(CombTable<Affine>& table) noexcept {
  for (unsigned t = 0; t < 4; ++t) table.At(0, t).Reset();
}

}  // namespace comb

// Fills the table on the calling thread.
template <unsigned m, class Affine, class Projective, class Curve>
void BuildCombTable(CombTable<Affine>& table, const Affine& g, const Curve& curve) noexcept {
  comb::ResetCombIndexZero(table);
  for (unsigned b = 1; b < 256; ++b) comb::BuildCombIndex<m, Affine, Projective, Curve>(table, g, curve, b);
}

// The body of the parallel build: every thread of the enclosing region takes
// one contiguous block of the indices 1..255.
template <unsigned m, class Affine, class Projective, class Curve>
void BuildCombEntries(CombTable<Affine>& table, const Affine& g, const Curve& curve) noexcept {
#pragma omp for schedule(static)
  for (int b = 1; b < 256; ++b) {
    comb::BuildCombIndex<m, Affine, Projective, Curve>(table, g, curve, static_cast<unsigned>(b));
  }
}

// Fills the table with the runtime's default team. Must not run inside
// another operation on the same table.
template <unsigned m, class Affine, class Projective, class Curve>
void BuildCombTableMx(CombTable<Affine>& table, const Affine& g, const Curve& curve) noexcept {
  comb::ResetCombIndexZero(table);
#pragma omp parallel
  BuildCombEntries<m, Affine, Projective, Curve>(table, g, curve);
}

// Serial comb: out := k·G for top = TopBitIndex(k) below the covered width.
template <unsigned m, class Affine, class Projective, class Curve>
void EvaluateComb(const CombTable<Affine>& table, const Curve& curve, int top, const uint32_t* k,
                  Affine& out) noexcept {
  using P = TCombParams<m>;
  Projective acc;
  acc.Reset();
  for (int r = P::kRows - 1; r >= 0; --r) {
    curve.DoubleProjective(acc, acc);
    for (int t = P::kSubTables - 1; t >= 0; --t) {
      const unsigned idx = comb::CombIndex<m>(k, top, r, t);
      if (idx != 0) curve.AddMixed(acc, table.At(idx, static_cast<unsigned>(t)), acc);
    }
  }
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
// size pays, so the parallel comb gives the serial comb's result serially.
inline constexpr int kParallelCombMinRows = 1 << 16;

// Parallel comb: the rows in a team, then R := Σ 2^r · rows[r] serially.
// The team is the runtime's default, but never larger than the rows: a
// thread without a row would only add to the fork and the join.
template <unsigned m, class Affine, class Projective, class Curve>
void EvaluateCombMx(const CombTable<Affine>& table, const Curve& curve, int top, const uint32_t* k,
                    Projective* rows, Affine& out) noexcept {
  using P = TCombParams<m>;
  if constexpr (P::kRows < kParallelCombMinRows) {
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
