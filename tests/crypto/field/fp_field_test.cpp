/*
 * Differential tests of the prime fields: the same operands go through the field and through
 * OpenSSL's BIGNUM, and the field's words must equal the BIGNUM value modulo p. FindPrime or
 * NistPrime supplies a modulus, test::FpHarness builds the field on it, and CheckArithmetic,
 * CheckSqrt and CheckMersenne run the operations on random and boundary values. The generators
 * have fixed seeds and are passed by reference through the helpers, so primes and operands repeat
 * from run to run, and adding or reordering a draw changes those after it. Boundary cases with
 * known answers are compared word for word.
 */
#include "crypto/field/fp_field.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "crypto/rng/byte_source.h"
#include "tests/crypto/field/fp_support.h"
#include "tests/support/bn_bridge.h"
#include "tests/support/for_each_size.h"
#include "tests/support/vectors.h"

namespace lumvarin {
namespace {

using test::BnPtr;
using test::ToBn;

// A generator that serves a scripted byte pattern or fails.
class ScriptedRng final : public CByteSource {
 public:
  explicit ScriptedRng(Status status) : status_(status) {}
  Status Generate(uint8_t* out, uint32_t length) override {
    // Recorded before the status is looked at, so a failing call also shows how many bytes the
    // field asked for.
    requested = length;
    if (status_ != kOk) {
      for (uint32_t i = 0; i < length; ++i) out[i] = 0xEE;  // junk a failing source may leave
      return status_;
    }
    // Takes the low byte of each 64-bit draw. The generator's state lives on between calls, so
    // successive calls continue one sequence instead of repeating it.
    for (uint32_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(rng_());
    return kOk;
  }
  uint32_t requested = 0;

 private:
  Status status_;
  std::mt19937_64 rng_{77};
};

// A deterministic prime of exactly `bits` bits with p mod 8 in `residues`.
BnPtr FindPrime(std::mt19937_64& rng, unsigned bits, std::vector<unsigned> residues = {1, 3, 5, 7}) {
  // Rounded up to whole words: 257 bits take (257 + 31) / 32 = 9.
  std::vector<uint32_t> w((bits + 31) / 32);
  test::RandomBits(rng, w, bits);
  BnPtr p = ToBn(w);
  // Makes the start odd. The step of 2 below keeps it odd, so `residues` must hold at least one
  // odd value or no candidate is ever accepted.
  BN_set_bit(p.get(), 0);
  test::BnCtxPtr ctx = test::NewBnCtx();
  for (;;) {
    // The retry ends because rng has moved on and gives another starting point.
    if (BN_num_bits(p.get()) > static_cast<int>(bits)) return FindPrime(rng, bits, residues);  // ran past 2^bits
    // The cheap residue test comes first, so the costly primality test runs only on candidates of
    // the wanted class. Steps of 2 pass through 1, 3, 5, 7 in turn, so each class comes up once in
    // four steps.
    const unsigned r = static_cast<unsigned>(BN_mod_word(p.get(), 8));
    if (std::find(residues.begin(), residues.end(), r) != residues.end() &&
        BN_check_prime(p.get(), ctx.get(), nullptr) == 1) {
      return p;
    }
    BN_add_word(p.get(), 2);
  }
}

// Compares the field's operations with BIGNUM on twelve random operand sets. The expected value t
// may be negative or far above p, since Expect brings it into 0 ... p - 1 first; the field's own
// result must already be reduced, as its element words are compared directly.
template <unsigned N>
void CheckArithmetic(const BIGNUM* p, std::mt19937_64& rng, bool mersenne = false) {
  test::FpHarness<N> h(p, mersenne);
  const IField<N>& f = *h.field;
  using Num = TBigNum<N>;
  BN_CTX* ctx = h.ctx.get();
  // The field's bit length is the index of the modulus's top bit, one less than its number of
  // bits: 255 for a 256-bit p.
  EXPECT_EQ(f.GetBitLength(), BN_num_bits(p) - 1);
  EXPECT_TRUE(std::equal(h.modulus.words, h.modulus.words + test::FpHarness<N>::E, f.GetModulus()));
  for (int iter = 0; iter < 12; ++iter) {
    const Num a = h.Random(rng), b = h.Random(rng);
    const uint32_t w = static_cast<uint32_t>(rng());
    const BnPtr ba = h.Bn(a), bb = h.Bn(b);
    BnPtr t(BN_new()), bw(BN_new());
    BN_set_word(bw.get(), w);
    Num c;

    f.Mul(a, b, c);
    BN_mul(t.get(), ba.get(), bb.get(), ctx);
    h.Expect(c, t.get(), "Mul");
    // The output is also the first operand here, so an implementation that stored result words
    // before it had finished reading a would give a wrong product.
    Num alias = a;
    f.Mul(alias, b, alias);
    h.Expect(alias, t.get(), "Mul aliased");
    // Reduce of the full double-width product.
    Num x;
    // t still holds a b from the BN_mul above, so reducing the separately computed product must
    // agree with Mul.
    MulProductScan(x.Double(), a.Single(), b.Single());
    f.Reduce(x, c);
    h.Expect(c, t.get(), "Reduce");
    f.Sqr(a, c);
    BN_sqr(t.get(), ba.get(), ctx);
    h.Expect(c, t.get(), "Sqr");
    f.MulWord(a, w, c);
    BN_mul(t.get(), ba.get(), bw.get(), ctx);
    h.Expect(c, t.get(), "MulWord");

    // The sums and differences against BN (Expect reduces mod p). The
    // in-place forms write their second operand: SubInPlace gives b - a.
    const BIGNUM *pa = ba.get(), *pb = bb.get(), *pw = bw.get();
    // Each row pairs a field call with the same sum on unreduced integers. The lambdas capture the
    // operands by reference and are used only within this iteration; the in-place rows load r
    // first because it is both operand and result.
    const struct {
      const char* name;
      std::function<void(Num&)> ours;
      std::function<void(BIGNUM*)> bignum;
    } sums[] = {
        {"Add", [&](Num& r) { f.Add(a, b, r); }, [&](BIGNUM* r) { BN_add(r, pa, pb); }},
        {"AddInPlace", [&](Num& r) { r = b; f.AddInPlace(a, r); }, [&](BIGNUM* r) { BN_add(r, pb, pa); }},
        {"Sub", [&](Num& r) { f.Sub(a, b, r); }, [&](BIGNUM* r) { BN_sub(r, pa, pb); }},
        {"SubInPlace", [&](Num& r) { r = b; f.SubInPlace(a, r); }, [&](BIGNUM* r) { BN_sub(r, pb, pa); }},
        {"AddWord", [&](Num& r) { f.AddWord(a, w, r); }, [&](BIGNUM* r) { BN_add(r, pa, pw); }},
        {"AddWordInPlace", [&](Num& r) { r = a; f.AddWordInPlace(w, r); }, [&](BIGNUM* r) { BN_add(r, pa, pw); }},
        {"SubWord", [&](Num& r) { f.SubWord(a, w, r); }, [&](BIGNUM* r) { BN_sub(r, pa, pw); }},
        {"SubWordInPlace", [&](Num& r) { r = a; f.SubWordInPlace(w, r); }, [&](BIGNUM* r) { BN_sub(r, pa, pw); }},
    };
    for (const auto& op : sums) {
      op.ours(c);
      op.bignum(t.get());
      h.Expect(c, t.get(), op.name);
    }
    f.Double(a, c);
    BN_lshift1(t.get(), ba.get());
    h.Expect(c, t.get(), "Double");
    // Covers no shift at all, small shifts, and the longest shift that stays within one word.
    for (uint32_t k : {0u, 1u, 2u, 31u}) {
      f.ShiftLeft(a, k, c);
      BN_lshift(t.get(), ba.get(), static_cast<int>(k));
      h.Expect(c, t.get(), "ShiftLeft");
    }
    // 33 is one whole word plus one bit, so words must move and bits must cross between them.
    f.ShiftRight(a, 33, c);
    BN_rshift(t.get(), ba.get(), 33);
    h.Expect(c, t.get(), "ShiftRight");
    // Right shifts act on the integer, not as a division modulo p: 5 gives 2, whatever p is.
    f.ShiftRight1(a, c);
    BN_rshift1(t.get(), ba.get());
    h.Expect(c, t.get(), "ShiftRight1");
    f.Neg(a, c);
    // For a = 0 this is p itself, which Expect turns into the 0 that Neg must return.
    BN_sub(t.get(), h.bn_p.get(), ba.get());
    h.Expect(c, t.get(), "Neg");

    // Zero has no inverse, so BIGNUM would give nothing to compare with; EdgeCases fixes the
    // field's answer for it.
    if (!BN_is_zero(ba.get())) {
      f.Inverse(a, c);
      BN_mod_inverse(t.get(), ba.get(), h.bn_p.get(), ctx);
      h.Expect(c, t.get(), "Inverse");
      alias = a;
      f.Inverse(alias, alias);
      h.Expect(alias, t.get(), "Inverse aliased");
    }
    f.PowWord(a, w, c);
    BN_mod_exp(t.get(), ba.get(), bw.get(), h.bn_p.get(), ctx);
    h.Expect(c, t.get(), "PowWord");
    // The exponent is as wide as an element, whereas PowWord above takes a single word.
    const Num e = h.Random(rng);
    f.Pow(a, e, c);
    BN_mod_exp(t.get(), ba.get(), h.Bn(e).get(), h.bn_p.get(), ctx);
    h.Expect(c, t.get(), "Pow");
    // Stops after the first bad operand set, so one defect is not reported twelve times over.
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(PrimeField, ArithmeticMatchesBignumAtEverySize) {
  std::mt19937_64 rng(1001);
  test::ForEachSize<kCurveSizes>([&]<unsigned N>() {
    BnPtr p = FindPrime(rng, N);
    CheckArithmetic<N>(p.get(), rng);
    // A modulus far shorter than the template's size (k well below W).
    BnPtr q = FindPrime(rng, N / 2 + 1);
    CheckArithmetic<N>(q.get(), rng);
  });
}

TEST(PrimeField, ShortOrderInTheWidest257BitInstance) {
  // The 256-bit order of the 257-bit DSTU 4145 curve: k = 8 inside 10-word
  // elements.
  std::vector<test::VectorRecord> curves = test::LoadVectors("dstu4145-curves.txt");
  // The first record with M = 257 ends the test through the return below, so FAIL is reached only
  // if the file has none.
  for (const auto& r : curves) {
    if (r.Text("M") != "257") continue;
    // The order is stored with its least significant byte first, hence the little-endian
    // conversion.
    const auto n = r.Bytes("N_LE");
    BnPtr bn(BN_lebin2bn(n.data(), static_cast<int>(n.size()), nullptr));
    std::mt19937_64 rng(1002);
    CheckArithmetic<257>(bn.get(), rng);
    test::FpHarness<257> h(bn.get());
    EXPECT_EQ(h.field->GetBitLength(), 255);
    // ShiftLeft by 64 still exact (a 2^64 fits the 10 words).
    const TBigNum<257> a = h.Random(rng);
    TBigNum<257> c;
    h.field->ShiftLeft(a, 64, c);
    BnPtr t(BN_new());
    BN_lshift(t.get(), h.Bn(a).get(), 64);
    h.Expect(c, t.get(), "ShiftLeft 64");
    return;
  }
  FAIL() << "257-bit curve missing";
}

TEST(PrimeField, EdgeCases) {
  std::mt19937_64 rng(1003);
  BnPtr p = FindPrime(rng, 256);
  test::FpHarness<256> h(p.get());
  const IField<256>& f = *h.field;
  TBigNum<256> one, zero, pm1, c;
  // Relies on a new TBigNum being all zeros: only the lowest word is set, and `zero` is used as
  // constructed.
  one[0] = 1;
  SubWords(pm1.Single(), h.modulus.Single(), one.Single());
  // The sum is exactly p and has to come out as 0. Comparing words instead of values modulo p is
  // what tells the two apart.
  f.Add(pm1, one, c);
  EXPECT_TRUE(IsZero(c.Single()));
  // The difference borrows out of the top word, and adding p back gives p - 1.
  f.Sub(zero, one, c);
  EXPECT_EQ(CompareWords(c.Single(), pm1.Single()), 0);
  f.SubWord(zero, 1, c);
  EXPECT_EQ(CompareWords(c.Single(), pm1.Single()), 0);
  // (-1)(-1) = 1, with both operands at the largest reduced value.
  f.Mul(pm1, pm1, c);
  EXPECT_EQ(CompareWords(c.Single(), one.Single()), 0);
  f.Inverse(zero, c);
  EXPECT_TRUE(IsZero(c.Single()));
  // The modulus is an unreduced zero and must get the same answer as zero.
  f.Inverse(h.modulus, c);
  EXPECT_TRUE(IsZero(c.Single()));
  // Must be 0, not p - 0 = p.
  f.Neg(zero, c);
  EXPECT_TRUE(IsZero(c.Single()));
  f.PowWord(pm1, 0, c);
  EXPECT_EQ(CompareWords(c.Single(), one.Single()), 0);  // a^0 = 1
  EXPECT_FALSE(f.Trace(pm1));
  // HalfTrace must leave its output alone in a prime field; p - 1 serves as the marker that would
  // show a write.
  TBigNum<256> keep = pm1;
  f.HalfTrace(one, keep);
  EXPECT_EQ(CompareWords(keep.Single(), pm1.Single()), 0);
}

TEST(PrimeField, RandomElements) {
  std::mt19937_64 rng(1004);
  BnPtr p = FindPrime(rng, 257);
  test::FpHarness<257> h(p.get());
  ScriptedRng good(kOk), bad(kEntropyFailed);
  for (int i = 0; i < 50; ++i) {
    TBigNum<257> c;
    // With every word preset to ones, a high word that Random failed to write would leave c above
    // the modulus and fail the comparison below.
    std::fill(std::begin(c.words), std::end(c.words), 0xFFFFFFFFu);
    ASSERT_EQ(h.field->Random(&good, c), kOk);
    // 257 bits need 33 bytes: 32 bytes hold only 256.
    EXPECT_EQ(good.requested, 33u);
    EXPECT_LT(CompareWords(c.Single(), h.modulus.Single()), 0);
    h.field->RandomFromRand(c);
    EXPECT_LT(CompareWords(c.Single(), h.modulus.Single()), 0);
  }
  TBigNum<257> c;
  std::fill(std::begin(c.words), std::end(c.words), 0xFFFFFFFFu);
  // The source has written 0xEE bytes before failing; the caller must get the source's status and
  // a zero element, not that junk.
  EXPECT_EQ(h.field->Random(&bad, c), kEntropyFailed);
  EXPECT_TRUE(IsZero(c.Single()));
  EXPECT_EQ(h.field->Random(nullptr, c), kNotInitialised);
}

// Square roots in each class of prime (3 mod 4, 5 mod 8, 1 mod 8).
template <unsigned N>
void CheckSqrt(std::mt19937_64& rng, unsigned residue) {
  // Residue 3 stands for the whole class 3 mod 4, which is 3 or 7 modulo 8. The classes 5 and 1
  // are already taken modulo 8.
  BnPtr p = FindPrime(rng, N, residue == 3 ? std::vector<unsigned>{3, 7} : std::vector<unsigned>{residue});
  test::FpHarness<N> h(p.get());
  for (int i = 0; i < 10; ++i) {
    const TBigNum<N> x = h.Random(rng);
    TBigNum<N> a, r;
    // a is a square by construction, so Sqrt has to succeed. It may return x or p - x, which is
    // why the root is squared and compared with a instead of with x.
    h.field->Sqr(x, a);
    ASSERT_TRUE(h.field->Sqrt(a, r)) << "residue " << residue;
    TBigNum<N> s;
    h.field->Sqr(r, s);
    ASSERT_EQ(CompareWords(s.Single(), a.Single()), 0);
    // A non-residue: -a for p = 3 mod 4, else search.
    TBigNum<N> q = h.Random(rng);
    BnPtr bq = h.Bn(q);
    // The symbol is -1 exactly for non-squares modulo the prime p. A step that reaches p wraps to
    // 0, whose symbol is 0, and the search goes on.
    while (BN_kronecker(bq.get(), p.get(), h.ctx.get()) != -1) {
      BN_add_word(bq.get(), 1);
      BN_nnmod(bq.get(), bq.get(), p.get(), h.ctx.get());
    }
    ASSERT_TRUE(test::FromBn(bq.get(), q.Single()));
    TBigNum<N> out;
    // A marker: a refused root must leave the output's low word as it was.
    out[0] = 0x1234;
    EXPECT_FALSE(h.field->Sqrt(q, out));
    EXPECT_EQ(out[0], 0x1234u);
  }
}

TEST(PrimeField, SquareRootsInEveryResidueClass) {
  std::mt19937_64 rng(1005);
  for (unsigned residue : {3u, 5u, 1u}) {
    CheckSqrt<192>(rng, residue);
    CheckSqrt<257>(rng, residue);
    CheckSqrt<521>(rng, residue);
  }
}

// The FIPS 186-3 primes and their word-sum reduction.
BnPtr NistPrime(unsigned n) {
  // Must start as null so that BN_hex2bn allocates the number; the BnPtr returned then owns it.
  BIGNUM* p = nullptr;
  const char* hex = n == 192   ? "fffffffffffffffffffffffffffffffeffffffffffffffff"
                    : n == 224 ? "ffffffffffffffffffffffffffffffff000000000000000000000001"
                    : n == 256 ? "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff"
                    : n == 384 ? "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000ffffffff"
                               : nullptr;
  if (hex != nullptr) {
    BN_hex2bn(&p, hex);
    return BnPtr(p);
  }
  // Any size not in the table above gets 2^521 - 1.
  BnPtr q(BN_new());
  BN_set_bit(q.get(), 521);
  BN_sub_word(q.get(), 1);
  return q;
}

template <unsigned N>
void CheckMersenne(std::mt19937_64& rng) {
  using Num = TBigNum<N>;
  BnPtr p = NistPrime(N);
  CheckArithmetic<N>(p.get(), rng, true);
  // Two fields of the same prime, h with the word-sum reduction and b with the general one, so
  // each input is checked against BIGNUM and against a second reduction.
  test::FpHarness<N> h(p.get(), true), b(p.get(), false);
  // A failed ASSERT leaves only this lambda, not CheckMersenne, so the loops below test HasFailure
  // themselves.
  auto reduce_and_check = [&](const BIGNUM* x, const char* what) {
    Num in, out, alias, barrett;
    ASSERT_TRUE(test::FromBn(x, in.Double()));
    h.field->Reduce(in, out);
    h.Expect(out, x, what);
    alias = in;
    h.field->Reduce(alias, alias);
    EXPECT_TRUE(std::equal(out.words, out.words + test::FpHarness<N>::E, alias.words)) << what << " aliased";
    b.field->Reduce(in, barrett);
    EXPECT_TRUE(std::equal(out.words, out.words + test::FpHarness<N>::E, barrett.words)) << what << " vs Barrett";
  };
  test::BnCtxPtr ctx = test::NewBnCtx();
  BnPtr pm1(BN_dup(p.get())), x(BN_new());
  BN_sub_word(pm1.get(), 1);
  BN_zero(x.get());
  reduce_and_check(x.get(), "0");
  // The smallest input that needs a subtraction: the result must be 0, not p.
  reduce_and_check(p.get(), "p");
  // Leaves p - 1, the largest reduced value, because p^2 - 1 = -1 modulo p.
  BN_sqr(x.get(), p.get(), ctx.get());
  BN_sub_word(x.get(), 1);
  reduce_and_check(x.get(), "p^2 - 1");
  // The largest product two reduced elements can have; it leaves 1.
  BN_sqr(x.get(), pm1.get(), ctx.get());
  reduce_and_check(x.get(), "(p - 1)^2");
  for (int i = 0; i < 200; ++i) {
    const Num a = h.Random(rng), c = h.Random(rng);
    BN_mul(x.get(), h.Bn(a).get(), h.Bn(c).get(), ctx.get());
    reduce_and_check(x.get(), "random product");
    if (::testing::Test::HasFailure()) return;
  }
  // Whole double-width values made of all-zero and all-one words: the word
  // sums at their extremes, carries of either sign out of the top word.
  for (int i = 0; i < 300; ++i) {
    BN_zero(x.get());
    for (size_t w = 0; w < 2 * Num::kDataWords; ++w) {
      if (rng() & 1) {
        for (int b = 0; b < 32; ++b) BN_set_bit(x.get(), static_cast<int>(32 * w) + b);
      }
    }
    reduce_and_check(x.get(), "words of zeros and ones");
    if (::testing::Test::HasFailure()) return;
  }
  if constexpr (N == 256) {
    BN_set_bit(x.get(), 0);
    BN_zero(x.get());
    // Builds an input whose words 4 to 10 are all ones and the rest zero: 224 bits fill seven
    // words, and the shift by 128 moves them up four.
    BN_set_bit(x.get(), 224);
    BN_sub_word(x.get(), 1);
    BN_lshift(x.get(), x.get(), 128);
    reduce_and_check(x.get(), "(2^224 - 1) 2^128");
  }
  // As 2^521 = 1 modulo p, the result is 6 - 1 = 5. The low 521 bits are all ones and the part
  // above is 5, so folding once gives p + 5, and p still has to be subtracted.
  if constexpr (N == 521) {
    BN_zero(x.get());
    BN_set_bit(x.get(), 521);
    BN_mul_word(x.get(), 6);
    BN_sub_word(x.get(), 1);
    reduce_and_check(x.get(), "6 2^521 - 1");
  }
  EXPECT_EQ(h.field->GetBitLength(), static_cast<int>(N) - 1);
}

TEST(PrimeField, WordSumReductionOfTheNistPrimes) {
  std::mt19937_64 rng(1006);
  test::ForEachSize<kFips1863PrimeSizes>([&]<unsigned N>() { CheckMersenne<N>(rng); });
}

TEST(PrimeField, SquareRootsModuloTheNistPrimes) {
  std::mt19937_64 rng(1007);
  auto check = [&]<unsigned N>() {
    BnPtr p = NistPrime(N);
    test::FpHarness<N> h(p.get(), true);
    for (int i = 0; i < 5; ++i) {
      const TBigNum<N> x = h.Random(rng);
      TBigNum<N> a, r, s;
      h.field->Sqr(x, a);
      ASSERT_TRUE(h.field->Sqrt(a, r)) << N;
      h.field->Sqr(r, s);
      ASSERT_EQ(CompareWords(s.Single(), a.Single()), 0) << N;
    }
  };
  // N cannot be deduced from an argument, so the call operator is named with its size. A failed
  // ASSERT ends only that size; the others still run. Apart from 224, these primes end in a word
  // of all ones and so are 3 mod 4.
  check.template operator()<192>();
  check.template operator()<224>();  // p = 1 mod 8: the Lucas method
  check.template operator()<256>();
  check.template operator()<384>();
  check.template operator()<521>();
}

}  // namespace
}  // namespace lumvarin
