// The dedicated kernels of the NIST prime fields (product and reduction in
// one call, sums and differences, the limb inversion) against BIGNUM products, sums and BN_nnmod,
// on the MULX/ADX path and on the portable one (a processor without BMI2/ADX
// modelled through the CPUID seam).
#include <cpuid.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <random>
#include <string>
#include <vector>

#include "crypto/core/cpu_features.h"
#include "crypto/field/fp_field.h"
#include "tests/support/bn_bridge.h"

namespace lumvarin {
namespace {

using test::BnPtr;
using test::ToBn;

// Leaf 7 without BMI2 and ADX, every other leaf as the real processor has it.
void CpuidWithoutMulx(uint32_t leaf, uint32_t subleaf, CpuidResult* out) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid_count(leaf, subleaf, a, b, c, d);
  if (leaf == 7 && subleaf == 0) b &= ~((1u << 8) | (1u << 19));
  *out = {a, b, c, d};
}

BnPtr NistPrime(unsigned n) {
  BnPtr p(BN_new());
  if (n == 256) {
    BIGNUM* q = nullptr;
    BN_hex2bn(&q, "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
    p.reset(q);
  } else {
    BN_set_bit(p.get(), static_cast<int>(n));
    BN_sub_word(p.get(), 1);
  }
  return p;
}

template <unsigned N>
struct KernelCase {
  using Num = TBigNum<N>;
  static constexpr size_t W = Num::kDataWords;
  static constexpr size_t E = Num::kSingleWords;

  explicit KernelCase(bool portable) : p(NistPrime(N)) {
    EXPECT_TRUE(test::FromBn(p.get(), modulus.Single()));
    if (portable) SetCpuidForTesting(CpuidWithoutMulx);
    field = std::make_shared<TFpFieldMersenne<N>>(modulus);
    SetCpuidForTesting(nullptr);
    usesMulx = field->UsesMulx();
  }

  // Any value of the element words (reduced or not: the kernels take every
  // 32W-bit operand).
  Num FromBn(const BIGNUM* v) const {
    Num x;
    EXPECT_TRUE(test::FromBn(v, WordSpan<W>(x.words, W)));
    return x;
  }
  // c (all E words) must be v mod p.
  void Expect(const Num& c, const BIGNUM* v, const std::string& what) const {
    BnPtr r(BN_new());
    BN_nnmod(r.get(), v, p.get(), ctx.get());
    const auto want = test::BnWords(r.get(), E);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), c.words))
        << what << (usesMulx ? " (MULX)" : " (portable)") << " got " << test::WordsHex(c.Single());
  }
  void CheckProduct(const Num& a, const Num& b, const std::string& what) const {
    const BnPtr ba = ToBn(ConstWordSpan<W>(a.words, W)), bb = ToBn(ConstWordSpan<W>(b.words, W));
    BnPtr t(BN_new());
    BN_mul(t.get(), ba.get(), bb.get(), ctx.get());
    Num c;
    field->Mul(a, b, c);
    Expect(c, t.get(), "Mul " + what);
    Num alias = a;
    field->Mul(alias, b, alias);
    Expect(alias, t.get(), "Mul aliased " + what);
    BN_sqr(t.get(), ba.get(), ctx.get());
    field->Sqr(a, c);
    Expect(c, t.get(), "Sqr " + what);
    alias = a;
    field->Sqr(alias, alias);
    Expect(alias, t.get(), "Sqr aliased " + what);
    if (BN_cmp(ba.get(), p.get()) >= 0 || BN_cmp(bb.get(), p.get()) >= 0) return;  // sums take elements only
    BN_add(t.get(), ba.get(), bb.get());
    field->Add(a, b, c);
    Expect(c, t.get(), "Add " + what);
    alias = b;
    field->AddInPlace(a, alias);
    Expect(alias, t.get(), "AddInPlace " + what);
    BN_sub(t.get(), ba.get(), bb.get());
    field->Sub(a, b, c);
    Expect(c, t.get(), "Sub " + what);
    alias = a;
    field->Sub(alias, b, alias);
    Expect(alias, t.get(), "Sub aliased " + what);
    // The inverse (0 for 0).
    field->Inverse(a, c);
    if (BN_is_zero(ba.get())) {
      BN_zero(t.get());
    } else {
      ASSERT_NE(BN_mod_inverse(t.get(), ba.get(), p.get(), ctx.get()), nullptr);
    }
    Expect(c, t.get(), "Inverse " + what);
  }

  BnPtr p;
  test::BnCtxPtr ctx = test::NewBnCtx();
  Num modulus;
  std::shared_ptr<TFpFieldMersenne<N>> field;
  bool usesMulx = false;
};

