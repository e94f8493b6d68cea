// The prime fields of every built-in curve modulus (the NIST and brainpool
// primes and the group orders of all DSTU 4145, NIST and brainpool curves),
// each checked against OpenSSL BN: reduction of full double-width inputs, the
// ring operations and powers, the bit length, and the word-sum reduction of
// the five NIST primes against OpenSSL's own NIST reduction.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <random>
#include <string>

#include "crypto/field/fp_field.h"
#include "crypto/mp/sizes.h"
#include "tests/crypto/field/fp_support.h"
#include "tests/support/bn_bridge.h"
#include "tests/support/for_each_size.h"
#include "tests/support/vectors.h"

namespace lumvarin {
namespace {

using test::BnPtr;
using test::ToBn;

// Adds the comparisons to the shared harness. The base depends on N, so its members need the
// using-declarations to be found by plain name. word_sum goes to the harness and picks the
// reduction form; the checks themselves are the same for both forms.
template <unsigned N>
class TableModulus : public test::FpHarness<N> {
  using Base = test::FpHarness<N>;
  using Base::bn_p;
  using Base::ctx;
  using Base::Expect;
  using Base::field;
  using Base::Random;
  using typename Base::Num;
  static constexpr size_t E = Base::E;
  static constexpr size_t D = Base::D;

 public:
  TableModulus(const BIGNUM* p, bool word_sum) : Base(p, word_sum) {}

  // Takes a fatal assertion on the field first, since everything after it dereferences the
  // pointer; the assertion ends this call, not the whole test.
  void Run(std::mt19937_64& rng, const std::string& name) {
    ASSERT_NE(field, nullptr) << name;
    const IField<N>& f = *field;
    // The expected value is the index of the modulus's top bit, not the count of bits: 255 for a
    // 256-bit prime.
    EXPECT_EQ(f.GetBitLength(), BN_num_bits(bn_p.get()) - 1) << name;

    // Reduce: random values of the full double width, and structured ones.
    for (int i = 0; i < 40; ++i) {
      Num x;
      // Word D - 1 is left out of the random fill, which makes D - 2 the top random word. Rounds
      // with i % 4 == 0 keep this fill unchanged, so each of the four shapes gets 10 of the 40
      // rounds.
      test::FillRandomWords(rng, x.template Prefix<D - 1>());
      if (i % 4 == 1) for (size_t j = 0; j < D / 2; ++j) x.words[j] = 0;           // low words zero
      if (i % 4 == 2) x.words[D - 2] = 0xFFFFFFFFu;                                  // top word full
      if (i % 4 == 3) MultipleOfModulus(rng, x);                                     // q * n
      Num r;
      f.Reduce(x, r);
      // The expected value is handed over unreduced here, while the ring checks below pass one
      // OpenSSL has already reduced.
      Expect(r, ToBn(x.template Prefix<D>()).get(), name + " Reduce");
    }
    for (int i = 0; i < 20; ++i) {
      const Num a = Random(rng), b = Random(rng), e = Random(rng);
      BnPtr ba = ToBn(a.template Prefix<E>()), bb = ToBn(b.template Prefix<E>());
      BnPtr want(BN_new());
      Num c;
      f.Mul(a, b, c);
      BN_mod_mul(want.get(), ba.get(), bb.get(), bn_p.get(), ctx.get());
      Expect(c, want.get(), name + " Mul");
      f.Sqr(a, c);
      BN_mod_sqr(want.get(), ba.get(), bn_p.get(), ctx.get());
      Expect(c, want.get(), name + " Sqr");
      f.Add(a, b, c);
      BN_mod_add(want.get(), ba.get(), bb.get(), bn_p.get(), ctx.get());
      Expect(c, want.get(), name + " Add");
      f.Sub(a, b, c);
      // BN_mod_sub gives a non-negative result even when a < b, so the borrow case of Sub is
      // covered as well.
      BN_mod_sub(want.get(), ba.get(), bb.get(), bn_p.get(), ctx.get());
      Expect(c, want.get(), name + " Sub");
      f.Double(a, c);
      BN_mod_lshift1(want.get(), ba.get(), bn_p.get(), ctx.get());
      Expect(c, want.get(), name + " Double");
      const uint32_t w = static_cast<uint32_t>(rng());
      f.MulWord(a, w, c);
      // BN_mul_word multiplies in place and does not reduce. Working on a copy keeps ba intact for
      // Pow below, and BN_nnmod then brings the product, up to 32 bits longer than a, back under
      // the modulus.
      BN_copy(want.get(), ba.get());
      BN_mul_word(want.get(), w);
      BN_nnmod(want.get(), want.get(), bn_p.get(), ctx.get());
      Expect(c, want.get(), name + " MulWord");
      // A full-length exponent costs hundreds of multiplications, so Pow runs in 4 of the 20
      // rounds.
      if (i < 4) {
        f.Pow(a, e, c);
        BN_mod_exp(want.get(), ba.get(), ToBn(e.template Prefix<E>()).get(), bn_p.get(), ctx.get());
        Expect(c, want.get(), name + " Pow");
      }
    }
  }

