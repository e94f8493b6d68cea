// Binary fields against OpenSSL's GF(2^m) arithmetic, for every field and
// both multiplication classes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crypto/field/f2m_field.h"
#include "crypto/field/gf2m_clmul.h"
#include "crypto/rng/byte_source.h"
#include "crypto/rng/irng.h"
#include "tests/crypto/field/f2m_fixture.h"

namespace lumvarin::test {
namespace {

// Checks binary field arithmetic against an OpenSSL reference, with the typed tests run once for
// each field in AllBinaryFields. The usual path is to draw operands, take the expected words from
// ref_, run each implementation that Fields() gives into a Dirty() block, then compare the result
// words and look for the sentinel in the words after them. Words compares a chosen number of
// words, while Elem compares the s + 1 words of an element. The tests therefore pin down both the
// value and how far each operation writes. The last tests work on fixed fields and hand-made
// polynomials, without the reference.
template <class C>
class F2mFieldTest : public F2mFixture<C> {};

// The carry-less class's register reduction on a double-width value.
template <unsigned m, int k>
LUMVARIN_CLMUL_TARGET void LaneReduce(const uint32_t* x, uint32_t* c) {
  // Rounds 2m bits up to whole 128-bit lanes: m = 163 gives (326 + 127) / 128 = 3 lanes, and m =
  // 257 gives 641 / 128 = 5. Call this only when F2mCarrylessAvailable() holds, because the
  // function is built for the carry-less instructions.
  constexpr size_t kLanes = (2 * m + 127) / 128;
  gf2m::Lanes<kLanes> lanes;
  for (size_t j = 0; j < kLanes; ++j) lanes[j] = gf2m::LoadLane(x, j);
  gf2m::TLaneReductionOf<m, typename TF2mPolynomial<m, k>::Exponents>::type::Run(lanes, c);
}
TYPED_TEST_SUITE(F2mFieldTest, AllBinaryFields, FieldCaseNames);

TYPED_TEST(F2mFieldTest, ModulusAndBitLength) {
  using T = TestFixture;
  const auto f = T::Polynomial();
  EXPECT_EQ(this->ref_.Polynomial(T::s + 1), T::Elem(f));
  for (const IField<T::m>* field : this->Fields()) {
    EXPECT_EQ(field->GetBitLength(), static_cast<int>(T::m));
    const uint32_t* mod = field->GetModulus();
    EXPECT_EQ(std::vector<uint32_t>(mod, mod + T::s + 1), T::Elem(f));
    // The buffer behind GetModulus has to be readable up to word 2W, with zeros above the
    // polynomial.
    for (size_t i = T::s + 1; i <= 2 * T::W; ++i) EXPECT_EQ(mod[i], 0u) << i;
  }
}

// Reduce of random values of every degree up to 2m - 1 and of the extremes;
// the words above the reducer's reach keep their contents, an input in its
// own buffer is left alone, and the result may overwrite the input.
TYPED_TEST(F2mFieldTest, ReduceMatchesOpenSsl) {
  using T = TestFixture;
  std::vector<typename T::Poly> inputs;
  inputs.push_back({});                                       // zero
  inputs.push_back(T::Monomial(2 * T::m - 2));                // top product bit
  inputs.push_back(T::Monomial(2 * T::m - 1));                // one bit more than any product
  // x^m is the lowest input that reduction changes, and x^(m - 1) the highest single bit it must
  // leave as it is.
  inputs.push_back(T::Monomial(T::m));
  inputs.push_back(T::Monomial(T::m - 1));
  auto ones = T::RandomBits(0);
  for (unsigned b = 0; b < 2 * T::m; ++b) ones.words[b / 32] |= 1u << (b % 32);
  inputs.push_back(ones);
  // The lengths run 1, 8, 15 and so on. As 7 shares no factor with 32, the top bit moves through
  // the different positions within a word.
  for (unsigned deg = 1; deg <= 2 * T::m; deg += 7) inputs.push_back(this->RandomBits(deg));
  for (int i = 0; i < 50; ++i) inputs.push_back(this->RandomBits(2 * T::m));

  for (const auto& x : inputs) {
    // The comparison takes W + 1 words, so the padding words above the element must come out as
    // zero, not merely be ignored.
    const auto expected = this->ref_.Mod(T::Span(x, 2 * T::W + 1), T::W + 1);
    for (size_t fi = 0; fi < this->Fields().size(); ++fi) {
      const IField<T::m>* field = this->Fields()[fi];
      auto c = T::Dirty();
      const auto before = x;
      field->Reduce(x, c);
      EXPECT_EQ(T::Words(c, T::W + 1), expected) << T::ClassName(fi);
      for (size_t i = T::W + 1; i < T::kBlock; ++i) ASSERT_EQ(c.words[i], T::kSentinel) << i;
      EXPECT_EQ(0, std::memcmp(before.words, x.words, sizeof x.words));
      // The sentinel check is left out here, since the words above the result still hold the
      // input's own high part.
      auto in_place = x;
      field->Reduce(in_place, in_place);
      EXPECT_EQ(T::Words(in_place, T::W + 1), expected);
    }
    // Runs the register reduction by itself on the same inputs, so that a failure can be told
    // apart from one in the field object's Reduce.
    if (F2mCarrylessAvailable()) {
      auto c = T::Dirty();
      LaneReduce<T::m, T::k>(x.words, c.words);
      EXPECT_EQ(T::Words(c, T::W + 1), expected) << "lane reduction";
      for (size_t i = T::W + 1; i < T::kBlock; ++i) ASSERT_EQ(c.words[i], T::kSentinel) << i;
    }
  }
  // The reducer interface of the field object reduces the same way.
  const IReducer<T::m, TBigPoly<T::m>>& reducer = this->soft_;
  typename T::Poly c;
  reducer.Reduce(inputs.back(), c);
  EXPECT_EQ(T::Words(c, T::W + 1), this->ref_.Mod(T::Span(inputs.back(), 2 * T::W + 1), T::W + 1));
}

// Mul, Sqr and MulWord against OpenSSL; both classes give the same words.
TYPED_TEST(F2mFieldTest, ProductsMatchOpenSsl) {
  using T = TestFixture;
  std::vector<typename T::Poly> operands{{}, T::Monomial(0), T::Monomial(T::m - 1), T::Monomial(T::m / 2)};
  auto ones = T::RandomBits(0);
  for (unsigned b = 0; b < T::m; ++b) ones.words[b / 32] |= 1u << (b % 32);
  operands.push_back(ones);
  for (int i = 0; i < 40; ++i) operands.push_back(this->RandomElement());
  const uint32_t words[] = {0, 1, 2, 0x80000000u, 0xFFFFFFFFu, 0x12345679u};

  for (size_t i = 0; i < operands.size(); ++i) {
    const auto& a = operands[i];
    // There are 45 operands and 7 shares no factor with 45, so each one serves as b exactly once.
    // For i = 0 the partner is operands[3], x^(m/2); for i = 7 it is (49 + 3) % 45 = 7, so that
    // random element is multiplied by itself.
    const auto& b = operands[(i * 7 + 3) % operands.size()];
    const auto mul = this->ref_.Mul(T::Span(a, T::s), T::Span(b, T::s), T::W + 1);
    const auto sqr = this->ref_.Sqr(T::Span(a, T::s), T::W + 1);
    // The first six operands take the fixed words in order. Operand 2 is x^(m - 1) and gets the
    // word 2, which is x, so the product is x^m and just needs a reduction.
    const uint32_t w = i < std::size(words) ? words[i] : static_cast<uint32_t>(this->gen_());
    typename T::Poly wp;
    // Only word 0 is set; this relies on a new polynomial starting as zero.
    wp.words[0] = w;
    const auto mulword = this->ref_.Mul(T::Span(a, T::s), T::Span(wp, 1), T::W + 1);
    for (size_t fi = 0; fi < this->Fields().size(); ++fi) {
      const IField<T::m>* field = this->Fields()[fi];
      SCOPED_TRACE(T::ClassName(fi));
      auto c = T::Dirty();
      field->Mul(a, b, c);
      EXPECT_EQ(T::Words(c, T::W + 1), mul);
      for (size_t j = T::W + 1; j < T::kBlock; ++j) ASSERT_EQ(c.words[j], T::kSentinel) << j;
      c = T::Dirty();
      field->Sqr(a, c);
      EXPECT_EQ(T::Words(c, T::W + 1), sqr);
      for (size_t j = T::W + 1; j < T::kBlock; ++j) ASSERT_EQ(c.words[j], T::kSentinel) << j;
      c = T::Dirty();
      field->MulWord(a, w, c);
      EXPECT_EQ(T::Words(c, T::W + 1), mulword) << std::hex << w;
      for (size_t j = T::W + 1; j < T::kBlock; ++j) ASSERT_EQ(c.words[j], T::kSentinel) << j;
      // MulWord is Mul by the element whose word 0 is w.
      typename T::Poly viaMul;
      field->Mul(a, wp, viaMul);
      EXPECT_EQ(T::Words(viaMul, T::W + 1), mulword);
    }
  }
}

// Outputs over their own inputs: c = a, c = b, c = a = b.
TYPED_TEST(F2mFieldTest, OutputsMayAliasInputs) {
  using T = TestFixture;
  for (const IField<T::m>* field : this->Fields()) {
    for (int i = 0; i < 10; ++i) {
      const auto a = this->RandomElement(), b = this->RandomElement();
      typename T::Poly mul, sqr, sum, mw, dbl, sl;
      // These results go to separate outputs and serve as the expected values for the overlapping
      // calls below. Their correctness against OpenSSL is the concern of the other tests.
      field->Mul(a, b, mul);
      field->Sqr(a, sqr);
      field->Add(a, b, sum);
      field->MulWord(a, 0xDEADBEEFu, mw);
      field->Double(a, dbl);
      // 77 is two words and 13 bits, so the shift both moves whole words and carries between them.
      // In place, a loop going up from word 0 would read words it had already overwritten.
      field->ShiftLeft(a, 77, sl);
      auto x = a;
      field->Mul(x, b, x);
      EXPECT_EQ(T::Elem(x), T::Elem(mul));
      auto y = b;
      field->Mul(a, y, y);
      EXPECT_EQ(T::Elem(y), T::Elem(mul));
      auto z = a;
      // All three arguments are one buffer, and the product must agree with the separate Sqr.
      field->Mul(z, z, z);
      EXPECT_EQ(T::Elem(z), T::Elem(sqr));
      z = a;
      field->Sqr(z, z);
      EXPECT_EQ(T::Elem(z), T::Elem(sqr));
      z = a;
      field->Add(z, b, z);
      EXPECT_EQ(T::Elem(z), T::Elem(sum));
      z = b;
      // The in-place forms add the first argument into the second, so z starts as b here.
      field->AddInPlace(a, z);
      EXPECT_EQ(T::Elem(z), T::Elem(sum));
      z = a;
      field->MulWord(z, 0xDEADBEEFu, z);
      EXPECT_EQ(T::Elem(z), T::Elem(mw));
      z = a;
      field->Double(z, z);
      EXPECT_EQ(T::Elem(z), T::Elem(dbl));
      z = a;
      field->ShiftLeft(z, 77, z);
      EXPECT_EQ(T::Elem(z), T::Elem(sl));
    }
  }
}

// Double and ShiftLeft are products by x and x^k; the right shifts are plain
// word shifts.
TYPED_TEST(F2mFieldTest, ShiftsAndDouble) {
  using T = TestFixture;
  for (size_t fi = 0; fi < this->Fields().size(); ++fi) {
    const IField<T::m>* field = this->Fields()[fi];
    SCOPED_TRACE(T::ClassName(fi));
    // x^(m - 1) doubles to x^m and must be reduced, while x^(m - 2) doubles to x^(m - 1) and must
    // not be.
    std::vector<typename T::Poly> as{T::Monomial(T::m - 1), T::Monomial(T::m - 2), T::Monomial(0)};
    for (int i = 0; i < 8; ++i) as.push_back(this->RandomElement());
    for (const auto& a : as) {
      auto c = T::Dirty();
      field->Double(a, c);
      EXPECT_EQ(T::Elem(c), this->ref_.Mul(T::Span(a, T::s), T::Span(T::Monomial(1), 1), T::s + 1));
      for (size_t j = T::W + 1; j < T::kBlock; ++j) ASSERT_EQ(c.words[j], T::kSentinel) << j;
      typename T::Poly c1;
      field->ShiftLeft(a, 1, c1);
      EXPECT_EQ(T::Elem(c1), T::Elem(c));
      field->ShiftLeft(a, 0, c1);
      EXPECT_EQ(T::Elem(c1), T::Elem(a));
      // At 32 and 64 the shift within a word is 0. A carry taken as w >> (32 - 0) would be
      // undefined in C++, so whole-word shifts need their own handling. m - 1 is the largest shift
      // tried.
      for (uint32_t shift : {2u, 31u, 32u, 33u, 64u, T::m / 2, T::m - 1}) {
        const auto xk = T::Monomial(shift);
        field->ShiftLeft(a, shift, c1);
        EXPECT_EQ(T::Elem(c1), this->ref_.Mul(T::Span(a, T::s), T::Span(xk, T::s), T::s + 1)) << shift;
      }
      // Right shifts: the polynomial divided by x^k, low terms dropped.
      for (uint32_t shift : {0u, 1u, 5u, 32u, 33u, 63u, T::m - 1, T::m}) {
        auto r = T::Dirty();
        field->ShiftRight(a, shift, r);
        std::vector<uint32_t> expected(T::s + 1, 0);
        // Moves each coefficient down one by one: with shift 33, bit 40 lands on bit 7 of word 0.
        // With shift m the loop does not run and zero is expected.
        for (unsigned bit = shift; bit < T::m; ++bit) {
          if ((a.words[bit / 32] >> (bit % 32)) & 1) {
            expected[(bit - shift) / 32] |= 1u << ((bit - shift) % 32);
          }
        }
        EXPECT_EQ(T::Elem(r), expected) << shift;
        // ShiftRight stops after s + 1 words, so the next word must still hold the sentinel,
        // unlike the W + 1 words that the products fill.
        EXPECT_EQ(r.words[T::s + 1], T::kSentinel);
        if (shift == 1) {
          auto r1 = T::Dirty();
          field->ShiftRight1(a, r1);
          EXPECT_EQ(T::Elem(r1), expected);
        }
      }
    }
    typename T::Poly one = T::Monomial(0), r;
    field->ShiftRight1(one, r);
    EXPECT_EQ(T::Elem(r), std::vector<uint32_t>(T::s + 1, 0));
  }
}

TYPED_TEST(F2mFieldTest, AdditionsAndNegation) {
  using T = TestFixture;
  for (const IField<T::m>* field : this->Fields()) {
    const auto a = this->RandomElement(), b = this->RandomElement();
    auto c = T::Dirty();
    field->Add(a, b, c);
    for (size_t i = 0; i <= T::s; ++i) EXPECT_EQ(c.words[i], a.words[i] ^ b.words[i]);
    for (size_t i = T::s + 1; i <= T::W; ++i) EXPECT_EQ(c.words[i], 0u);  // lanes of zeros
    for (size_t i = T::W + 1; i < T::kBlock; ++i) EXPECT_EQ(c.words[i], T::kSentinel) << i;
    // In characteristic 2 subtraction is addition, so the two must agree over the whole block,
    // untouched words included.
    auto d = T::Dirty();
    field->Sub(a, b, d);
    EXPECT_EQ(T::Words(d, T::kBlock), T::Words(c, T::kBlock));
    field->Add(a, a, c);
    EXPECT_EQ(T::Elem(c), std::vector<uint32_t>(T::s + 1, 0));

    auto e = T::Dirty();
    field->AddWord(a, 0x89ABCDEFu, e);
    auto expected = a;
    expected.words[0] ^= 0x89ABCDEFu;
    // AddWord writes 2W + 1 words, more than the W + 1 of Add. An output buffer has to have room
    // for that.
    EXPECT_EQ(T::Words(e, 2 * T::W + 1), T::Words(expected, 2 * T::W + 1));
    for (size_t i = 2 * T::W + 1; i < T::kBlock; ++i) EXPECT_EQ(e.words[i], T::kSentinel);
    auto f = T::Dirty();
    field->SubWord(a, 0x89ABCDEFu, f);
    EXPECT_EQ(T::Words(f, T::kBlock), T::Words(e, T::kBlock));

    auto g = a;
    field->AddWordInPlace(0x55u, g);
    // Both steps are XORs of word 0, so they leave 0x55 ^ 0x50 = 0x05 and no carry reaches the
    // other bits.
    field->SubWordInPlace(0x50u, g);
    expected = a;
    expected.words[0] ^= 0x05u;
    EXPECT_EQ(T::Elem(g), T::Elem(expected));
    g = b;
    field->SubInPlace(a, g);
    field->Add(a, b, c);
    EXPECT_EQ(T::Elem(g), T::Elem(c));

    auto n = T::Dirty();
    // Every element is its own negative, so Neg is a copy and NegInPlace must change nothing in
    // the block.
    field->Neg(a, n);
    EXPECT_EQ(T::Elem(n), T::Elem(a));
    auto m = a;
    field->NegInPlace(m);
    EXPECT_EQ(T::Words(m, T::kBlock), T::Words(a, T::kBlock));
  }
}

// A generator that hands out a fixed byte pattern, or fails.
class ScriptedRng final : public CByteSource {
 public:
  explicit ScriptedRng(Status result) : result_(result) {}
  Status Generate(uint8_t* out, uint32_t length) override {
    requested = length;
    // A failing generator may still have scribbled over the buffer.
    for (uint32_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(0xF0 ^ i);
    return result_;
  }

  // The length of the latest request; it stays 0 until Generate is called.
  uint32_t requested = 0;

 private:
  Status result_;
};

TYPED_TEST(F2mFieldTest, RandomElements) {
  using T = TestFixture;
  for (const IField<T::m>* field : this->Fields()) {
    ScriptedRng rng(kOk);
    auto c = T::Dirty();
    ASSERT_EQ(field->Random(&rng, c), kOk);
    EXPECT_EQ(rng.requested, (T::m + 7) / 8);
    for (unsigned bit = 0; bit < 32 * (T::s + 1); ++bit) {
      const bool set = (c.words[bit / 32] >> (bit % 32)) & 1;
      // Bytes fill the element from its low end, and bits from m up must be cleared. For m = 163
      // the 21 bytes carry 168 bits. The last byte is 0xF0 ^ 20 = 0xE4, which sets bits 165 to
      // 167, so a missing mask would be seen.
      const bool want = bit < T::m && ((0xF0 ^ (bit / 8)) >> (bit % 8)) & 1;
      ASSERT_EQ(set, want) << bit;
    }

    // Failures are reported and leave no generated or stale value behind.
    ScriptedRng failing(kEntropyFailed);
    c = T::Dirty();
    EXPECT_EQ(field->Random(&failing, c), kEntropyFailed);
    EXPECT_EQ(T::Elem(c), std::vector<uint32_t>(T::s + 1, 0));
    c = T::Dirty();
    EXPECT_EQ(field->Random(nullptr, c), kNotInitialised);
    EXPECT_EQ(T::Elem(c), std::vector<uint32_t>(T::s + 1, 0));

    // The runtime draws: m bits, nothing at or above m, bits 15 and 31 of
    // each word clear (15-bit draws), and not all zero.
    uint32_t any = 0;
    for (int i = 0; i < 20; ++i) {
      auto r = T::Dirty();
      field->RandomFromRand(r);
      for (size_t w = 0; w < T::s; ++w) {
        EXPECT_EQ(r.words[w] & 0x80008000u, 0u);
        any |= r.words[w];
      }
      // When m is a multiple of 32 the top word has no spare bits, and the shift by 0 would test
      // the whole word instead.
      if (T::m % 32 != 0) {
        EXPECT_EQ(r.words[T::s - 1] >> (T::m % 32), 0u);
      }
      EXPECT_EQ(r.words[T::s], 0u);
    }
    EXPECT_NE(any, 0u);
  }
}

TYPED_TEST(F2mFieldTest, DestroyThroughEitherInterface) {
  using T = TestFixture;
  const auto f = T::Polynomial();
  // Built whether or not the processor has the carry-less instructions, so the constructor must
  // not use them. No arithmetic is done on this object.
  IField<T::m>* as_field = new TF2mFieldClmul<T::m, T::k>(f);
  ASSERT_EQ(reinterpret_cast<uintptr_t>(as_field) % 16, 0u);
  delete as_field;
  // Deleting through a base pointer is defined only with a virtual destructor, so both interfaces
  // need one.
  IReducer<T::m, TBigPoly<T::m>>* as_reducer = new TF2mFieldSoft<T::m, T::k>(f);
  delete as_reducer;  // the whole object goes (checked by the sanitizer build)

  const auto shared = MakeF2mField<T::m, T::k>(f, F2mCarrylessAvailable());
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(shared.get()) % 16, 0u);
  const auto a = this->RandomElement(), b = this->RandomElement();
  typename T::Poly c;
  shared->Mul(a, b, c);
  EXPECT_EQ(T::Words(c, T::W + 1), this->ref_.Mul(T::Span(a, T::s), T::Span(b, T::s), T::W + 1));
}

TEST(F2mReducerTest, DegreeOfPolynomial) {
  TBigPoly<257> f;
  // Word 8 starts at bit 256, so the value 2 sets bit 257.
  f.words[8] = 2;  // x^257
  f.words[0] = 0x1001;
  TF2mFieldSoft<257, 0> field(f);
  EXPECT_EQ(field.GetBitLength(), 257);
  // The length comes from the polynomial passed in, not from the template's m, and a zero
  // polynomial has degree -1.
  TF2mFieldSoft<257, 0> zero(TBigPoly<257>{});
  EXPECT_EQ(zero.GetBitLength(), -1);
}

// The two fields of degree 163 share the polynomial; the two of degree 233
// do not.
TEST(F2mReducerTest, FamiliesOfSharedDegrees) {
  TBigPoly<163> f163;
  f163.words[5] = 1u << 3;  // x^163
  f163.words[0] = 0xC9;     // x^7 + x^6 + x^3 + 1
  TF2mFieldSoft<163, 0> dstu(f163);
  TF2mFieldSoft<163, 1> nist(f163);
  TBigPoly<163> x, y, c0, c1;
  for (size_t i = 0; i < 11; ++i) x.words[i] = 0x9E3779B9u * (i + 1);
  // Word 10 starts at bit 320, so the mask keeps bits 320 to 324, and 324 = 2m - 2 is the top bit
  // of a product.
  x.words[10] &= 0x1F;  // degree below 2m - 2
  dstu.Reduce(x, c0);
  nist.Reduce(x, c1);
  EXPECT_EQ(0, std::memcmp(c0.words, c1.words, sizeof c0.words));

  TBigPoly<233> big, r0, r1;
  // Word 14 starts at bit 448, far above x^233, so the remainder comes wholly from folding by the
  // polynomial and shows which one was used.
  big.words[14] = 0x00ABCDEFu;
  TPolynomialReducer<233, 0>::ReduceWords(big.words, r0.words);
  TPolynomialReducer<233, 1>::ReduceWords(big.words, r1.words);
  // Nine words are the s + 1 words of an element for m = 233.
  EXPECT_NE(0, std::memcmp(r0.words, r1.words, 4 * 9));
}

}  // namespace
}  // namespace lumvarin::test
