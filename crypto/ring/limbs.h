// Limb-level helpers of the rings: registers read and written as 64-bit
// limbs, and products of operands whose length is known only at run time
// (the modulus of a ring may be much shorter than the ring's size), with the
// column sums formed serially, on two threads or as a parallel loop.
//
// A register's words are 16-byte aligned and little-endian, so limb i is
// words 2i and 2i + 1. The limb views below are typed may_alias, which makes
// reading the 32-bit words as limbs well defined for the compiler.
#pragma once

#include <omp.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/core/parallel_threshold.h"
#include "crypto/mp/number.h"
#include "crypto/mp/parallel.h"
#include "crypto/mp/product.h"

namespace lumvarin {
namespace ring_detail {

using mp_detail::ColumnSum;
using mp_detail::Limb;

typedef uint64_t __attribute__((__may_alias__)) AliasLimb;

template <unsigned N>
[[nodiscard]] inline AliasLimb* LimbsOf(TBigReg<N>& r) noexcept {
  return reinterpret_cast<AliasLimb*>(r.words);
}
template <unsigned N>
[[nodiscard]] inline const AliasLimb* LimbsOf(const TBigReg<N>& r) noexcept {
  return reinterpret_cast<const AliasLimb*>(r.words);
}

// How the columns of a product are spread over threads.
enum class Team { kSerial, kTwo, kLoop };

// The Barrett reduction's products run their column sums on a team from
// this many limbs per operand on; below it they stay on the calling thread
// in every flavour, so the two-thread and parallel-loop flavours run
// serially at every ring size (tests lower it to run the teams). Measured
// on the 15-core bench machine, shared with other builds: the column-sum
// teams below lost to the serial mulx product at every ring size (at 16384
// bits the two-thread one ran 0.42x OpenSSL's against 1.14x serial, the
// parallel loop 0.13x). A two-thread Montgomery
// product on mulx rows (each thread half of the rows of a b, the reduction
// on the calling thread, same limbs) against the serial one: at load 19-25,
// 4096 bits 0.56-0.80x, 8192 bits 0.73-1.26x, 16384 bits 1.23-1.89x; at
// load 30-35, 16384 bits 0.21x (977 against 203 us: a second thread is not
// to be had on a loaded machine). Neither pays reliably below 16384 bits,
// nor at 16384 on a busy host, so none is used.
[[nodiscard]] inline ParallelThreshold& BarrettProductTeam() noexcept {
  static ParallelThreshold threshold{512};
  return threshold;
}
// The same measurements keep a ring's products and squares on the serial
// kernel below this many bits, whatever the variant (see int_ring.h).
[[nodiscard]] inline ParallelThreshold& RingProductTeam() noexcept {
  static ParallelThreshold threshold{64 * 512};
  return threshold;
}

// Column c of a (la limbs) times b (lb limbs), without the incoming carry.
inline ColumnSum RectColumn(const Limb* a, size_t la, const Limb* b, size_t lb, size_t c) noexcept {
  Limb lo = 0, hi = 0, top = 0;
  const size_t first = c + 1 > lb ? c + 1 - lb : 0;
  const size_t last = c < la - 1 ? c : la - 1;
  if (first > last) return ColumnSum{};
  const Limb* ai = a + first;
  const Limb* bj = b + (c - first);
  size_t n = last - first + 1;
  for (; n >= 4; n -= 4, ai += 4, bj -= 4) {
    mp_detail::MulAdd(lo, hi, top, ai[0], bj[0]);
    mp_detail::MulAdd(lo, hi, top, ai[1], bj[-1]);
    mp_detail::MulAdd(lo, hi, top, ai[2], bj[-2]);
    mp_detail::MulAdd(lo, hi, top, ai[3], bj[-3]);
  }
  for (; n != 0; --n, ++ai, --bj) mp_detail::MulAdd(lo, hi, top, ai[0], bj[0]);
  return ColumnSum{lo, hi, top};
}

// Number of limb products in columns [0, c) of an la x lb product.
inline size_t TermsBelow(size_t la, size_t lb, size_t c) noexcept {
  size_t terms = 0;
  for (size_t i = 0; i < c; ++i) {
    const size_t first = i + 1 > lb ? i + 1 - lb : 0;
    const size_t last = i < la - 1 ? i : la - 1;
    if (last >= first) terms += last - first + 1;
  }
  return terms;
}

// Column sums [0, cols) of a * b on a team (two sections split where the
// halves hold the same number of products, or a loop over the columns),
// then the carries resolved in one serial pass from the bottom.
template <size_t MaxCols, Team T>
inline void TeamProduct(Limb* out, const Limb* a, size_t la, const Limb* b, size_t lb, size_t cols) noexcept {
  ColumnSum sums[MaxCols];
  if constexpr (T == Team::kTwo) {
    const size_t total = TermsBelow(la, lb, cols);
    size_t split = cols / 2;
    while (split > 1 && TermsBelow(la, lb, split) > total / 2) --split;
    while (split + 1 < cols && TermsBelow(la, lb, split) < total / 2) ++split;
#pragma omp parallel sections num_threads(2) default(none) shared(sums, a, la, b, lb, cols, split) \
    if (TeamsAllowed())
    {
#pragma omp section
      for (size_t c = 0; c < split; ++c) sums[c] = RectColumn(a, la, b, lb, c);
#pragma omp section
      for (size_t c = split; c < cols; ++c) sums[c] = RectColumn(a, la, b, lb, c);
    }
  } else {
    const long n = static_cast<long>(cols);
#pragma omp parallel for schedule(static, 1) default(none) shared(sums, a, la, b, lb, n) if (TeamsAllowed())
    for (long c = 0; c < n; ++c) sums[c] = RectColumn(a, la, b, lb, static_cast<size_t>(c));
  }
  Limb c0 = 0, c1 = 0;
  for (size_t c = 0; c < cols; ++c) {
    ColumnSum s = sums[c];
    mp_detail::AddCarry(s, c0, c1);
    out[c] = s.lo;
    c0 = s.hi;
    c1 = s.top;
  }
}

// out[0 .. cols) = (a * b) mod 2^(64 cols), for la, lb >= 1 and
// cols <= MaxCols. Every team gives the same limbs, since column sums are
// exact; operands shorter than BarrettProductTeam() stay on the calling
// thread.
template <size_t MaxCols, Team T>
inline void RectProduct(Limb* out, const Limb* a, size_t la, const Limb* b, size_t lb, size_t cols) noexcept {
  if constexpr (T != Team::kSerial) {
    if (BarrettProductTeam().Pays(static_cast<unsigned>(la < lb ? la : lb))) {
      return TeamProduct<MaxCols, T>(out, a, la, b, lb, cols);
    }
  }
  Limb c0 = 0, c1 = 0;
  for (size_t c = 0; c < cols; ++c) {
    ColumnSum s = RectColumn(a, la, b, lb, c);
    mp_detail::AddCarry(s, c0, c1);
    out[c] = s.lo;
    c0 = s.hi;
    c1 = s.top;
  }
}

// Compares a and b over n limbs: 1, 0 or -1.
inline int CompareLimbs(const Limb* a, const Limb* b, size_t n) noexcept {
  while (n-- > 0) {
    if (a[n] != b[n]) return a[n] > b[n] ? 1 : -1;
  }
  return 0;
}

// a -= b over n limbs; returns the borrow.
inline unsigned char SubLimbs(Limb* a, const Limb* b, size_t n) noexcept {
  unsigned char borrow = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned long long d;
    borrow = _subborrow_u64(borrow, a[i], b[i], &d);
    a[i] = d;
  }
  return borrow;
}

// Writes a value of n limbs into the single width of a register (N/32 + 1
// words), clearing the words above it.
template <unsigned N>
inline void StoreSingle(TBigReg<N>& out, const Limb* v, size_t n) noexcept {
  std::memcpy(out.words, v, 8 * n);
  std::memset(out.words + 2 * n, 0, 4 * (TBigReg<N>::kSingleWords - 2 * n));
}

}  // namespace ring_detail
}  // namespace lumvarin