  // The word-sum reduction of a NIST prime against BN_nist_mod_*.
  void CompareWithNistReduction(std::mt19937_64& rng, int (*nist_mod)(BIGNUM*, const BIGNUM*, const BIGNUM*, BN_CTX*)) {
    const IField<N>& f = *field;
    for (int i = 0; i < 200; ++i) {
      // BN_nist_mod_* accept inputs below p^2.
      const Num a = Random(rng), b = Random(rng);
      BnPtr prod(BN_new());
      // The product stays unreduced, and the same value feeds both Reduce and OpenSSL.
      BN_mul(prod.get(), ToBn(a.template Prefix<E>()).get(), ToBn(b.template Prefix<E>()).get(), ctx.get());
      Num x;
      ASSERT_TRUE(test::FromBn(prod.get(), x.template Prefix<D>()));
      Num r;
      f.Reduce(x, r);
      BnPtr want(BN_new());
      nist_mod(want.get(), prod.get(), bn_p.get(), ctx.get());
      Expect(r, want.get(), "nist reduction");
    }
  }

 private:
  // Replaces x with q * p for a random q, an input whose residue is exactly 0.
  void MultipleOfModulus(std::mt19937_64& rng, Num& x) {
    const Num q = Random(rng);
    BnPtr v(BN_new());
    BN_mul(v.get(), ToBn(q.template Prefix<E>()).get(), bn_p.get(), ctx.get());
    // Clears the random words already in x, so none can survive above the product.
    x = Num{};
    EXPECT_TRUE(test::FromBn(v.get(), x.template Prefix<D>()));
  }
};

// Runs the checks for a modulus in the template instance of size `size`.
void RunForSize(unsigned size, const BIGNUM* p, bool word_sum, std::mt19937_64& rng, const std::string& name) {
  // Turns the runtime size into a template argument: the lambda is instantiated for every listed
  // size, and size 257, for instance, gets past the return just for N = 257.
  bool ran = false;
  test::ForEachSize<kCurveSizes>([&]<unsigned N>() {
    if (N != size) return;
    ran = true;
    TableModulus<N>(p, word_sum).Run(rng, name);
  });
  // Without this, a curve whose size is missing from kCurveSizes would pass with nothing checked.
  if (!ran) ADD_FAILURE() << "no field instance of size " << size << " for " << name;
}

TEST(PrimeFieldTableModuli, DstuOrders) {
  // The fixed seed makes runs repeatable. One engine serves all curves in turn, so adding or
  // reordering vectors changes the operands of later ones.
  std::mt19937_64 rng(5101);
  for (const auto& r : test::LoadVectors("dstu4145-curves.txt")) {
    BnPtr n = test::BnFromHex(r.Text("N_HEX"));
    RunForSize(static_cast<unsigned>(r.Number("M")), n.get(), false, rng, "DSTU order m=" + r.Text("M"));
  }
}

TEST(PrimeFieldTableModuli, NistPrimesAndOrders) {
  std::mt19937_64 rng(5102);
  for (const auto& r : test::LoadVectors("fips186-curves.txt")) {
    const unsigned bits = static_cast<unsigned>(r.Number("BITS"));
    BnPtr n = test::BnFromHex(r.Text("N_HEX"));
    RunForSize(bits, n.get(), false, rng, r.Text("NAME") + " order");
    // Names starting with P are the prime curves; for the others just the group order is tested.
    // Each prime goes through both reduction forms.
    if (r.Text("NAME")[0] == 'P') {
      BnPtr p = test::BnFromHex(r.Text("MOD_HEX"));
      RunForSize(bits, p.get(), true, rng, r.Text("NAME") + " prime, word-sum");
      RunForSize(bits, p.get(), false, rng, r.Text("NAME") + " prime, Barrett");
    }
  }
}

TEST(PrimeFieldTableModuli, BrainpoolPrimesAndOrders) {
  std::mt19937_64 rng(5103);
  for (const auto& r : test::LoadVectors("rfc5639-curves.txt")) {
    const unsigned bits = static_cast<unsigned>(r.Number("BITS"));
    BnPtr n = test::BnFromHex(r.Text("N_HEX"));
    BnPtr p = test::BnFromHex(r.Text("P_HEX"));
    RunForSize(bits, n.get(), false, rng, r.Text("NAME") + " order");
    RunForSize(bits, p.get(), false, rng, r.Text("NAME") + " prime");
  }
}

TEST(PrimeFieldTableModuli, WordSumReductionEqualsOpenSslNistReduction) {
  std::mt19937_64 rng(5104);
  // N cannot be deduced from the arguments, hence the explicit operator() calls below. Size, prime
  // and reduction function must belong together in each call.
  auto check = [&]<unsigned N>(const BIGNUM* p, int (*nist)(BIGNUM*, const BIGNUM*, const BIGNUM*, BN_CTX*)) {
    TableModulus<N> t(p, true);
    t.CompareWithNistReduction(rng, nist);
  };
  // BN_get0_* returns a constant owned by OpenSSL, so it is passed as a raw pointer and never
  // freed.
  check.operator()<192>(BN_get0_nist_prime_192(), BN_nist_mod_192);
  check.operator()<224>(BN_get0_nist_prime_224(), BN_nist_mod_224);
  check.operator()<256>(BN_get0_nist_prime_256(), BN_nist_mod_256);
  check.operator()<384>(BN_get0_nist_prime_384(), BN_nist_mod_384);
  check.operator()<521>(BN_get0_nist_prime_521(), BN_nist_mod_521);
}

}  // namespace
}  // namespace lumvarin
