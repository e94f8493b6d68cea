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
#include "tests/support/bn_bridge.h"
#include "tests/support/vectors.h"

namespace lumvarin {
namespace {

using test::BnPtr;
using test::ToBn;

template <unsigned N>
class TableModulus {
 public:
  using Num = TBigNum<N>;
  static constexpr size_t E = Num::kSingleWords;
  static constexpr size_t D = Num::kDoubleWords;

  TableModulus(const BIGNUM* p, bool word_sum) : p_(BN_dup(p)) {
    EXPECT_TRUE(test::FromBn(p, modulus_.Single()));
    if constexpr (N == 192 || N == 224 || N == 256 || N == 384 || N == 521) {
      field_ = word_sum ? MakeMersenneFpField<N>(modulus_) : MakeFpField<N>(modulus_);
    } else {
      field_ = MakeFpField<N>(modulus_);
    }
  }

  void Run(std::mt19937_64& rng, const std::string& name) {
    ASSERT_NE(field_, nullptr) << name;
    const IField<N>& f = *field_;
    EXPECT_EQ(f.GetBitLength(), BN_num_bits(p_.get()) - 1) << name;

    // Reduce: random values of the full double width, and structured ones.
    for (int i = 0; i < 40; ++i) {
      Num x;
      test::FillRandomWords(rng, x.template Prefix<D - 1>());
      if (i % 4 == 1) for (size_t j = 0; j < D / 2; ++j) x.words[j] = 0;           // low words zero
      if (i % 4 == 2) x.words[D - 2] = 0xFFFFFFFFu;                                  // top word full
      if (i % 4 == 3) MultipleOfModulus(rng, x);                                     // q * n
      Num r;
      f.Reduce(x, r);
      Expect(r, ToBn(x.template Prefix<D>()).get(), name + " Reduce");
    }
    for (int i = 0; i < 20; ++i) {
      const Num a = Element(rng), b = Element(rng), e = Element(rng);
      BnPtr ba = ToBn(a.template Prefix<E>()), bb = ToBn(b.template Prefix<E>());
      BnPtr want(BN_new());
      Num c;
      f.Mul(a, b, c);
      BN_mod_mul(want.get(), ba.get(), bb.get(), p_.get(), ctx_.get());
      Expect(c, want.get(), name + " Mul");
      f.Sqr(a, c);
      BN_mod_sqr(want.get(), ba.get(), p_.get(), ctx_.get());
      Expect(c, want.get(), name + " Sqr");
      f.Add(a, b, c);
      BN_mod_add(want.get(), ba.get(), bb.get(), p_.get(), ctx_.get());
      Expect(c, want.get(), name + " Add");
      f.Sub(a, b, c);
      BN_mod_sub(want.get(), ba.get(), bb.get(), p_.get(), ctx_.get());
      Expect(c, want.get(), name + " Sub");
      f.Double(a, c);
      BN_mod_lshift1(want.get(), ba.get(), p_.get(), ctx_.get());
      Expect(c, want.get(), name + " Double");
      const uint32_t w = static_cast<uint32_t>(rng());
      f.MulWord(a, w, c);
      BN_copy(want.get(), ba.get());
      BN_mul_word(want.get(), w);
      BN_nnmod(want.get(), want.get(), p_.get(), ctx_.get());
      Expect(c, want.get(), name + " MulWord");
      if (i < 4) {
        f.Pow(a, e, c);
        BN_mod_exp(want.get(), ba.get(), ToBn(e.template Prefix<E>()).get(), p_.get(), ctx_.get());
        Expect(c, want.get(), name + " Pow");
      }
    }
  }

