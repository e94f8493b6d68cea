// Fixed-base comb for k·G: the table of a group's generator and the two ways
// of evaluating it, and the packed tables and masked scans of the secret
// comb.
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

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "crypto/core/bits.h"
#include "crypto/core/cpu_features.h"
#include "crypto/core/helper_thread.h"
#include "crypto/core/parallel_threshold.h"
#include "crypto/core/wipe.h"
#include "crypto/mp/number.h"
#include "crypto/mp/parallel.h"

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

// How the lookups read a packed table: 128, 256 or 512 bits per load, by
// what the processor has (asked when the table is packed).
enum class CombScan : uint8_t { kSse2, kAvx2, kAvx512 };

[[nodiscard]] inline CombScan BestCombScan() noexcept {
  // The widest scan uses AVX-512F instructions only; the library's test asks
  // for F and VL, so a processor with F but without VL scans with AVX2.
  if (HasAvx512Vl() != 0) return CombScan::kAvx512;
  return HasAvx2() != 0 ? CombScan::kAvx2 : CombScan::kSse2;
}

// The coordinates of a comb table without the point objects around them,
// for the lookups that scan a whole sub-table. An entry is x then y, Words
// words each, padded to whole 128-bit lanes; sub-table t keeps lane q of its
// Indices entries side by side in index order (plane q), so that a scan
// reads each plane from start to end with aligned loads of one, two or four
// entries at once. The prime curves keep all 256 entries of a sub-table; the
// binary curves keep the 128 entries of the signed comb
// (PackSignedCombTable), which negates an entry for the price of a masked
// XOR.
template <size_t Words, unsigned Indices = 256>
struct PackedCombTable {
  static constexpr unsigned kIndices = Indices;
  static constexpr size_t kEntryWords = (2 * Words + 3) / 4 * 4;
  static constexpr size_t kEntryLanes = kEntryWords / 4;
  static constexpr size_t kPlaneWords = 4 * Indices;
  static_assert(Indices % 4 == 0);
  // The entries start at the first 64-byte boundary of the storage (the
  // objects holding a table are only 16-byte aligned).
  alignas(16) std::array<uint32_t, 4 * Indices * kEntryWords + 12> storage;
  CombScan scan = CombScan::kSse2;
  // False when an entry of the signed table is the point at infinity, which
  // the fixed sums cannot take: the secret k·G then takes the ladder.
  bool usable = true;

  [[nodiscard]] const uint32_t* SubTable(unsigned t) const noexcept { return Base() + Indices * kEntryWords * t; }
  // Word i of entry (b, t).
  [[nodiscard]] uint32_t& Word(unsigned b, unsigned t, size_t i) noexcept {
    return const_cast<uint32_t*>(Base())[Indices * kEntryWords * t + kPlaneWords * (i / 4) + 4 * b + i % 4];
  }
  [[nodiscard]] const uint32_t* Base() const noexcept {
    const auto a = reinterpret_cast<uintptr_t>(storage.data());
    return storage.data() + ((64 - (a & 63)) & 63) / 4;
  }
  // e := entry (b, t): x, y and zero padding.
  void Put(unsigned b, unsigned t, const uint32_t* x, const uint32_t* y) noexcept {
    for (size_t i = 0; i < kEntryWords; ++i) Word(b, t, i) = i < Words ? x[i] : (i < 2 * Words ? y[i - Words] : 0u);
  }
};

// The packed table a curve family's secret comb reads: signed (128 entries
// per sub-table) over polynomial coordinates, all 256 over prime ones.
template <class Num>
inline constexpr unsigned kSecretCombIndices = std::is_same_v<Num, TBigNum<Num::kBits>> ? 256 : 128;
template <class Num>
using SecretCombTable = PackedCombTable<Num::kDataWords, kSecretCombIndices<Num>>;

