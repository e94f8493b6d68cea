// Parallel forms of the integer-side products. They give, word for word, the
// result of MulProductScan / SqrProductScan for every operand, team size and
// division of the work, read only words 0 ... K - 1 of the operands and
// overwrite all 2K + 1 result words.
//
//  * 2x: the low half of the columns and the high half run as the two
//    sections of a region of two threads (num_threads(2) on this region
//    only); the calling thread then adds the low half's carry into the high
//    half. A team of one runs both sections in turn.
//  * Mx: every column sum is formed independently, in two statically
//    scheduled loops (low columns, then high ones, so each thread's cheap
//    block of the first loop pairs with a costly block of the second) on the
//    runtime's default team, into column sums on the caller's stack; the
//    calling thread then resolves the carries column by column.
//
// Neither changes the runtime's settings. A call from inside another
// parallel region gets a team of its own only when nested parallelism is on
// (EnableNestedParallelism), and no call gets one while threads are
// forbidden (TeamsAllowed); otherwise it runs on the calling thread alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/mp/number.h"
#include "crypto/mp/parallel.h"
#include "crypto/mp/product.h"

namespace lumvarin {
namespace mp_detail {

// The 2x join: adds the 128-bit low-half carry into words K ... 2K - 1,
// stopping at the first zero carry.
template <size_t K>
inline void JoinCarry(uint32_t* result, const ColumnSum& carry) noexcept {
  const uint32_t add[4] = {static_cast<uint32_t>(carry.lo), static_cast<uint32_t>(carry.lo >> 32),
                           static_cast<uint32_t>(carry.hi), static_cast<uint32_t>(carry.hi >> 32)};
  uint64_t c = 0;
  for (size_t i = K; i < 2 * K; ++i) {
    const size_t j = i - K;
    if (j >= 4 && c == 0) break;
    c += static_cast<uint64_t>(result[i]) + (j < 4 ? add[j] : 0);
    result[i] = static_cast<uint32_t>(c);
    c >>= 32;
  }
}

template <size_t K, class Column>
inline void TwoThreadProduct(uint32_t* result, Column column) noexcept {
  static_assert(K % 2 == 0, "the halves split on a limb boundary");
  constexpr size_t L = kLimbs<K>;
  ColumnSum low_carry;
#pragma omp parallel sections num_threads(2) shared(result, column, low_carry) if (TeamsAllowed())
  {
#pragma omp section
    low_carry = ScanColumns<L>(result, 0, L, column);
#pragma omp section
    {
      const ColumnSum top = ScanColumns<L>(result, L, 2 * L - 1, column);
      StoreLimb(result + 2 * (2 * L - 1), top.lo);
    }
  }
  JoinCarry<K>(result, low_carry);
  result[2 * K] = 0;
}

// Column sums of one product, on the calling thread's stack.
template <size_t L>
struct ProductColumnSums {
  ColumnSum column[2 * L - 1];
};

template <size_t K, class Column>
inline void ParallelLoopProduct(uint32_t* result, Column column) noexcept {
  static_assert(K % 2 == 0);
  constexpr long L = static_cast<long>(kLimbs<K>);
  ProductColumnSums<L> sums;
#pragma omp parallel shared(sums, column) if (TeamsAllowed())
  {
#pragma omp for schedule(static) nowait
    for (long c = 0; c < L; ++c) sums.column[c] = column(static_cast<size_t>(c));
#pragma omp for schedule(static) nowait
    for (long c = L; c < 2 * L - 1; ++c) sums.column[c] = column(static_cast<size_t>(c));
  }
  Limb c0 = 0, c1 = 0;
  for (long c = 0; c < 2 * L - 1; ++c) {
    ColumnSum s = sums.column[c];
    AddCarry(s, c0, c1);
    StoreLimb(result + 2 * c, s.lo);
    c0 = s.hi;
    c1 = s.top;
  }
  StoreLimb(result + 2 * (2 * L - 1), c0);
  result[2 * K] = 0;
}

// The two drivers above, by name.
enum class ColumnDriver { kTwoThreads, kParallelLoop };

template <size_t K, ColumnDriver kDriver, class Column>
inline void DriveColumns(uint32_t* result, Column column) noexcept {
  if constexpr (kDriver == ColumnDriver::kTwoThreads) {
    TwoThreadProduct<K>(result, column);
  } else {
    ParallelLoopProduct<K>(result, column);
  }
}

// The K-word operands as limbs and their product's (or square's) columns,
// run by the driver.
template <size_t K, ColumnDriver kDriver>
inline void MulColumns(uint32_t* result, const uint32_t* a, const uint32_t* b) noexcept {
  constexpr size_t L = kLimbs<K>;
  Limb al[L], bl[L];
  LoadLimbs<K>(al, a);
  LoadLimbs<K>(bl, b);
  DriveColumns<K, kDriver>(result, [&](size_t c) { return MulColumn<L>(al, bl, c); });
}

template <size_t K, ColumnDriver kDriver>
inline void SqrColumns(uint32_t* result, const uint32_t* a) noexcept {
  constexpr size_t L = kLimbs<K>;
  Limb al[L];
  LoadLimbs<K>(al, a);
  DriveColumns<K, kDriver>(result, [&](size_t c) { return SqrColumn<L>(al, c); });
}

}  // namespace mp_detail

template <size_t D>
  requires(D % 4 == 1)
inline void MulProductScan2x(WordSpan<D> result, WordsOf<(D - 1) / 2 + 1> auto a,
                             WordsOf<(D - 1) / 2 + 1> auto b) noexcept {
  mp_detail::MulColumns<(D - 1) / 2, mp_detail::ColumnDriver::kTwoThreads>(result.data(), a.data(), b.data());
}

template <size_t D>
  requires(D % 4 == 1)
inline void SqrProductScan2x(WordSpan<D> result, WordsOf<(D - 1) / 2 + 1> auto a) noexcept {
  mp_detail::SqrColumns<(D - 1) / 2, mp_detail::ColumnDriver::kTwoThreads>(result.data(), a.data());
}

template <size_t D>
  requires(D % 4 == 1)
inline void MulProductScanMx(WordSpan<D> result, WordsOf<(D - 1) / 2 + 1> auto a,
                             WordsOf<(D - 1) / 2 + 1> auto b) noexcept {
  mp_detail::MulColumns<(D - 1) / 2, mp_detail::ColumnDriver::kParallelLoop>(result.data(), a.data(), b.data());
}

template <size_t D>
  requires(D % 4 == 1)
inline void SqrProductScanMx(WordSpan<D> result, WordsOf<(D - 1) / 2 + 1> auto a) noexcept {
  mp_detail::SqrColumns<(D - 1) / 2, mp_detail::ColumnDriver::kParallelLoop>(result.data(), a.data());
}

}  // namespace lumvarin