  // The word-sum reduction of a NIST prime against BN_nist_mod_*.
  void CompareWithNistReduction(std::mt19937_64& rng, int (*nist_mod)(BIGNUM*, const BIGNUM*, const BIGNUM*, BN_CTX*)) {
    const IField<N>& f = *field_;
    for (int i = 0; i < 200; ++i) {
      // BN_nist_mod_* accept inputs below p^2.
      const Num a = Element(rng), b = Element(rng);
      BnPtr prod(BN_new());
      BN_mul(prod.get(), ToBn(a.template Prefix<E>()).get(), ToBn(b.template Prefix<E>()).get(), ctx_.get());
      Num x;
      ASSERT_TRUE(test::FromBn(prod.get(), x.template Prefix<D>()));
      Num r;
      f.Reduce(x, r);
      BnPtr want(BN_new());
      nist_mod(want.get(), prod.get(), p_.get(), ctx_.get());
      Expect(r, want.get(), "nist reduction");
    }
  }

 private:
  Num Element(std::mt19937_64& rng) {
    Num x;
    test::FillRandomWords(rng, x.template Prefix<E>());
    BnPtr v = ToBn(x.template Prefix<E>());
    BN_nnmod(v.get(), v.get(), p_.get(), ctx_.get());
    Num r;
    EXPECT_TRUE(test::FromBn(v.get(), r.template Prefix<E>()));
    return r;
  }
  void MultipleOfModulus(std::mt19937_64& rng, Num& x) {
    const Num q = Element(rng);
    BnPtr v(BN_new());
    BN_mul(v.get(), ToBn(q.template Prefix<E>()).get(), p_.get(), ctx_.get());
    x = Num{};
    EXPECT_TRUE(test::FromBn(v.get(), x.template Prefix<D>()));
  }
  void Expect(const Num& c, const BIGNUM* v, const std::string& what) {
    BnPtr r(BN_new());
    BN_nnmod(r.get(), v, p_.get(), ctx_.get());
    const auto want = test::BnWords(r.get(), E);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), c.words)) << what;
  }

  BnPtr p_;
  test::BnCtxPtr ctx_ = test::NewBnCtx();
  Num modulus_;
  std::shared_ptr<IField<N>> field_;
};

// Runs the checks for a modulus in the template instance of size `size`.
void RunForSize(unsigned size, const BIGNUM* p, bool word_sum, std::mt19937_64& rng, const std::string& name) {
  auto run = [&]<unsigned N>() { TableModulus<N>(p, word_sum).Run(rng, name); };
  switch (size) {
    case 160: return run.operator()<160>();
    case 163: return run.operator()<163>();
    case 167: return run.operator()<167>();
    case 173: return run.operator()<173>();
    case 179: return run.operator()<179>();
    case 191: return run.operator()<191>();
    case 192: return run.operator()<192>();
    case 224: return run.operator()<224>();
    case 233: return run.operator()<233>();
    case 256: return run.operator()<256>();
    case 257: return run.operator()<257>();
    case 283: return run.operator()<283>();
    case 307: return run.operator()<307>();
    case 320: return run.operator()<320>();
    case 367: return run.operator()<367>();
    case 384: return run.operator()<384>();
    case 409: return run.operator()<409>();
    case 431: return run.operator()<431>();
    case 512: return run.operator()<512>();
    case 521: return run.operator()<521>();
    case 571: return run.operator()<571>();
  }
  ADD_FAILURE() << "no field instance of size " << size << " for " << name;
}

TEST(PrimeFieldTableModuli, DstuOrders) {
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
  auto check = [&]<unsigned N>(const BIGNUM* p, int (*nist)(BIGNUM*, const BIGNUM*, const BIGNUM*, BN_CTX*)) {
    TableModulus<N> t(p, true);
    t.CompareWithNistReduction(rng, nist);
  };
  check.operator()<192>(BN_get0_nist_prime_192(), BN_nist_mod_192);
  check.operator()<224>(BN_get0_nist_prime_224(), BN_nist_mod_224);
  check.operator()<256>(BN_get0_nist_prime_256(), BN_nist_mod_256);
  check.operator()<384>(BN_get0_nist_prime_384(), BN_nist_mod_384);
  check.operator()<521>(BN_get0_nist_prime_521(), BN_nist_mod_521);
}

}  // namespace
}  // namespace lumvarin
