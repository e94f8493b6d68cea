// Shared pieces of the ring tests: the ring types of a size, registers from
// and to OpenSSL BIGNUMs, and the modulus shapes every test runs over.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <random>
#include <string>
#include <vector>

#include "crypto/ring/ring.h"
#include "tests/support/bn_bridge.h"

namespace lumvarin::test {

template <unsigned N>
using Reg = TBigReg<N>;

template <unsigned N>
using BR = TBarrettReducer<N, TLargeNum<N>>;
template <unsigned N>
using BR2 = TBarrettReducer2x<N, TLargeNum2x<N>>;
template <unsigned N>
using BRM = TBarrettReducerMx<N, TLargeNumMx<N>>;

// The three matched variant/reducer pairs of a ring class template.
template <template <unsigned, class, class, class> class Ring, unsigned N>
using Serial = Ring<N, TBigReg<N>, TLargeNum<N>, TBarrettReducer<N, TLargeNum<N>>>;
template <template <unsigned, class, class, class> class Ring, unsigned N>
using Two = Ring<N, TBigReg<N>, TLargeNum2x<N>, TBarrettReducer2x<N, TLargeNum2x<N>>>;
template <template <unsigned, class, class, class> class Ring, unsigned N>
using Loop = Ring<N, TBigReg<N>, TLargeNumMx<N>, TBarrettReducerMx<N, TLargeNumMx<N>>>;

template <unsigned N>
BnPtr Bn(const Reg<N>& r) {
  return ToBn(r.Single());
}
// A register of the double width as a BIGNUM (words 0 ... 2N/32 - 1).
template <unsigned N>
BnPtr BnDouble(const Reg<N>& r) {
  return ToBn(std::span<const uint32_t>(r.words, 2 * N / 32));
}
template <unsigned N>
Reg<N> FromBnOrFail(const BIGNUM* b) {
  Reg<N> r;
  EXPECT_TRUE(FromBn(b, r.Single())) << "value does not fit the register";
  return r;
}
template <unsigned N>
Reg<N> FromBnDouble(const BIGNUM* b) {
  Reg<N> r;
  EXPECT_TRUE(FromBn(b, r.Double())) << "value does not fit the double width";
  return r;
}

// A register holding one word.
template <unsigned N>
Reg<N> Word(uint32_t w) {
  Reg<N> r;
  r[0] = w;
  return r;
}

// x^e mod n by BN_mod_exp; the base is taken mod 2^N (its single width).
template <unsigned N>
Reg<N> PowBn(const Reg<N>& x, const Reg<N>& e, const Reg<N>& n) {
  BnCtxPtr ctx = NewBnCtx();
  BnPtr r(BN_new());
  BnPtr xb = ToBn(std::span<const uint32_t>(x.words, N / 32));
  BN_mod_exp(r.get(), xb.get(), Bn(e).get(), Bn(n).get(), ctx.get());
  return FromBnOrFail<N>(r.get());
}

// Single-width words equal (the whole register value, guard word included).
template <unsigned N>
::testing::AssertionResult SameValue(const Reg<N>& got, const Reg<N>& want) {
  for (size_t i = 0; i < TBigReg<N>::kSingleWords; ++i) {
    if (got[i] != want[i]) {
      return ::testing::AssertionFailure() << "word " << i << "\n got  " << WordsHex(got.Single())
                                           << "\n want " << WordsHex(want.Single());
    }
  }
  return ::testing::AssertionSuccess();
}

template <unsigned N>
Reg<N> RandomBelow(std::mt19937_64& rng, const Reg<N>& n) {
  BnPtr bn = Bn(n), r(BN_new());
  BnPtr x = NewBn();
  std::vector<uint32_t> w(N / 32);
  FillRandomWords(rng, w);
  BnPtr v = ToBn(w);
  BnCtxPtr ctx = NewBnCtx();
  BN_mod(r.get(), v.get(), bn.get(), ctx.get());
  return FromBnOrFail<N>(r.get());
}

// Modulus shapes: full size, a top word of 1, 2 or 3 (bit lengths 32j + 1,
// 32j + 2), a 64-bit and a 1000-bit modulus in a larger register, and one
// a word short of the full size (an odd word count at every size).
struct ModulusShape {
  std::string name;
  unsigned bits;  // exact bit length
};

template <unsigned N>
std::vector<ModulusShape> Shapes() {
  std::vector<ModulusShape> s = {{"full", N}, {"top word 1", N - 31}, {"top word 2", N - 30},
                                 {"top word 3", N - 30}, {"odd word count", N - 32}, {"64-bit", 64}};
  if (N > 1024) s.push_back({"1000-bit", 1000});
  if (N >= 512) s.push_back({"half", N / 2});
  return s;
}

// A random modulus of the shape; odd when asked for.
template <unsigned N>
Reg<N> MakeModulus(std::mt19937_64& rng, const ModulusShape& shape, bool odd) {
  Reg<N> n;
  RandomBits(rng, n.Single(), shape.bits);
  const size_t top = (shape.bits - 1) / 32;
  if (shape.name == "top word 1") n[top] = 1;
  if (shape.name == "top word 2") n[top] = 2;
  if (shape.name == "top word 3") n[top] = 3;
  if (odd) n[0] |= 1;
  return n;
}

}  // namespace lumvarin::test

namespace lumvarin::test {

// The sizes as gtest types, so that each size is a test case of its own.
template <unsigned N>
using Size = std::integral_constant<unsigned, N>;
using IntegerSizes = ::testing::Types<Size<256>, Size<512>, Size<768>, Size<1024>, Size<1536>, Size<2048>, Size<3072>,
                                      Size<3584>, Size<3840>, Size<4096>, Size<7168>, Size<7680>, Size<8192>,
                                      Size<15360>, Size<16384>>;
using ModulusSizes = ::testing::Types<Size<512>, Size<1024>, Size<1536>, Size<2048>, Size<3072>, Size<4096>,
                                      Size<7168>, Size<7680>, Size<8192>, Size<15360>, Size<16384>>;

// The sanitizer build (unoptimised, instrumented) runs the long power tests
// only up to this size; the normal build runs every size.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr unsigned kLongTestMaxBits = 8192;
#else
inline constexpr unsigned kLongTestMaxBits = 16384;
#endif

// Names the typed cases by their size.
struct SizeName {
  template <class T>
  static std::string GetName(int) {
    return std::to_string(T::value);
  }
};

}  // namespace lumvarin::test
