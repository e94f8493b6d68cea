// Inversion, powers, trace, half-trace, square roots and the quadratic
// solver against OpenSSL, for every field and both classes.
#include <gtest/gtest.h>

#include <vector>

#include "crypto/field/f2m_field.h"
#include "tests/crypto/field/f2m_fixture.h"

namespace lumvarin::test {
namespace {

// Checks field operations two ways: against the reference built on the same polynomial, and
// against identities that need no reference, such as a times its inverse giving 1. The tests run
// on the classes listed by Fields(), so the carry-less one takes part only where the processor
// supports it. Many outputs start as sentinel blocks, so a word the operation fails to write shows
// up in the comparison. Operands come from the fixture's generator, seeded from m and k, so a
// failing case comes back on the next run.
template <class C>
class F2mInverseTest : public F2mFixture<C> {};
TYPED_TEST_SUITE(F2mInverseTest, AllBinaryFields, FieldCaseNames);

TYPED_TEST(F2mInverseTest, InverseMatchesOpenSsl) {
  using T = TestFixture;
  // The fixed operands are 1, x and x^(m-1), the two ends of the degree range and the element next
  // to the lowest. Zero is kept out because the product check below could not give 1.
  std::vector<typename T::Poly> as{T::Monomial(0), T::Monomial(1), T::Monomial(T::m - 1)};
  for (int i = 0; i < 20; ++i) as.push_back(this->RandomNonZero());
  for (size_t fi = 0; fi < this->Fields().size(); ++fi) {
    // Fields() builds a new vector at each call, but its pointers refer to members of the fixture,
    // so this one outlives the temporary.
    const IField<T::m>* field = this->Fields()[fi];
    SCOPED_TRACE(T::ClassName(fi));
    for (const auto& a : as) {
      const auto expected = this->ref_.Inv(T::Span(a, T::s), T::s + 1);
      auto c = T::Dirty();
      const auto before = a;
      field->Inverse(a, c);
      EXPECT_EQ(T::Elem(c), expected);
      // These words held the sentinel, so zeros here prove that the operation clears the block
      // through word 2W and not just the element's own words.
      for (size_t i = T::s + 1; i <= 2 * T::W; ++i) ASSERT_EQ(c.words[i], 0u) << i;
      EXPECT_EQ(T::Elem(a), T::Elem(before));
      auto in_place = a;
      field->Inverse(in_place, in_place);
      EXPECT_EQ(T::Elem(in_place), expected);
      typename T::Poly one;
      field->Mul(a, c, one);
      EXPECT_EQ(T::Elem(one), T::Elem(T::Monomial(0)));
    }
  }
}

// x^-1 = x^(m-1) + (r(x) + 1)/x for f = x^m + r(x); zero has no inverse
// and comes out as 1.
TYPED_TEST(F2mInverseTest, InverseSpecialValues) {
  using T = TestFixture;
  auto expected = T::Monomial(T::m - 1);
  for (int e : T::Exponents()) {
    // Dividing by x lowers each exponent by one. The constant term cancels against the added 1,
    // and x^m is already covered by the starting monomial. For x^257 + x^12 + 1 this gives x^256 +
    // x^11, and multiplying back by x gives x^257 + x^12 = 1.
    if (e != 0 && e != static_cast<int>(T::m)) expected.words[(e - 1) / 32] |= 1u << ((e - 1) % 32);
  }
  for (const IField<T::m>* field : this->Fields()) {
    typename T::Poly c;
    field->Inverse(T::Monomial(1), c);
    EXPECT_EQ(T::Elem(c), T::Elem(expected));
    auto z = T::Dirty();
    field->Inverse(typename T::Poly{}, z);
    EXPECT_EQ(T::Elem(z), T::Elem(T::Monomial(0)));
    field->Inverse(T::Monomial(0), z);
    EXPECT_EQ(T::Elem(z), T::Elem(T::Monomial(0)));
  }
}

TYPED_TEST(F2mInverseTest, PowersMatchOpenSsl) {
  using T = TestFixture;
  for (size_t fi = 0; fi < this->Fields().size(); ++fi) {
    const IField<T::m>* field = this->Fields()[fi];
    SCOPED_TRACE(T::ClassName(fi));
    for (int i = 0; i < 6; ++i) {
      const auto a = this->RandomElement();
      // Exponents over the full s+1 words, unreduced.
      const auto e = this->RandomBits(32 * (T::s + 1));
      auto c = T::Dirty();
      field->Pow(a, e, c);
      EXPECT_EQ(T::Words(c, T::W + 1), this->ref_.Exp(T::Span(a, T::s), T::Span(e, T::s + 1), T::W + 1));
      // The forced top bit makes the exponent use all 32 bits.
      const uint32_t w = static_cast<uint32_t>(this->gen_()) | 0x80000000u;
      // d is both base and result, so this also covers PowWord writing over its input.
      auto d = a;
      field->PowWord(d, w, d);
      typename T::Poly ew;
      ew.words[0] = w;
      EXPECT_EQ(T::Words(d, T::W + 1), this->ref_.Exp(T::Span(a, T::s), T::Span(ew, 1), T::W + 1));
      auto via_pow = T::Dirty();
      field->Pow(a, ew, via_pow);
      EXPECT_EQ(T::Elem(via_pow), T::Elem(d));
    }

    const auto a = this->RandomNonZero();
    typename T::Poly c, sq, inv;
    // Small exponents: 1 copies, 2 squares, 3 is a^2 a; 0 gives 1.
    auto e = T::Monomial(0);
    auto p = T::Dirty();
    field->PowWord(a, 1, p);
    EXPECT_EQ(T::Words(p, 2 * T::W + 1), T::Words(a, 2 * T::W + 1));
    p = T::Dirty();
    field->Pow(a, e, p);
    EXPECT_EQ(T::Words(p, 2 * T::W + 1), T::Words(a, 2 * T::W + 1));
    field->Sqr(a, sq);
    field->PowWord(a, 2, c);
    EXPECT_EQ(T::Elem(c), T::Elem(sq));
    // An exponent is read as an integer, so Monomial(1), with only bit 1 set, means 2 here.
    field->Pow(a, T::Monomial(1), c);
    EXPECT_EQ(T::Elem(c), T::Elem(sq));
    typename T::Poly cube;
    field->Mul(sq, a, cube);
    field->PowWord(a, 3, c);
    EXPECT_EQ(T::Elem(c), T::Elem(cube));
    // The zero base is included to pin down 0^0 = 1 in both entry points.
    for (const auto& base : {a, typename T::Poly{}}) {
      p = T::Dirty();
      field->PowWord(base, 0, p);
      EXPECT_EQ(T::Words(p, T::W + 1), T::Words(T::Monomial(0), T::W + 1));
      p = T::Dirty();
      field->Pow(base, typename T::Poly{}, p);
      EXPECT_EQ(T::Words(p, T::W + 1), T::Words(T::Monomial(0), T::W + 1));
    }
    field->PowWord(typename T::Poly{}, 12345, c);
    EXPECT_EQ(T::Elem(c), T::Elem(typename T::Poly{}));

    // a^(2^m) = a, a^(2^m - 1) = 1, a^(2^m - 2) = 1/a.
    field->Pow(a, T::Monomial(T::m), c);
    EXPECT_EQ(T::Elem(c), T::Elem(a));
    typename T::Poly ones;
    // Sets bits 0 to m-1, the integer 2^m - 1. For m = 163 that is five full words and the low
    // three bits of word 5. The result 1 holds only for a nonzero base, which is why a was drawn
    // with RandomNonZero.
    for (unsigned b = 0; b < T::m; ++b) ones.words[b / 32] |= 1u << (b % 32);
    field->Pow(a, ones, c);
    EXPECT_EQ(T::Elem(c), T::Elem(T::Monomial(0)));
    // Clearing bit 0 subtracts one, giving 2^m - 2.
    ones.words[0] &= ~1u;
    field->Pow(a, ones, c);
    field->Inverse(a, inv);
    EXPECT_EQ(T::Elem(c), T::Elem(inv));
  }
}

TYPED_TEST(F2mInverseTest, SqrtMatchesOpenSsl) {
  using T = TestFixture;
  for (size_t fi = 0; fi < this->Fields().size(); ++fi) {
    const IField<T::m>* field = this->Fields()[fi];
    SCOPED_TRACE(T::ClassName(fi));
    for (int i = 0; i < 8; ++i) {
      const auto a = this->RandomElement();
      auto c = T::Dirty();
      // Squaring is one-to-one on a binary field, so every element has exactly one root and Sqrt
      // must succeed for any input.
      EXPECT_TRUE(field->Sqrt(a, c));
      EXPECT_EQ(T::Elem(c), this->ref_.Sqrt(T::Span(a, T::s), T::s + 1));
      for (size_t j = T::s + 1; j <= 2 * T::W; ++j) ASSERT_EQ(c.words[j], 0u);
      typename T::Poly back;
      field->Sqr(c, back);
      EXPECT_EQ(T::Elem(back), T::Elem(a));
      auto in_place = a;
      EXPECT_TRUE(field->Sqrt(in_place, in_place));
      EXPECT_EQ(T::Elem(in_place), T::Elem(c));
    }
    auto z = T::Dirty();
    EXPECT_TRUE(field->Sqrt(typename T::Poly{}, z));
    EXPECT_EQ(T::Words(z, 2 * T::W + 1), std::vector<uint32_t>(2 * T::W + 1, 0));
    EXPECT_TRUE(field->Sqrt(T::Monomial(0), z));
    EXPECT_EQ(T::Elem(z), T::Elem(T::Monomial(0)));
  }
}

TYPED_TEST(F2mInverseTest, TraceAndHalfTrace) {
  using T = TestFixture;
  for (const IField<T::m>* field : this->Fields()) {
    EXPECT_FALSE(field->Trace(typename T::Poly{}));
    EXPECT_TRUE(field->Trace(T::Monomial(0)));  // m is odd
    for (int i = 0; i < 8; ++i) {
      const auto a = this->RandomElement(), b = this->RandomElement();
      typename T::Poly sum, sq;
      field->Add(a, b, sum);
      field->Sqr(a, sq);
      // The trace is additive, and on single bits addition is exclusive or, written here as !=
      // between two bools.
      EXPECT_EQ(field->Trace(sum), field->Trace(a) != field->Trace(b));
      // Squaring only rotates the terms a, a^2, a^4, ... of the trace sum, because a^(2^m) = a.
      EXPECT_EQ(field->Trace(sq), field->Trace(a));

      // H(a)^2 + H(a) = a + Tr(a); the whole block of the output is written.
      auto h = T::Dirty();
      field->HalfTrace(a, h);
      for (size_t j = T::W; j < T::kBlock; ++j) ASSERT_EQ(h.words[j], 0u) << j;
      typename T::Poly check;
      field->Sqr(h, check);
      field->AddInPlace(h, check);
      auto expected = a;
      // Adding the trace, 0 or 1, touches only the constant term, which is bit 0 of word 0.
      if (field->Trace(a)) expected.words[0] ^= 1;
      EXPECT_EQ(T::Elem(check), T::Elem(expected));
      auto in_place = a;
      field->HalfTrace(in_place, in_place);
      EXPECT_EQ(T::Elem(in_place), T::Elem(h));
    }
  }
}

// Same root as OpenSSL bit for bit; no root exactly where OpenSSL has none,
// which is exactly where the trace is 1, and then z is left as it was.
TYPED_TEST(F2mInverseTest, SolveQuadraticMatchesOpenSsl) {
  using T = TestFixture;
  for (size_t fi = 0; fi < this->Fields().size(); ++fi) {
    const IField<T::m>* field = this->Fields()[fi];
    SCOPED_TRACE(T::ClassName(fi));
    const TQuadraticSolver<T::m> solver(field);
    int solved = 0, unsolved = 0;
    // c = 0 has the roots 0 and 1, while c = 1 has trace 1 for odd m and so no root. These two
    // make sure that both branches below run, whatever the random elements are.
    std::vector<typename T::Poly> cs{typename T::Poly{}, T::Monomial(0)};
    for (int i = 0; i < 24; ++i) cs.push_back(this->RandomElement());
    for (const auto& c : cs) {
      const auto expected = this->ref_.SolveQuad(T::Span(c, T::s), T::s + 1);
      auto z = T::Dirty();
      const bool ok = solver.SolveQuadratic(c, z);
      // This has to stop the test on a mismatch, since the solved branch dereferences expected.
      ASSERT_EQ(ok, expected.has_value());
      EXPECT_EQ(ok, !field->Trace(c));
      if (ok) {
        ++solved;
        EXPECT_EQ(T::Elem(z), *expected);
        typename T::Poly other = z, check;
        // If z solves z^2 + z = c then so does z + 1, because (z + 1)^2 + (z + 1) = z^2 + z.
        // Flipping bit 0 adds that 1.
        other.words[0] ^= 1;  // the other root
        field->Sqr(other, check);
        field->AddInPlace(other, check);
        EXPECT_EQ(T::Elem(check), T::Elem(c));
      } else {
        ++unsolved;
        // Compares the whole block with the sentinel, so even a partial write before the failure
        // is reported would be caught.
        EXPECT_EQ(T::Words(z, T::kBlock), T::Words(T::Dirty(), T::kBlock));
      }
    }
    // Needs at least one random c with trace 0 besides c = 0. About half of all elements qualify,
    // and the fixed seed keeps the outcome the same from run to run.
    EXPECT_GT(solved, 1);  // c = 0 among them, with root 0
    EXPECT_GT(unsolved, 0);
    typename T::Poly z;
    ASSERT_TRUE(solver.SolveQuadratic(typename T::Poly{}, z));
    EXPECT_EQ(T::Elem(z), T::Elem(typename T::Poly{}));
  }
}

}  // namespace
}  // namespace lumvarin::test
