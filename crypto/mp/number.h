// Fixed-width multiprecision numbers.
//
// Layout shared by every type here:
//   * unsigned little-endian array of 32-bit words: bit b is bit b%32 of word
//     b/32; a binary polynomial keeps the coefficient of x^j in bit j;
//   * a type of N bits has L = ceil(N/128) 128-bit lanes of data and occupies
//     2L + 1 lanes (8L + 4 words), 16-byte aligned: room for a double-width
//     value of whole lanes plus one word;
//   * every number starts zeroed; a value narrower than the storage lives in
//     the low words.
//
// Widths (words) an operation treats as its operand:
//             single (kSingleWords)     double (kDoubleWords)
//   TBigReg   N/32 + 1                  2N/32 + 1          (N multiple of 128)
//   TBigNum   ceil(N/32) + 1            2 ceil(N/32) + 1
//   TBigPoly  ceil(m/32) + 1 for shifts; cleared and XOR-added over
//             kPolyWords = 4L + 1; products within 2*4L + 1 words.
// The top word of the single width is a guard word: zero for a reduced value,
// it takes the carry of an addition or a one-bit left shift.
//
// The kernels are free functions of a word count over fixed-extent spans
// (WordSpan<W>); the accessors below hand out the prefixes of each width.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include "crypto/core/bits.h"
#include "crypto/mp/sizes.h"

namespace lumvarin {

template <size_t W>
using WordSpan = std::span<uint32_t, W>;
template <size_t W>
using ConstWordSpan = std::span<const uint32_t, W>;

// A fixed-extent span of exactly W words, writable or read-only: the input
// operands of the kernels, so that both forms bind without a cast.
template <class S, size_t W>
concept WordsOf = std::same_as<std::remove_cvref_t<S>, std::span<uint32_t, W>> ||
                  std::same_as<std::remove_cvref_t<S>, std::span<const uint32_t, W>>;

// Extent of a word span type; 0 for anything else (so that a default template
// argument built on it fails softly on a non-span).
template <class S>
struct ExtentOf : std::integral_constant<size_t, 0> {};
template <class T, size_t E>
struct ExtentOf<std::span<T, E>> : std::integral_constant<size_t, E> {};
template <class S>
inline constexpr size_t kExtentOf = ExtentOf<std::remove_cvref_t<S>>::value;

// Any fixed-extent word span (the first operand of a read-only kernel).
template <class S>
concept FixedWords = kExtentOf<S> != 0 && kExtentOf<S> != std::dynamic_extent && WordsOf<S, kExtentOf<S>>;

template <size_t W>
[[nodiscard]] constexpr ConstWordSpan<W> AsConst(WordsOf<W> auto s) noexcept {
  return ConstWordSpan<W>(s.data(), W);
}

// Views of W words at an address, for code that walks raw word arrays.
template <size_t W>
[[nodiscard]] constexpr WordSpan<W> WordsAt(uint32_t* p) noexcept {
  return WordSpan<W>(p, W);
}
template <size_t W>
[[nodiscard]] constexpr ConstWordSpan<W> WordsAt(const uint32_t* p) noexcept {
  return ConstWordSpan<W>(p, W);
}

[[nodiscard]] constexpr size_t CeilDiv(size_t a, size_t b) noexcept { return (a + b - 1) / b; }

// Storage common to all number types: 2L + 1 lanes of 128 bits.
template <unsigned Bits>
struct alignas(16) TNumberStorage {
  static constexpr unsigned kBits = Bits;
  static constexpr size_t kLanes = CeilDiv(Bits, 128);
  static constexpr size_t kLaneWords = 4 * kLanes;                // K: whole data lanes
  static constexpr size_t kStorageWords = 4 * (2 * kLanes + 1);   // 2L + 1 lanes

  uint32_t words[kStorageWords] = {};

  [[nodiscard]] constexpr uint32_t* data() noexcept { return words; }
  [[nodiscard]] constexpr const uint32_t* data() const noexcept { return words; }
  [[nodiscard]] constexpr uint32_t& operator[](size_t i) noexcept { return words[i]; }
  [[nodiscard]] constexpr uint32_t operator[](size_t i) const noexcept { return words[i]; }

  // The first W words (W within the storage).
  template <size_t W>
  [[nodiscard]] constexpr WordSpan<W> Prefix() noexcept {
    static_assert(W <= kStorageWords);
    return WordSpan<W>(words, W);
  }
  template <size_t W>
  [[nodiscard]] constexpr ConstWordSpan<W> Prefix() const noexcept {
    static_assert(W <= kStorageWords);
    return ConstWordSpan<W>(words, W);
  }
  [[nodiscard]] constexpr WordSpan<kStorageWords> Storage() noexcept { return Prefix<kStorageWords>(); }
  [[nodiscard]] constexpr ConstWordSpan<kStorageWords> Storage() const noexcept {
    return Prefix<kStorageWords>();
  }
  // 2L whole lanes: the double width of whole lanes (without the extra word).
  [[nodiscard]] constexpr WordSpan<2 * kLaneWords> Lanes() noexcept { return Prefix<2 * kLaneWords>(); }
  [[nodiscard]] constexpr ConstWordSpan<2 * kLaneWords> Lanes() const noexcept {
    return Prefix<2 * kLaneWords>();
  }

  constexpr void Clear() noexcept { std::fill(std::begin(words), std::end(words), 0u); }
};

// The word counts and views of a number type with K data words: Data (k
// words, equality tests of reduced values), Single (k + 1, the guard word on
// top) and Double (2k + 1, a product).
template <unsigned Bits, size_t K>
struct TNumberWords : TNumberStorage<Bits> {
  static constexpr size_t kDataWords = K;
  static constexpr size_t kSingleWords = kDataWords + 1;
  static constexpr size_t kDoubleWords = 2 * kDataWords + 1;

