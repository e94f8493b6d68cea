// The sizes the library is built for, each listed once. The explicit
// instantiations, the factory switches, the table rows and the size
// predicates of every layer are generated from these lists: a new size is a
// new row here (and its constants), nothing else.
//
// Two forms of each list: an X-macro, for code that must be written out per
// size (explicit instantiations, switch cases), and a constexpr array built
// from it, for predicates and loops.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>

// Binary field degrees, increasing. LUMVARIN_BINARY_DEGREE_ROWS(R, X) calls
// R(X, m, d, f) per degree m: d = 1 when DSTU 4145 has a polynomial-basis
// curve over GF(2^m), f = 1 when FIPS 186-3 has a recommended binary curve
// over it.
#define LUMVARIN_BINARY_DEGREE_ROWS(R, X)                                                    \
  R(X, 163, 1, 1) R(X, 167, 1, 0) R(X, 173, 1, 0) R(X, 179, 1, 0) R(X, 191, 1, 0)             \
  R(X, 233, 1, 1) R(X, 257, 1, 0) R(X, 283, 0, 1) R(X, 307, 1, 0) R(X, 367, 1, 0)             \
  R(X, 409, 0, 1) R(X, 431, 1, 0) R(X, 571, 0, 1)

// Prime curve sizes, increasing. LUMVARIN_PRIME_SIZE_ROWS(R, X) calls
// R(X, n, f, b) per bit size n: f = 1 for the FIPS 186-3 curve P-n, b = 1 for
// the twisted RFC 5639 curve brainpoolPnt1.
#define LUMVARIN_PRIME_SIZE_ROWS(R, X)                                                        \
  R(X, 160, 0, 1) R(X, 192, 1, 1) R(X, 224, 1, 1) R(X, 256, 1, 1) R(X, 320, 0, 1)             \
  R(X, 384, 1, 1) R(X, 512, 0, 1) R(X, 521, 1, 0)

// RSA modulus sizes, increasing; X(N) per size. Their halves are the prime
// sizes of key generation.
#define LUMVARIN_RSA_MODULUS_SIZES(X) \
  X(512) X(1024) X(1536) X(2048) X(3072) X(4096) X(7168) X(7680) X(8192) X(15360) X(16384)

// Row selectors: all rows, the rows whose first or second flag is set.
#define LUMVARIN_SIZE_IF_0(...)
#define LUMVARIN_SIZE_IF_1(...) __VA_ARGS__
#define LUMVARIN_SIZE_ROW_ALL(X, n, first, second) X(n)
#define LUMVARIN_SIZE_ROW_FIRST(X, n, first, second) LUMVARIN_SIZE_IF_##first(X(n))
#define LUMVARIN_SIZE_ROW_SECOND(X, n, first, second) LUMVARIN_SIZE_IF_##second(X(n))
#define LUMVARIN_SIZE_ROW_FIELDS(X, m, dstu, fips) LUMVARIN_SIZE_IF_##dstu(X(m, 0)) LUMVARIN_SIZE_IF_##fips(X(m, 1))

// X(m) per binary degree, per DSTU 4145 degree, per FIPS 186-3 binary degree.
#define LUMVARIN_BINARY_DEGREES(X) LUMVARIN_BINARY_DEGREE_ROWS(LUMVARIN_SIZE_ROW_ALL, X)
#define LUMVARIN_DSTU4145_DEGREES(X) LUMVARIN_BINARY_DEGREE_ROWS(LUMVARIN_SIZE_ROW_FIRST, X)
#define LUMVARIN_FIPS_BINARY_DEGREES(X) LUMVARIN_BINARY_DEGREE_ROWS(LUMVARIN_SIZE_ROW_SECOND, X)
// X(m, k) per binary field: k = 0 the DSTU 4145 polynomial of degree m, k = 1
// the FIPS 186-3 one.
#define LUMVARIN_BINARY_FIELDS(X) LUMVARIN_BINARY_DEGREE_ROWS(LUMVARIN_SIZE_ROW_FIELDS, X)

// X(n) per prime curve size, per FIPS 186-3 prime size, per RFC 5639 size.
#define LUMVARIN_PRIME_SIZES(X) LUMVARIN_PRIME_SIZE_ROWS(LUMVARIN_SIZE_ROW_ALL, X)
#define LUMVARIN_FIPS_PRIME_SIZES(X) LUMVARIN_PRIME_SIZE_ROWS(LUMVARIN_SIZE_ROW_FIRST, X)
#define LUMVARIN_RFC5639_SIZES(X) LUMVARIN_PRIME_SIZE_ROWS(LUMVARIN_SIZE_ROW_SECOND, X)

