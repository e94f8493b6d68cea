// The carry-less class's compiled forms: the 256-bit ladder (two products
// per instruction) and the EVEX-encoded ladder, point sums, doublings and
// inversion must give the 128-bit forms' words for every field, operand and
// scalar, and each runs only where the processor has its instructions.
#include <cpuid.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "crypto/core/cpu_features.h"
#include "tests/crypto/field/f2m_fixture.h"

namespace lumvarin::test {
namespace {

template <class C>
class F2mLadderTest : public F2mFixture<C> {};
TYPED_TEST_SUITE(F2mLadderTest, AllBinaryFields, FieldCaseNames);

// Runs one ladder on copies of the inputs; returns words 0 .. W of
// x1, z1, x2, z2.
template <unsigned m, class Run>
std::vector<uint32_t> RunLadder(Run run, const TBigPoly<m>& x, const TBigPoly<m>& sqrt_b,
                                const std::vector<uint32_t>& k, int top, const TBigPoly<m> (&start)[4]) {
  constexpr size_t W = TF2mSizes<m>::W;
  TBigPoly<m> p[4] = {start[0], start[1], start[2], start[3]};
  run(x.words, sqrt_b.words, k.data(), top, p[0].words, p[1].words, p[2].words, p[3].words);
  std::vector<uint32_t> out;
  for (const auto& e : p) out.insert(out.end(), e.words, e.words + W + 1);
  return out;
}

TYPED_TEST(F2mLadderTest, WideLaddersGiveTheNarrowLaddersWords) {
  if (!F2mWideCarrylessAvailable()) GTEST_SKIP() << "no VPCLMULQDQ with AVX2";
  constexpr unsigned m = TestFixture::m;
  constexpr int k = TestFixture::k;
  using Poly = TBigPoly<m>;
  using Ops = gf2m::TF2mMulOps<m, k, TBigPolyCLMul<m>>;
  Poly ones;
  for (unsigned i = 0; i < m; ++i) ones.words[i / 32] |= 1u << (i % 32);
  const Poly top_bit = TestFixture::Monomial(m - 1);
  const Poly zero;
  // Bits above m in the top limb: the ladders fold them before the first step.
  Poly high = this->RandomElement();
  for (unsigned i = m; i < 64 * TF2mSizes<m>::n; ++i) high.words[i / 32] |= 1u << (i % 32);

  struct Case {
    std::string name;
    Poly x, sqrt_b, start[4];
  };
  std::vector<Case> cases;
  cases.push_back({"random", this->RandomElement(), this->RandomElement(),
                   {this->RandomElement(), this->RandomElement(), this->RandomElement(), this->RandomElement()}});
  cases.push_back({"all ones", ones, ones, {ones, ones, ones, ones}});
  cases.push_back({"top bit", top_bit, top_bit, {top_bit, top_bit, top_bit, top_bit}});
  cases.push_back({"zero x and b", zero, zero, {this->RandomElement(), zero, this->RandomElement(), ones}});
  cases.push_back({"zero z", this->RandomElement(), ones, {ones, zero, top_bit, zero}});
  cases.push_back({"bits above m", high, high, {high, this->RandomElement(), high, top_bit}});
  cases.push_back({"mixed", ones, top_bit, {zero, ones, top_bit, this->RandomElement()}});

  const size_t scalar_words = (m + 31) / 32;
  std::vector<uint32_t> random_k(scalar_words), ones_k(scalar_words, 0xFFFFFFFFu), zero_k(scalar_words, 0);
  for (auto& w : random_k) w = static_cast<uint32_t>(this->gen_());
  struct Scalar {
    const char* name;
    const std::vector<uint32_t>* words;
    int top;
  };
  const Scalar scalars[] = {{"random", &random_k, static_cast<int>(m)},   {"ones", &ones_k, static_cast<int>(m)},
                            {"zero", &zero_k, static_cast<int>(m)},       {"one step", &random_k, 1},
                            {"no step", &random_k, 0},                    {"two limbs", &ones_k, 128}};
  using LadderFn = void (*)(const uint32_t*, const uint32_t*, const uint32_t*, int, uint32_t*, uint32_t*,
                            uint32_t*, uint32_t*) noexcept;
  struct Form {
    const char* name;
    LadderFn run;
  };
  std::vector<Form> forms{{"256-bit", Ops::LadderWide}};
  if (HasAvx512Vl() != 0) forms.push_back({"EVEX", Ops::LadderEvex});
  for (const Form& form : forms) {
    for (const Case& c : cases) {
      for (const Scalar& s : scalars) {
        SCOPED_TRACE(std::string(form.name) + " / " + c.name + " / " + s.name);
        const auto narrow = RunLadder<m>(Ops::Ladder, c.x, c.sqrt_b, *s.words, s.top, c.start);
        const auto wide = RunLadder<m>(form.run, c.x, c.sqrt_b, *s.words, s.top, c.start);
        EXPECT_EQ(wide, narrow);
      }
    }
    // A long run of random states: every step's words must agree.
    for (int trial = 0; trial < 20; ++trial) {
      const Poly start[4] = {this->RandomElement(), this->RandomElement(), this->RandomElement(),
                             this->RandomElement()};
      for (auto& w : random_k) w = static_cast<uint32_t>(this->gen_());
      const Poly x = this->RandomElement(), b = this->RandomElement();
      EXPECT_EQ(RunLadder<m>(form.run, x, b, random_k, static_cast<int>(m), start),
                RunLadder<m>(Ops::Ladder, x, b, random_k, static_cast<int>(m), start))
          << form.name << " trial " << trial;
    }
  }
}

// The EVEX point sum, doubling and inversion against the 128-bit ones, on
// random coordinates and on the inputs their formulas treat apart: equal
// abscissas (the sum's mask), Z = 0, zero and all-ones coordinates, bits
// above m, outputs over inputs.
TYPED_TEST(F2mLadderTest, EvexKernelsGiveTheVexKernelsWords) {
  if (!F2mWideCarrylessAvailable() || HasAvx512Vl() == 0) GTEST_SKIP() << "no AVX-512VL with VPCLMULQDQ";
  constexpr unsigned m = TestFixture::m;
  constexpr int k = TestFixture::k;
  constexpr size_t W = TF2mSizes<m>::W;
  using Poly = TBigPoly<m>;
  using Ops = gf2m::TF2mMulOps<m, k, TBigPolyCLMul<m>>;
  Poly ones;
  for (unsigned i = 0; i < m; ++i) ones.words[i / 32] |= 1u << (i % 32);
  Poly high = this->RandomElement();
  for (unsigned i = m; i < 64 * TF2mSizes<m>::n; ++i) high.words[i / 32] |= 1u << (i % 32);
  const Poly zero;
  auto words = [](const Poly& p) { return std::vector<uint32_t>(p.words, p.words + W + 1); };

  // (x1, y1, z1) and (x2, y2); the last entry of each row is b.
  std::vector<std::array<Poly, 6>> rows;
  for (int i = 0; i < 30; ++i) {
    rows.push_back({this->RandomElement(), this->RandomElement(), this->RandomElement(), this->RandomElement(),
                    this->RandomElement(), this->RandomElement()});
  }
  const Poly x2 = this->RandomElement(), z1 = this->RandomElement();
  Poly x1;  // x1 = x2 z1: U = 0
  Ops::Mul(x2.words, z1.words, x1.words);
  rows.push_back({x1, this->RandomElement(), z1, x2, this->RandomElement(), this->RandomElement()});
  rows.push_back({this->RandomElement(), this->RandomElement(), zero, this->RandomElement(), ones, ones});
  rows.push_back({ones, ones, ones, ones, ones, ones});
  rows.push_back({zero, zero, zero, zero, zero, zero});
  rows.push_back({high, high, high, high, high, high});
  for (const uint32_t a_mask : {0u, ~0u}) {
    for (size_t r = 0; r < rows.size(); ++r) {
      SCOPED_TRACE("row " + std::to_string(r) + (a_mask != 0 ? ", a = 1" : ", a = 0"));
      const auto& [px, py, pz, qx, qy, b] = rows[r];
      Poly vex[3], evex[3];
      const uint32_t same_vex = Ops::AddMixed(px.words, py.words, pz.words, qx.words, qy.words, a_mask,
                                              vex[0].words, vex[1].words, vex[2].words);
      const uint32_t same_evex = Ops::AddMixedEvex(px.words, py.words, pz.words, qx.words, qy.words, a_mask,
                                                   evex[0].words, evex[1].words, evex[2].words);
      EXPECT_EQ(same_evex, same_vex);
      for (int j = 0; j < 3; ++j) EXPECT_EQ(words(evex[j]), words(vex[j])) << "sum coordinate " << j;
      Ops::Double(px.words, py.words, pz.words, b.words, a_mask, vex[0].words, vex[1].words, vex[2].words);
      Ops::DoubleEvex(px.words, py.words, pz.words, b.words, a_mask, evex[0].words, evex[1].words,
                      evex[2].words);
      for (int j = 0; j < 3; ++j) EXPECT_EQ(words(evex[j]), words(vex[j])) << "double coordinate " << j;
      // In place: the outputs are the inputs.
      Poly in_place[3] = {px, py, pz};
      Ops::DoubleEvex(in_place[0].words, in_place[1].words, in_place[2].words, b.words, a_mask,
                      in_place[0].words, in_place[1].words, in_place[2].words);
      for (int j = 0; j < 3; ++j) EXPECT_EQ(words(in_place[j]), words(vex[j])) << "in place " << j;
      Ops::InverseFixedTime(px.words, vex[0].words);
      Ops::InverseFixedTimeEvex(px.words, evex[0].words);
      EXPECT_EQ(words(evex[0]), words(vex[0])) << "inverse";
    }
  }
}

// The real processor, with features taken away.
uint32_t g_clear_leaf7_ebx = 0, g_clear_leaf7_ecx = 0;
void MaskedCpuid(uint32_t leaf, uint32_t subleaf, CpuidResult* out) {
  __cpuid_count(leaf, subleaf, out->eax, out->ebx, out->ecx, out->edx);
  if (leaf == 7) {
    out->ebx &= ~g_clear_leaf7_ebx;
    out->ecx &= ~g_clear_leaf7_ecx;
  }
}

TEST(F2mWideLadder, NeedsVpclmulqdqAndAvx2) {
  if (!F2mWideCarrylessAvailable()) GTEST_SKIP() << "no VPCLMULQDQ with AVX2";
  struct Case {
    const char* name;
    uint32_t ebx, ecx;
  };
  TBigPoly<257> f;  // x^257 + x^12 + 1
  f.words[8] = 2;
  f.words[0] = (1u << 12) | 1u;
  for (const Case& c : {Case{"no VPCLMULQDQ", 0, 1u << 10}, Case{"no AVX2", 1u << 5, 0}}) {
    SCOPED_TRACE(c.name);
    g_clear_leaf7_ebx = c.ebx;
    g_clear_leaf7_ecx = c.ecx;
    SetCpuidForTesting(MaskedCpuid);
    const bool wide = F2mWideCarrylessAvailable();
    // A field built on such a processor takes the 128-bit ladder and still
    // computes k P: compare with one built on the real processor.
    const auto narrow_field = MakeF2mField<257, 0>(f, true);
    SetCpuidForTesting(nullptr);
    EXPECT_FALSE(wide);
    const auto wide_field = MakeF2mField<257, 0>(f, true);
    ASSERT_TRUE(narrow_field && wide_field);
    const auto* narrow_kernels = dynamic_cast<const IF2mCurveKernels<257>*>(narrow_field.get());
    const auto* wide_kernels = dynamic_cast<const IF2mCurveKernels<257>*>(wide_field.get());
    ASSERT_TRUE(narrow_kernels && wide_kernels);
    std::mt19937_64 gen(7);
    TBigPoly<257> p[2][4], x, b;
    for (size_t i = 0; i < 8; ++i) {
      x.words[i] = static_cast<uint32_t>(gen());
      b.words[i] = static_cast<uint32_t>(gen());
      for (auto& q : p[0]) q.words[i] = static_cast<uint32_t>(gen());
    }
    x.words[8] = b.words[8] = p[0][0].words[8] = 1;
    for (int j = 0; j < 4; ++j) p[1][j] = p[0][j];
    const uint32_t k[9] = {0x12345678u, 0x9ABCDEF0u, 0x0F1E2D3Cu, 0x4B5A6978u, 0x8796A5B4u,
                           0xC3D2E1F0u, 0xDEADBEEFu, 0x01234567u, 1u};
    narrow_kernels->LadderSteps(x.words, b.words, k, 257, p[0][0].words, p[0][1].words, p[0][2].words,
                                p[0][3].words);
    wide_kernels->LadderSteps(x.words, b.words, k, 257, p[1][0].words, p[1][1].words, p[1][2].words,
                              p[1][3].words);
    for (int j = 0; j < 4; ++j) {
      EXPECT_EQ(std::vector<uint32_t>(p[0][j].words, p[0][j].words + 9),
                std::vector<uint32_t>(p[1][j].words, p[1][j].words + 9));
    }
  }
  g_clear_leaf7_ebx = g_clear_leaf7_ecx = 0;
}

// The EVEX form needs AVX-512F and AVX-512VL beside the 256-bit form's
// instructions; without either the field runs the 256-bit ladder, and the
// form follows the 256-bit one's own needs.
TEST(F2mWideLadder, EvexFormNeedsAvx512FAndVl) {
  if (F2mCarrylessKernelForm() != F2mKernelForm::kEvex) GTEST_SKIP() << "no AVX-512VL with VPCLMULQDQ";
  struct Case {
    const char* name;
    uint32_t ebx, ecx;
    F2mKernelForm form;
  };
  for (const Case& c : {Case{"no AVX-512F", 1u << 16, 0, F2mKernelForm::kWide},
                        Case{"no AVX-512VL", 1u << 31, 0, F2mKernelForm::kWide},
                        Case{"no VPCLMULQDQ", 0, 1u << 10, F2mKernelForm::kVex},
                        Case{"everything", 0, 0, F2mKernelForm::kEvex}}) {
    SCOPED_TRACE(c.name);
    g_clear_leaf7_ebx = c.ebx;
    g_clear_leaf7_ecx = c.ecx;
    SetCpuidForTesting(MaskedCpuid);
    const F2mKernelForm form = F2mCarrylessKernelForm();
    SetCpuidForTesting(nullptr);
    EXPECT_EQ(form, c.form);
  }
  g_clear_leaf7_ebx = g_clear_leaf7_ecx = 0;
}

}  // namespace
}  // namespace lumvarin::test