// Edge operands: 0, 1, 2, p - 2, p - 1, p, p + 1, 2^(32W) - 1, 2^(N-1), the
// single bits and words where the prime's own words change, and words of
// all zeros and all ones (the longest carries and borrows).
template <unsigned N>
std::vector<BnPtr> EdgeValues(const BIGNUM* p) {
  constexpr int kBits = 32 * static_cast<int>(TBigNum<N>::kDataWords);
  std::vector<BnPtr> v;
  auto add = [&](BnPtr x) { v.push_back(std::move(x)); };
  for (unsigned w : {0u, 1u, 2u}) {
    BnPtr x(BN_new());
    BN_set_word(x.get(), w);
    add(std::move(x));
  }
  for (int d : {-2, -1, 0, 1}) {
    BnPtr x(BN_dup(p));
    if (d < 0) BN_sub_word(x.get(), static_cast<BN_ULONG>(-d));
    if (d > 0) BN_add_word(x.get(), static_cast<BN_ULONG>(d));
    add(std::move(x));
  }
  BnPtr all(BN_new());
  BN_set_bit(all.get(), kBits);
  BN_sub_word(all.get(), 1);
  add(std::move(all));
  for (int bit : {static_cast<int>(N) - 1, 255, 224, 192, 96, 64, 32}) {
    if (bit >= kBits) continue;
    BnPtr x(BN_new());
    BN_set_bit(x.get(), bit);
    add(std::move(x));
    BnPtr y(BN_new());
    BN_set_bit(y.get(), bit);
    BN_sub_word(y.get(), 1);
    add(std::move(y));
  }
  std::mt19937_64 rng(N);
  for (int i = 0; i < 12; ++i) {
    BnPtr x(BN_new());
    for (int w = 0; w < kBits / 32; ++w) {
      if (rng() & 1) {
        for (int b = 0; b < 32; ++b) BN_set_bit(x.get(), 32 * w + b);
      }
    }
    add(std::move(x));
  }
  return v;
}

template <unsigned N>
void CheckKernels(bool portable) {
  KernelCase<N> k(portable);
  if (!portable && !p256::HasMulxAdx()) GTEST_SKIP() << "no BMI2/ADX on this processor";
  if (N == 256) {
    EXPECT_EQ(k.usesMulx, !portable);
  }
  const std::vector<BnPtr> edges = EdgeValues<N>(k.p.get());
  for (size_t i = 0; i < edges.size(); ++i) {
    for (size_t j = 0; j < edges.size(); ++j) {
      k.CheckProduct(k.FromBn(edges[i].get()), k.FromBn(edges[j].get()),
                     "edges " + std::to_string(i) + ", " + std::to_string(j));
    }
    if (::testing::Test::HasFailure()) return;
  }
  std::mt19937_64 rng(N + 7);
  for (int i = 0; i < 2000; ++i) {
    typename KernelCase<N>::Num a, b;
    test::FillRandomWords(rng, WordSpan<KernelCase<N>::W>(a.words, KernelCase<N>::W));
    test::FillRandomWords(rng, WordSpan<KernelCase<N>::W>(b.words, KernelCase<N>::W));
    if (N % 64 != 0) {  // P-521: elements below 2^521, one bit into word 16
      a.words[KernelCase<N>::W - 1] &= 0x1FF;
      b.words[KernelCase<N>::W - 1] &= 0x1FF;
    }
    k.CheckProduct(a, b, "random " + std::to_string(i));
    if (::testing::Test::HasFailure()) return;
  }
  // The reduction alone over whole double-width values.
  for (int i = 0; i < 2000; ++i) {
    typename KernelCase<N>::Num x, c;
    test::FillRandomWords(rng, WordSpan<2 * KernelCase<N>::W>(x.words, 2 * KernelCase<N>::W));
    const BnPtr bx = ToBn(ConstWordSpan<2 * KernelCase<N>::W>(x.words, 2 * KernelCase<N>::W));
    k.field->Reduce(x, c);
    k.Expect(c, bx.get(), "Reduce " + std::to_string(i));
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(NistPrimeKernels, P256MatchesBignum) {
  for (bool portable : {false, true}) {
    SCOPED_TRACE(portable ? "portable" : "MULX/ADX");
    CheckKernels<256>(portable);
  }
}

TEST(NistPrimeKernels, P521MatchesBignum) { CheckKernels<521>(true); }

}  // namespace
}  // namespace lumvarin