namespace lumvarin {

#define LUMVARIN_SIZE_ITEM(n) n,
inline constexpr auto kDstu4145Degrees = std::to_array<unsigned>({LUMVARIN_DSTU4145_DEGREES(LUMVARIN_SIZE_ITEM)});
inline constexpr auto kFips1863BinaryDegrees =
    std::to_array<unsigned>({LUMVARIN_FIPS_BINARY_DEGREES(LUMVARIN_SIZE_ITEM)});
inline constexpr auto kFips1863PrimeSizes = std::to_array<unsigned>({LUMVARIN_FIPS_PRIME_SIZES(LUMVARIN_SIZE_ITEM)});
inline constexpr auto kRfc5639Sizes = std::to_array<unsigned>({LUMVARIN_RFC5639_SIZES(LUMVARIN_SIZE_ITEM)});
inline constexpr auto kPrimeCurveSizes = std::to_array<unsigned>({LUMVARIN_PRIME_SIZES(LUMVARIN_SIZE_ITEM)});
// Binary polynomials: every binary field degree.
inline constexpr auto kPolyDegrees = std::to_array<unsigned>({LUMVARIN_BINARY_DEGREES(LUMVARIN_SIZE_ITEM)});
// RSA moduli.
inline constexpr auto kModulusSizes = std::to_array<unsigned>({LUMVARIN_RSA_MODULUS_SIZES(LUMVARIN_SIZE_ITEM)});
#undef LUMVARIN_SIZE_ITEM

// The index of n in list, -1 when it is not listed.
template <size_t S>
[[nodiscard]] constexpr int IndexIn(const std::array<unsigned, S>& list, unsigned n) noexcept {
  for (size_t i = 0; i < S; ++i) {
    if (list[i] == n) return static_cast<int>(i);
  }
  return -1;
}

template <size_t S>
[[nodiscard]] constexpr bool IsListed(const std::array<unsigned, S>& list, unsigned n) noexcept {
  return IndexIn(list, n) >= 0;
}

namespace sizes_detail {

template <size_t S>
[[nodiscard]] consteval std::array<unsigned, S> Halves(const std::array<unsigned, S>& list) {
  std::array<unsigned, S> r{};
  for (size_t i = 0; i < S; ++i) r[i] = list[i] / 2;
  return r;
}

// The number of distinct values of two increasing lists.
template <size_t A, size_t B>
[[nodiscard]] consteval size_t UnionSize(const std::array<unsigned, A>& a, const std::array<unsigned, B>& b) {
  size_t n = A;
  for (unsigned v : b) n += IsListed(a, v) ? 0 : 1;
  return n;
}

// The distinct values of two increasing lists, increasing.
template <size_t N, size_t A, size_t B>
[[nodiscard]] consteval std::array<unsigned, N> Union(const std::array<unsigned, A>& a,
                                                      const std::array<unsigned, B>& b) {
  std::array<unsigned, N> r{};
  size_t i = 0, j = 0, k = 0;
  while (i < A || j < B) {
    if (j == B || (i < A && a[i] < b[j])) {
      r[k++] = a[i++];
    } else if (i == A || b[j] < a[i]) {
      r[k++] = b[j++];
    } else {
      r[k++] = a[i++];
      ++j;
    }
  }
  return r;
}

}  // namespace sizes_detail

// RSA primes: half of every modulus size.
inline constexpr auto kModulusHalfSizes = sizes_detail::Halves(kModulusSizes);
// Curve-side numbers (prime-field elements and scalars): every binary degree
// and every prime curve size.
inline constexpr auto kCurveSizes = sizes_detail::Union<sizes_detail::UnionSize(kPolyDegrees, kPrimeCurveSizes)>(
    kPolyDegrees, kPrimeCurveSizes);
// Integer registers: every modulus and prime size.
inline constexpr auto kIntegerSizes = sizes_detail::Union<sizes_detail::UnionSize(kModulusSizes, kModulusHalfSizes)>(
    kModulusSizes, kModulusHalfSizes);

template <size_t S>
[[nodiscard]] consteval bool Increasing(const std::array<unsigned, S>& list) {
  return std::adjacent_find(list.begin(), list.end(), [](unsigned a, unsigned b) { return a >= b; }) == list.end();
}
static_assert(Increasing(kPolyDegrees) && Increasing(kPrimeCurveSizes) && Increasing(kModulusSizes),
              "the lists above must be increasing: table rows and unions rely on it");

}  // namespace lumvarin
