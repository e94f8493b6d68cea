// Which code the prime fields' sums and differences run. Every kernel gives
// the same values (the differential tests against BIGNUM pass on any of
// them), so a field that fell back to the portable loops would only be
// slower: these tests are what notices. The assembly needs nothing beyond
// the base x86-64 instructions, so the choice is fixed by the field type,
// not by the processor.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "crypto/field/fp_field.h"
#include "crypto/mp/number.h"

namespace lumvarin {
namespace {

// A 384-bit modulus with its top bit set (the value does not matter here).
TBigNum<384> Modulus384() {
  TBigNum<384> m;
  for (size_t i = 0; i < 12; ++i) m[i] = 0xFFFFFFFFu - static_cast<uint32_t>(i);
  return m;
}

TEST(PrimeFieldSums, FieldsTakeTheirAssemblyKernels) {
  // The 384-bit field the factory builds (the brainpool 384-bit coordinate
  // fields, every 384-bit curve's order field) is the Barrett field taking
  // the reducer's sums.
  const std::shared_ptr<IField<384>> field = MakeFpField<384>(Modulus384());
  ASSERT_NE(field, nullptr);
  EXPECT_NE(dynamic_cast<const TFpFieldBarrett<384>*>(field.get()), nullptr);
  EXPECT_EQ(TFpFieldBarrett<384>::kSumKernel, FpSumKernel::kReducer);
  EXPECT_EQ(TFpFieldMersenne<521>::kSumKernel, FpSumKernel::kReducer);
  EXPECT_EQ(TFpFieldBarrett<256>::kSumKernel, FpSumKernel::kFourLimbs);
  EXPECT_EQ(TFpFieldMersenne<256>::kSumKernel, FpSumKernel::kFourLimbs);
}

// The 384-bit Barrett reducer with its sums and differences counted: the
// field's four entry points must reach them, not a loop of their own.
class CountingReducer384 : public TBarrettReducer<384, TBigNum<384>> {
 public:
  using Base = TBarrettReducer<384, TBigNum<384>>;
  using Base::Base;
  void AddModWords(const uint32_t* a, const uint32_t* b, uint32_t* c) const noexcept {
    ++sums;
    Base::AddModWords(a, b, c);
  }
  void SubModWords(const uint32_t* a, const uint32_t* b, uint32_t* c) const noexcept {
    ++differences;
    Base::SubModWords(a, b, c);
  }
  static inline int sums = 0;
  static inline int differences = 0;
};

TEST(PrimeFieldSums, Barrett384SumsRunTheReducerKernels) {
  const TFpField<384, CountingReducer384> counted(Modulus384());
  const TFpFieldBarrett<384> plain(Modulus384());
  FieldElement<384> a, b, c, want;
  for (size_t i = 0; i < 12; ++i) {
    a.words[i] = 0x9E3779B9u * static_cast<uint32_t>(i + 1);
    b.words[i] = 0x7F4A7C15u ^ static_cast<uint32_t>(i);
  }
  CountingReducer384::sums = CountingReducer384::differences = 0;

  counted.Add(a, b, c);
  plain.Add(a, b, want);
  EXPECT_TRUE(std::equal(c.words, c.words + 13, want.words));
  counted.Sub(a, b, c);
  plain.Sub(a, b, want);
  EXPECT_TRUE(std::equal(c.words, c.words + 13, want.words));
  EXPECT_EQ(CountingReducer384::sums, 1);
  EXPECT_EQ(CountingReducer384::differences, 1);

  FieldElement<384> x = b;
  counted.AddInPlace(a, x);
  counted.SubInPlace(a, x);
  EXPECT_TRUE(std::equal(x.words, x.words + 13, b.words));
  EXPECT_EQ(CountingReducer384::sums, 2);
  EXPECT_EQ(CountingReducer384::differences, 2);
}

}  // namespace
}  // namespace lumvarin