  [[nodiscard]] constexpr WordSpan<kSingleWords> Single() noexcept { return this->template Prefix<kSingleWords>(); }
  [[nodiscard]] constexpr ConstWordSpan<kSingleWords> Single() const noexcept {
    return this->template Prefix<kSingleWords>();
  }
  [[nodiscard]] constexpr WordSpan<kDoubleWords> Double() noexcept { return this->template Prefix<kDoubleWords>(); }
  [[nodiscard]] constexpr ConstWordSpan<kDoubleWords> Double() const noexcept {
    return this->template Prefix<kDoubleWords>();
  }
  [[nodiscard]] constexpr ConstWordSpan<kDataWords> Data() const noexcept {
    return this->template Prefix<kDataWords>();
  }
};

// Integer-side register of N bits (N a multiple of 128): k = N/32, W = k + 1.
template <unsigned N>
  requires(IsListed(kIntegerSizes, N))
struct TBigReg : TNumberWords<N, N / 32> {
  // LoadLittleEndian: longest input (bytes); a load fills the double width.
  static constexpr size_t kImportBoundBytes = 2 * N / 8;
};

// Curve-side unsigned integer of N bits: prime-field elements and scalars.
template <unsigned N>
  requires(IsListed(kCurveSizes, N))
struct TBigNum : TNumberWords<N, CeilDiv(N, 32)> {
  // LoadLittleEndian: longest input (bytes); a load fills Lanes() or Storage().
  static constexpr size_t kImportBoundBytes = 8 * CeilDiv(N, 32);
};

// Binary polynomial of degree below m: an element of GF(2^m) in polynomial
// basis. Bits m and above of a reduced element are zero. Single serves shifts
// and truncation, Poly the clears and XOR-adds of whole lanes.
template <unsigned M>
  requires(IsListed(kPolyDegrees, M))
struct TBigPoly : TNumberWords<M, CeilDiv(M, 32)> {
  static constexpr size_t kPolyWords = TNumberStorage<M>::kLaneWords + 1;
  static constexpr size_t kImportBoundBytes = 8 * CeilDiv(M, 32);

  [[nodiscard]] constexpr WordSpan<kPolyWords> Poly() noexcept { return this->template Prefix<kPolyWords>(); }
  [[nodiscard]] constexpr ConstWordSpan<kPolyWords> Poly() const noexcept {
    return this->template Prefix<kPolyWords>();
  }
};

// The carry-less-multiply twin: same layout and kernels; the binary field
// picks its multiply and square by this type.
template <unsigned M>
struct TBigPolyCLMul : TBigPoly<M> {};

// The layout above, for every listed size: 2L + 1 lanes, 16-byte aligned; a
// polynomial and its carry-less twin are laid out as the number of their size.
template <template <unsigned> class T, const auto& Sizes>
consteval bool LaidOutInLanes() {
  return []<size_t... I>(std::index_sequence<I...>) {
    return ((sizeof(T<Sizes[I]>) == 16 * (2 * CeilDiv(Sizes[I], 128) + 1) &&
             alignof(T<Sizes[I]>) == 16) && ...);
  }(std::make_index_sequence<Sizes.size()>{});
}
static_assert(LaidOutInLanes<TBigReg, kIntegerSizes>());
static_assert(LaidOutInLanes<TBigNum, kCurveSizes>());
static_assert(LaidOutInLanes<TBigPoly, kPolyDegrees>());
static_assert(LaidOutInLanes<TBigPolyCLMul, kPolyDegrees>());

// Top bit index of a value over its span: 32*t + HighestSetBit(word t) for the
// highest non-zero word t, -1 for zero.
template <FixedWords S>
[[nodiscard]] constexpr int TopBitIndex(S s) noexcept {
  for (size_t i = kExtentOf<S>; i-- > 0;) {
    if (s[i] != 0) return static_cast<int>(32 * i) + HighestSetBit(s[i]);
  }
  return -1;
}

// The word predicates. Each reads every word of its operands, whatever the
// values: a comparison of secrets shows nothing through its running time.
template <FixedWords S>
[[nodiscard]] constexpr bool IsZero(S s) noexcept {
  uint32_t acc = 0;
  for (size_t i = 0; i < kExtentOf<S>; ++i) acc |= s[i];
  return acc == 0;
}

template <FixedWords S>
[[nodiscard]] constexpr bool IsOne(S s) noexcept {
  uint32_t acc = s[0] ^ 1u;
  for (size_t i = 1; i < kExtentOf<S>; ++i) acc |= s[i];
  return acc == 0;
}

template <FixedWords A>
[[nodiscard]] constexpr bool EqualWords(A a, WordsOf<kExtentOf<A>> auto b) noexcept {
  uint32_t diff = 0;
  for (size_t i = 0; i < kExtentOf<A>; ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

// The same over the W words at an address, for code that walks raw arrays.
template <size_t W>
[[nodiscard]] constexpr bool ZeroWords(const uint32_t* a) noexcept {
  return IsZero(WordsAt<W>(a));
}
template <size_t W>
[[nodiscard]] constexpr bool EqualWords(const uint32_t* a, const uint32_t* b) noexcept {
  return EqualWords(WordsAt<W>(a), WordsAt<W>(b));
}

// Bit i (i >= 0) of the little-endian words at k: 0 or 1.
[[nodiscard]] constexpr uint32_t ScalarBit(const uint32_t* k, int i) noexcept {
  return (k[i / 32] >> (i % 32)) & 1u;
}

}  // namespace lumvarin
