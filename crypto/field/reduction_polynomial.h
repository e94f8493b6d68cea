// The reduction polynomials of the binary fields, f(x) = x^m + r(x): the
// DSTU 4145 (k = 0) and FIPS 186-3 (k = 1) polynomial of each degree of
// crypto/mp/sizes.h. The reducers are generated from these exponent lists,
// and so are the polynomial bytes of the curve tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace lumvarin {

template <unsigned... E>
struct TExponents {};

// The exponents of r(x), highest first, 0 included.
template <unsigned m, int k>
struct TF2mPolynomial;

template <int k>
struct TF2mPolynomial<163, k> {  // shared by both families
  using Exponents = TExponents<7, 6, 3, 0>;
};
template <> struct TF2mPolynomial<167, 0> { using Exponents = TExponents<6, 0>; };
template <> struct TF2mPolynomial<173, 0> { using Exponents = TExponents<10, 2, 1, 0>; };
template <> struct TF2mPolynomial<179, 0> { using Exponents = TExponents<4, 2, 1, 0>; };
template <> struct TF2mPolynomial<191, 0> { using Exponents = TExponents<9, 0>; };
template <> struct TF2mPolynomial<233, 0> { using Exponents = TExponents<9, 4, 1, 0>; };
template <> struct TF2mPolynomial<233, 1> { using Exponents = TExponents<74, 0>; };
template <> struct TF2mPolynomial<257, 0> { using Exponents = TExponents<12, 0>; };
template <> struct TF2mPolynomial<283, 1> { using Exponents = TExponents<12, 7, 5, 0>; };
template <> struct TF2mPolynomial<307, 0> { using Exponents = TExponents<8, 4, 2, 0>; };
template <> struct TF2mPolynomial<367, 0> { using Exponents = TExponents<21, 0>; };
template <> struct TF2mPolynomial<409, 1> { using Exponents = TExponents<87, 0>; };
template <> struct TF2mPolynomial<431, 0> { using Exponents = TExponents<5, 3, 1, 0>; };
template <> struct TF2mPolynomial<571, 1> { using Exponents = TExponents<10, 5, 2, 0>; };

namespace reduction_detail {

template <unsigned m, unsigned... E>
consteval std::array<uint8_t, m / 8 + 1> Bytes(TExponents<E...>) {
  std::array<uint8_t, m / 8 + 1> r{};
  for (unsigned e : {m, E...}) r[e / 8] = static_cast<uint8_t>(r[e / 8] | (1u << (e % 8)));
  return r;
}

}  // namespace reduction_detail

// f(x) with all its terms as a little-endian byte string (bit i of the
// string is the coefficient of x^i), m / 8 + 1 bytes: the form of the curve
// tables.
template <unsigned m, int k>
inline constexpr std::array<uint8_t, m / 8 + 1> kReductionPolynomialBytes =
    reduction_detail::Bytes<m>(typename TF2mPolynomial<m, k>::Exponents{});

}  // namespace lumvarin