// packed := the coordinates of table (index 0 included).
template <size_t Words, class Affine>
void PackCombTable(const CombTable<Affine>& table, PackedCombTable<Words>& packed) noexcept {
  packed.scan = BestCombScan();
  packed.usable = true;
  for (unsigned t = 0; t < 4; ++t) {
    for (unsigned b = 0; b < 256; ++b) packed.Put(b, t, table.At(b, t).x.words, table.At(b, t).y.words);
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

// out[0 .. 4·L) := entry idx of the Entries entries at planes (lane q of
// entry b at word 4·(q·Entries + b)), read the same way for every idx: every
// entry is loaded and all but the wanted one masked away, so neither the
// addresses touched nor the branches taken depend on idx. The accumulators
// (one per lane) are named by a pack rather than looped over, so that they
// stay in registers. planes 64-byte aligned, out 16-byte aligned.
template <unsigned Entries, size_t... Q>
inline void ScanEntrySse2(const uint32_t* planes, unsigned idx, uint32_t* out, std::index_sequence<Q...>) noexcept {
  const __m128i* p = reinterpret_cast<const __m128i*>(planes);
  __m128i acc[sizeof...(Q)] = {((void)Q, _mm_setzero_si128())...};
  const __m128i want = _mm_set1_epi32(static_cast<int>(idx));
  const __m128i step = _mm_set1_epi32(1);
  __m128i index = _mm_setzero_si128();
  for (unsigned b = 0; b < Entries; ++b) {
    const __m128i mask = _mm_cmpeq_epi32(index, want);  // all ones for b = idx
    ((acc[Q] = _mm_or_si128(acc[Q], _mm_and_si128(_mm_load_si128(p + Q * Entries + b), mask))), ...);
    index = _mm_add_epi32(index, step);
  }
  (_mm_store_si128(reinterpret_cast<__m128i*>(out) + Q, acc[Q]), ...);
}

// Two entries per load; the halves of each accumulator are joined at the end.
template <unsigned Entries, size_t... Q>
__attribute__((target("avx2"))) inline void ScanEntryAvx2(const uint32_t* planes, unsigned idx, uint32_t* out,
                                                          std::index_sequence<Q...>) noexcept {
  const __m256i* p = reinterpret_cast<const __m256i*>(planes);
  __m256i acc[sizeof...(Q)] = {((void)Q, _mm256_setzero_si256())...};
  const __m256i want = _mm256_set1_epi32(static_cast<int>(idx));
  const __m256i step = _mm256_set1_epi32(2);
  __m256i index = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
  for (unsigned b = 0; b < Entries / 2; ++b) {
    const __m256i mask = _mm256_cmpeq_epi32(index, want);
    ((acc[Q] = _mm256_or_si256(acc[Q], _mm256_and_si256(_mm256_load_si256(p + Q * (Entries / 2) + b), mask))), ...);
    index = _mm256_add_epi32(index, step);
  }
  (_mm_store_si128(reinterpret_cast<__m128i*>(out) + Q,
                   _mm_or_si128(_mm256_castsi256_si128(acc[Q]), _mm256_extracti128_si256(acc[Q], 1))),
   ...);
}

// The OR of the four 128-bit lanes of v.
// (The masked forms with every lane selected: the unmasked intrinsics of
// this compiler start from an undefined register and warn.)
__attribute__((target("avx512f"))) inline __m128i JoinLanes(__m512i v) noexcept {
  v = _mm512_or_si512(v, _mm512_mask_shuffle_i64x2(v, 0xff, v, v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm512_or_si512(v, _mm512_mask_shuffle_i64x2(v, 0xff, v, v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm512_mask_extracti32x4_epi32(_mm_setzero_si128(), 0xf, v, 0);
}

// Four entries per load, merged under the compare's mask register.
template <unsigned Entries, size_t... Q>
__attribute__((target("avx512f"))) inline void ScanEntryAvx512(const uint32_t* planes, unsigned idx, uint32_t* out,
                                                               std::index_sequence<Q...>) noexcept {
  const __m512i* p = reinterpret_cast<const __m512i*>(planes);
  __m512i acc[sizeof...(Q)] = {((void)Q, _mm512_setzero_si512())...};
  const __m512i want = _mm512_set1_epi32(static_cast<int>(idx));
  const __m512i step = _mm512_set1_epi32(4);
  __m512i index = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
  for (unsigned b = 0; b < Entries / 4; ++b) {
    const __mmask16 mask = _mm512_cmpeq_epi32_mask(index, want);
    ((acc[Q] = _mm512_mask_or_epi32(acc[Q], mask, acc[Q], _mm512_load_si512(p + Q * (Entries / 4) + b))), ...);
    index = _mm512_add_epi32(index, step);
  }
  (_mm_store_si128(reinterpret_cast<__m128i*>(out) + Q, JoinLanes(acc[Q])), ...);
}

// out := entry idx < Entries (Lanes lanes of 128 bits) of the planes of one
// sub-table, by the scan the table was packed for.
template <size_t Lanes, unsigned Entries>
inline void ScanEntry(const uint32_t* planes, unsigned idx, uint32_t* out, CombScan scan) noexcept {
  static_assert(Entries % 4 == 0);
  switch (scan) {
    case CombScan::kAvx512:
      ScanEntryAvx512<Entries>(planes, idx, out, std::make_index_sequence<Lanes>{});
      break;
    case CombScan::kAvx2:
      ScanEntryAvx2<Entries>(planes, idx, out, std::make_index_sequence<Lanes>{});
      break;
    case CombScan::kSse2:
      ScanEntrySse2<Entries>(planes, idx, out, std::make_index_sequence<Lanes>{});
      break;
  }
}

// The coordinates of entry (idx, t) into x and y (Words words each, the
// words above them left alone), by ScanEntry over sub-table t.
template <size_t Words, unsigned Indices>
inline void SelectEntry(const PackedCombTable<Words, Indices>& table, unsigned idx, unsigned t, uint32_t* x,
                        uint32_t* y) noexcept {
  using T = PackedCombTable<Words, Indices>;
  alignas(16) uint32_t acc[T::kEntryWords];
  ScanEntry<T::kEntryLanes, Indices>(table.SubTable(t), idx, acc, table.scan);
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

// The signed comb. An odd k below 2^L (L = 32·s, the covered width) is
// Σ_{p < L} (2·bit p of c − 1)·2^p for c = (k >> 1) + 2^(L − 1), so every
// tooth stands for +1 or −1 and no comb index is empty. An index whose top
// tooth is −1 is the negation of its complement, so a sub-table needs only
// the 128 indices whose top tooth is +1: entry i of sub-table t is
//   2^(t·s)·(2^(7·d) + Σ_{j < 7} (2·bit j of i − 1)·2^(j·d))·G
//     = [128 + i][t] − [127 − i][t]
// of the unsigned table ([0][t] the point at infinity). Against the 256
// entries of the unsigned comb this halves every scan and the table (40 KB
// at m = 257, within the first-level cache), for one masked negation per
// lookup and the one subtraction n − k of an even k. Measured at m = 257 on
// one core (DSTU 4145 signing, bench_sig_dstu4145): 24-33 us with the
// 256-entry scans read 128 bits per load, entry after entry (about 17 us
// of it in the 36 scans); 12.5-16 us with the signed table read plane by
// plane 512 bits per load, of which the scans take about 1.2 us, the 35
// mixed sums about 6 us and the fixed inversion about 3 us. Fewer teeth
// would shrink the scans further but add a mixed sum (about 0.17 us) per
// tooth dropped from every 32, more than the scan saves; eight teeth keep
// the unsigned comb's rows and tooth positions.

// The signed-digit form c of the odd k (see above): c := (k >> 1) + 2^(L − 1),
// over Words words of k (at least s).
template <unsigned m, size_t Words>
void SignedCombDigits(const uint32_t* k, uint32_t* c) noexcept {
  constexpr int kTop = TCombParams<m>::kCoveredBits - 1;
  static_assert(kTop / 32 < static_cast<int>(Words));
  for (size_t i = 0; i < Words; ++i) c[i] = (k[i] >> 1) | (i + 1 < Words ? k[i + 1] << 31 : 0u);
  c[kTop / 32] |= 1u << (kTop % 32);
}

// The signed lookup of sub-table t in row r over the digits c: the entry
// index (below 128) and all ones when the entry is to be negated, else zero.
template <unsigned m>
[[nodiscard]] inline unsigned SignedCombIndex(const uint32_t* c, int r, int t, uint32_t& negate) noexcept {
  const unsigned raw = CombIndex<m>(c, TCombParams<m>::kCoveredBits - 1, r, t);
  negate = ((raw >> 7) & 1u) - 1u;  // all ones when the top tooth is −1
  return (raw ^ negate) & 127u;
}

// packed := the signed table of table (built), on the calling thread: the
// 128 differences of each sub-table by mixed sums, then brought to affine
// form with one inversion per sub-table. An entry at infinity (a scalar of
// the sum a multiple of the order) marks the table unusable.
template <unsigned m, class Affine, class Projective, class Curve, size_t Words>
void PackSignedCombTable(const CombTable<Affine>& table, const Curve& curve,
                         PackedCombTable<Words, 128>& packed) noexcept {
  using Element = typename Affine::Number;
  packed.scan = BestCombScan();
  packed.usable = true;
  Element x[128], y[128], z[128], prefix[128];
  for (unsigned t = 0; t < 4; ++t) {
    Projective acc;
    for (unsigned i = 0; i < 128; ++i) {
      const Affine& plus = table.At(128 + i, t);
      if (plus.IsInfinity()) {
        acc.Reset();
      } else {
        AffineToProjective(acc, plus);
      }
      if (i != 127 && !table.At(127 - i, t).IsInfinity()) {
        Affine minus;
        CopyAffinePoint(minus, table.At(127 - i, t));
        curve.Negate(minus);
        curve.AddMixed(acc, minus, acc);
      }
      x[i] = acc.X;
      y[i] = acc.Y;
      z[i] = acc.Z;
    }
    if (!NormalizeProjectiveBatch<Affine>(*curve.GetField(), 128, z, prefix,
                                          [&](int j) -> Element& { return x[j]; },
                                          [&](int j) -> Element& { return y[j]; })) {
      packed.usable = false;  // some entry is the point at infinity
      return;
    }
    for (unsigned i = 0; i < 128; ++i) packed.Put(i, t, x[i].words, y[i].words);
  }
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
#pragma omp parallel num_threads(team) if (TeamsAllowed())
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
