// Typed fixture over the fifteen binary fields: both classes of the field,
// OpenSSL's arithmetic for the same polynomial, and random elements.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "crypto/field/f2m_field.h"
#include "tests/support/gf2m_bridge.h"

namespace lumvarin::test {

template <unsigned M, int K>
struct FieldCase {
  static constexpr unsigned m = M;
  static constexpr int k = K;
};

using AllBinaryFields =
    ::testing::Types<FieldCase<163, 0>, FieldCase<163, 1>, FieldCase<167, 0>, FieldCase<173, 0>,
                     FieldCase<179, 0>, FieldCase<191, 0>, FieldCase<233, 0>, FieldCase<233, 1>,
                     FieldCase<257, 0>, FieldCase<283, 1>, FieldCase<307, 0>, FieldCase<367, 0>,
                     FieldCase<409, 1>, FieldCase<431, 0>, FieldCase<571, 1>>;

class FieldCaseNames {
 public:
  template <class C>
  static std::string GetName(int) {
    return "GF2_" + std::to_string(C::m) + (C::k == 0 ? "_dstu" : "_nist");
  }
};

template <unsigned... E>
std::vector<int> ExponentList(TExponents<E...>) {
  return {static_cast<int>(E)...};
}

template <class C>
class F2mFixture : public ::testing::Test {
 protected:
  static constexpr unsigned m = C::m;
  static constexpr int k = C::k;
  using Sizes = TF2mSizes<m>;
  using Poly = TBigPoly<m>;
  static constexpr size_t s = Sizes::s;
  static constexpr size_t W = Sizes::W;
  static constexpr size_t kBlock = Sizes::kBlockWords;
  static constexpr uint32_t kSentinel = 0xA5C3F00Fu;

  static std::vector<int> Exponents() {
    std::vector<int> e = ExponentList(typename TF2mPolynomial<m, k>::Exponents{});
    e.insert(e.begin(), static_cast<int>(m));
    return e;
  }
  static Poly Polynomial() {
    Poly f;
    for (int e : Exponents()) f.words[e / 32] |= 1u << (e % 32);
    return f;
  }

  F2mFixture() : ref_(Exponents()), soft_(Polynomial()), clmul_(Polynomial()) {}

  // The classes this processor can run: always the software one, and the
  // carry-less one where the instructions exist.
  std::vector<const IField<m>*> Fields() const {
    std::vector<const IField<m>*> f{&soft_};
    if (F2mCarrylessAvailable()) f.push_back(&clmul_);
    return f;
  }
  static const char* ClassName(size_t i) { return i == 0 ? "software" : "carry-less"; }

  // Uniform polynomial of degree below `bits`.
  Poly RandomBits(unsigned bits) {
    Poly p;
    for (size_t i = 0; i < (bits + 31) / 32; ++i) p.words[i] = static_cast<uint32_t>(gen_());
    if (bits % 32 != 0) p.words[bits / 32] &= (1u << (bits % 32)) - 1;
    return p;
  }
  Poly RandomElement() { return RandomBits(m); }
  Poly RandomNonZero() {
    Poly p;
    do p = RandomElement();
    while (IsZeroElement(p));
    return p;
  }
  static bool IsZeroElement(const Poly& p) {
    for (size_t i = 0; i <= s; ++i)
      if (p.words[i] != 0) return false;
    return true;
  }
  static Poly Monomial(unsigned e) {
    Poly p;
    p.words[e / 32] = 1u << (e % 32);
    return p;
  }
  // An output block whose every word is the sentinel.
  static Poly Dirty() {
    Poly p;
    for (auto& w : p.words) w = kSentinel;
    return p;
  }
  static std::span<const uint32_t> Span(const Poly& p, size_t n) { return {p.words, n}; }
  static std::vector<uint32_t> Words(const Poly& p, size_t n) { return {p.words, p.words + n}; }
  // Words 0 .. s of an element (its bits and the spare word).
  static std::vector<uint32_t> Elem(const Poly& p) { return Words(p, s + 1); }

  std::mt19937_64 gen_{0x5eed0000u + m * 2 + k};
  Gf2mReference ref_;
  TF2mFieldSoft<m, k> soft_;
  TF2mFieldClmul<m, k> clmul_;
};

}  // namespace lumvarin::test
