// Arithmetic variants of the integer side. A variant holds no data: it names
// the register type of its size and the product kernels every ring, reducer
// and RSA class above uses. The three variants of a size give identical
// words; they differ only in how many threads a product takes.
#pragma once

#include <concepts>

#include "crypto/mp/number.h"
#include "crypto/mp/product.h"
#include "crypto/mp/product_parallel.h"

namespace lumvarin {

// What rings and reducers rely on: Mul writes the double-width product of
// two single-width registers into a third register (which must be distinct
// from both operands), Sqr the square.
template <class V>
concept LargeNumVariant = requires(typename V::Reg& r, const typename V::Reg& a) {
  { V::kBits } -> std::convertible_to<unsigned>;
  requires std::same_as<typename V::Reg, TBigReg<V::kBits>>;
  { V::Mul(r, a, a) } noexcept;
  { V::Sqr(r, a) } noexcept;
};

// Serial product scanning.
template <unsigned N>
struct TLargeNum {
  static constexpr unsigned kBits = N;
  using Reg = TBigReg<N>;
  static void Mul(Reg& r, const Reg& a, const Reg& b) noexcept { MulProductScan(r.Double(), a.Single(), b.Single()); }
  static void Sqr(Reg& r, const Reg& a) noexcept { SqrProductScan(r.Double(), a.Single()); }
};

// Low and high column halves on a team of two threads.
template <unsigned N>
struct TLargeNum2x {
  static constexpr unsigned kBits = N;
  using Reg = TBigReg<N>;
  static void Mul(Reg& r, const Reg& a, const Reg& b) noexcept {
    MulProductScan2x(r.Double(), a.Single(), b.Single());
  }
  static void Sqr(Reg& r, const Reg& a) noexcept { SqrProductScan2x(r.Double(), a.Single()); }
};

// Column sums as parallel loops on the default team.
template <unsigned N>
struct TLargeNumMx {
  static constexpr unsigned kBits = N;
  using Reg = TBigReg<N>;
  static void Mul(Reg& r, const Reg& a, const Reg& b) noexcept {
    MulProductScanMx(r.Double(), a.Single(), b.Single());
  }
  static void Sqr(Reg& r, const Reg& a) noexcept { SqrProductScanMx(r.Double(), a.Single()); }
};

}  // namespace lumvarin

namespace lumvarin {
static_assert(LargeNumVariant<TLargeNum<2048>>);
static_assert(LargeNumVariant<TLargeNum2x<2048>>);
static_assert(LargeNumVariant<TLargeNumMx<2048>>);
}  // namespace lumvarin
