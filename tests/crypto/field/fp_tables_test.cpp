// The prime fields over every modulus of the curve tables (the FIPS 186-3 and
// RFC 5639 primes, the group orders of every DSTU 4145, FIPS 186-3 and
// RFC 5639 curve): inversion, the Jacobi symbol and square roots checked
// against OpenSSL, curve base points through the square root, and the
// distribution and failure behaviour of random elements.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <random>
#include <string>
#include <vector>

#include "crypto/field/fp_field.h"
#include "crypto/field/jacobi.h"
#include "crypto/rng/byte_source.h"
#include "tests/crypto/field/fp_support.h"
#include "tests/support/bn_bridge.h"
#include "tests/support/for_each_size.h"
#include "tests/support/vectors.h"

namespace lumvarin {
namespace {

using test::BnPtr;
using test::ToBn;

struct TableModulus {
  std::string name;
  unsigned bits;  // the field size N
  BnPtr n;
  bool nist_prime = false;  // also built in the word-sum reduction form
  // For a prime-curve coordinate field: y^2 = x^3 - 3x + b.
  BnPtr b{}, gx{}, gy{};
};

std::vector<TableModulus> AllTableModuli() {
  std::vector<TableModulus> out;
  for (const auto& r : test::LoadVectors("fips186-curves.txt")) {
    const std::string name = r.Text("NAME");
    const unsigned bits = static_cast<unsigned>(std::stoul(r.Text("BITS")));
    out.push_back({name + " order", bits, test::BnFromHex(r.Text("N_HEX"))});
    if (name[0] == 'P') {
      out.push_back({name + " prime", bits, test::BnFromHex(r.Text("MOD_HEX")), true, test::BnFromHex(r.Text("B_HEX")),
                     test::BnFromHex(r.Text("GX_HEX")), test::BnFromHex(r.Text("GY_HEX"))});
    }
  }
  for (const auto& r : test::LoadVectors("rfc5639-curves.txt")) {
    const std::string name = r.Text("NAME");
    const unsigned bits = static_cast<unsigned>(std::stoul(r.Text("BITS")));
    out.push_back({name + " order", bits, test::BnFromHex(r.Text("N_HEX"))});
    out.push_back({name + " prime", bits, test::BnFromHex(r.Text("P_HEX")), false, test::BnFromHex(r.Text("B_HEX")),
                   test::BnFromHex(r.Text("GX_HEX")), test::BnFromHex(r.Text("GY_HEX"))});
  }
  for (const auto& r : test::LoadVectors("dstu4145-curves.txt")) {
    out.push_back({"DSTU 4145 m=" + r.Text("M") + " order", static_cast<unsigned>(std::stoul(r.Text("M"))),
                   test::BnFromHex(r.Text("N_HEX"))});
  }
  return out;
}

TEST(PrimeFieldTables, EveryModulusIsThere) {
  // 5 + 7 primes, 10 + 7 + 10 group orders.
  EXPECT_EQ(AllTableModuli().size(), 39u);
}

template <unsigned N>
void CheckModulus(const TableModulus& m, bool mersenne, std::mt19937_64& rng) {
  using Num = TBigNum<N>;
  test::FpHarness<N> h(m.n.get(), mersenne);
  const IField<N>& f = *h.field;
  BN_CTX* ctx = h.ctx.get();
  const std::string what = m.name + (mersenne ? " (word-sum)" : "");
  const unsigned p8 = static_cast<unsigned>(BN_mod_word(m.n.get(), 8));
  const bool deterministic_root = (p8 & 3) == 3 || p8 == 5;
  BnPtr t(BN_new()), zero(BN_new()), two_n(BN_new());
  BN_zero(zero.get());

  // Inverse: the multiples 0, n and 2n give zero; everything else matches.
  BN_lshift1(two_n.get(), m.n.get());
  for (const BIGNUM* multiple : {zero.get(), m.n.get(), two_n.get()}) {
    Num a = h.Element(multiple), c;
    std::fill(std::begin(c.words), std::begin(c.words) + test::FpHarness<N>::E, 0x5A5A5A5Au);
    f.Inverse(a, c);
    EXPECT_TRUE(IsZero(c.Single())) << what << " inverse of a multiple of n";
  }
  for (int i = 0; i < 16; ++i) {
    Num a = h.Random(rng), c;
    if (IsZero(a.Single())) a[0] = 1;
    f.Inverse(a, c);
    ASSERT_NE(BN_mod_inverse(t.get(), h.Bn(a).get(), m.n.get(), ctx), nullptr);
    ASSERT_TRUE(h.Equals(c, t.get())) << what << " inverse of " << test::WordsHex(a.Single());
  }

  // Jacobi symbol: BN_kronecker for a in [0, n], 2 above n.
  for (int i = 0; i < 16; ++i) {
    const Num a = i == 0 ? Num{} : h.Random(rng);
    const Num before = a;
    EXPECT_EQ(Jacobi<N>(a, h.modulus), BN_kronecker(h.Bn(a).get(), m.n.get(), ctx)) << what;
    EXPECT_TRUE(std::equal(a.words, a.words + test::FpHarness<N>::E, before.words));
  }
  EXPECT_EQ(Jacobi<N>(h.modulus, h.modulus), 0) << what;
  Num above = h.modulus;
  AddOneWordInPlace(above.Single(), 2);
  EXPECT_EQ(Jacobi<N>(above, h.modulus), 2) << what;

  // Square roots: the residues of squares, and random values either way.
  for (int i = 0; i < 12; ++i) {
    Num a;
    if (i % 2 == 0) {
      const Num x = h.Random(rng);
      f.Sqr(x, a);
    } else {
      a = h.Random(rng);
    }
    const BnPtr ba = h.Bn(a);
    const int symbol = BN_kronecker(ba.get(), m.n.get(), ctx);
    Num r;
    std::fill(std::begin(r.words), std::end(r.words), 0xC3C3C3C3u);
    const Num untouched = r;
    const bool found = f.Sqrt(a, r);
    if (symbol == -1) {
      EXPECT_FALSE(found) << what;
      EXPECT_TRUE(std::equal(r.words, std::end(r.words), untouched.words)) << what << " wrote its output";
      continue;
    }
    ASSERT_TRUE(found) << what << " " << test::WordsHex(a.Single());
    ASSERT_NE(BN_mod_sqrt(t.get(), ba.get(), m.n.get(), ctx), nullptr);
    if (deterministic_root) {
      EXPECT_TRUE(h.Equals(r, t.get())) << what << " root differs from OpenSSL's";
    } else {
      BnPtr neg(BN_new());
      BN_mod_sub(neg.get(), m.n.get(), t.get(), m.n.get(), ctx);
      EXPECT_TRUE(h.Equals(r, t.get()) || h.Equals(r, neg.get())) << what << " root is neither +-OpenSSL's";
    }
  }

  // The base point of a prime curve: sqrt(Gx^3 - 3 Gx + b) is Gy or p - Gy.
  if (m.gx) {
    const Num gx = h.Element(m.gx.get()), b = h.Element(m.b.get());
    Num rhs, three_x, y;
    f.Sqr(gx, rhs);
    f.Mul(rhs, gx, rhs);
    f.MulWord(gx, 3, three_x);
    f.SubInPlace(three_x, rhs);
    f.AddInPlace(b, rhs);
    ASSERT_TRUE(f.Sqrt(rhs, y)) << what;
    BnPtr neg_gy(BN_new());
    BN_sub(neg_gy.get(), m.n.get(), m.gy.get());
    EXPECT_TRUE(h.Equals(y, m.gy.get()) || h.Equals(y, neg_gy.get())) << what << " base point";
  }
}

TEST(PrimeFieldTables, InverseJacobiAndSqrtMatchOpenSslForEveryModulus) {
  std::mt19937_64 rng(2001);
  const std::vector<TableModulus> moduli = AllTableModuli();
  size_t covered = 0;
  test::ForEachSize<kCurveSizes>([&]<unsigned N>() {
    for (const TableModulus& m : moduli) {
      if (m.bits != N) continue;
      ++covered;
      CheckModulus<N>(m, false, rng);
      if (m.nist_prime) CheckModulus<N>(m, true, rng);
    }
  });
  EXPECT_EQ(covered, moduli.size());
}

// Odd composites: the Jacobi symbol, not a residue test.
TEST(PrimeFieldTables, JacobiOfCompositeModuli) {
  TBigNum<160> a, n;
  n[0] = 15;
  a[0] = 2;
  EXPECT_EQ(Jacobi<160>(a, n), 1);  // 2 is no square mod 15
  n[0] = 10;
  a[0] = 3;
  EXPECT_EQ(Jacobi<160>(a, n), 2);  // even n: not evaluated
  n[0] = 1;
  a.Clear();
  EXPECT_EQ(JacobiBinary<160>(a, n), 1);

  std::mt19937_64 rng(2002);
  test::BnCtxPtr ctx = test::NewBnCtx();
  auto check = [&]<unsigned N>() {
    for (int i = 0; i < 40; ++i) {
      std::vector<uint32_t> w1((N / 2 + 31) / 32), w2((N / 2 + 31) / 32);
      test::RandomBits(rng, w1, N / 2 - 1);
      test::RandomBits(rng, w2, N / 2);
      BnPtr p = ToBn(w1), q = ToBn(w2), bn(BN_new());
      BN_set_bit(p.get(), 0);
      BN_set_bit(q.get(), 0);
      BN_mul(bn.get(), p.get(), q.get(), ctx.get());
      TBigNum<N> n, x;
      ASSERT_TRUE(test::FromBn(bn.get(), n.Single()));
      test::FillRandomWords(rng, x.Single());
      BnPtr bx = ToBn(x.Single());
      // Sometimes a multiple of a factor, so that the symbol is 0.
      if (i % 5 == 0) BN_mul_word(p.get(), static_cast<BN_ULONG>(rng() % 1000 + 1)), BN_copy(bx.get(), p.get());
      BN_nnmod(bx.get(), bx.get(), bn.get(), ctx.get());
      ASSERT_TRUE(test::FromBn(bx.get(), x.Single()));
      EXPECT_EQ(Jacobi<N>(x, n), BN_kronecker(bx.get(), bn.get(), ctx.get())) << N;
    }
  };
  check.template operator()<192>();
  check.template operator()<257>();
  check.template operator()<571>();
}

// A generator that serves mt19937 bytes, a fixed byte, or a failure.
class TestRng final : public CByteSource {
 public:
  explicit TestRng(Status status = kOk, int fixed = -1) : status_(status), fixed_(fixed) {}
  Status Generate(uint8_t* out, uint32_t length) override {
    ++calls;
    bytes += length;
    if (status_ != kOk) return status_;  // writes nothing
    for (uint32_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(fixed_ >= 0 ? fixed_ : rng_());
    return kOk;
  }
  int calls = 0;
  uint64_t bytes = 0;

 private:
  Status status_;
  int fixed_;
  std::mt19937_64 rng_{2003};
};

// brainpoolP256t1's order n is about 0.66 2^256. Folding the values in
// [n, 2^256) onto [0, 2^256 - n) by one subtraction made that range twice as
// likely (share 0.67 instead of 0.51).
TEST(PrimeFieldTables, RandomElementsAreUniformBelowTheOrder) {
  BnPtr n;
  for (const auto& r : test::LoadVectors("rfc5639-curves.txt")) {
    if (r.Text("NAME") == "brainpoolP256t1") n = test::BnFromHex(r.Text("N_HEX"));
  }
  ASSERT_TRUE(n);
  test::FpHarness<256> h(n.get(), false);
  BnPtr threshold(BN_new());
  BN_set_bit(threshold.get(), 256);
  BN_sub(threshold.get(), threshold.get(), n.get());  // 2^256 - n
  TBigNum<256> low = h.Element(threshold.get());
  // Expected share of [0, 2^256 - n) among uniform values below n.
  auto to_double = [](const BIGNUM* v) {
    char* dec = BN_bn2dec(v);
    const double d = std::stod(dec);
    OPENSSL_free(dec);
    return d;
  };
  const double expected = to_double(threshold.get()) / to_double(n.get());
  TestRng rng;
  constexpr int kDraws = 20000;
  int below = 0;
  for (int i = 0; i < kDraws; ++i) {
    TBigNum<256> c;
    ASSERT_EQ(h.field->Random(&rng, c), kOk);
    ASSERT_LT(CompareWords(c.Single(), h.modulus.Single()), 0);
    if (CompareWords(c.Single(), low.Single()) < 0) ++below;
  }
  const double observed = static_cast<double>(below) / kDraws;
  EXPECT_NEAR(observed, expected, 0.02) << "one fold would give " << 2 * expected / (1 + expected);
  // Values at or above n were drawn again: about 1/0.66 draws per element.
  EXPECT_GT(rng.calls, kDraws * 14 / 10);
  EXPECT_EQ(rng.bytes, 32u * static_cast<uint64_t>(rng.calls));
}

TEST(PrimeFieldTables, AFailingGeneratorFailsEveryRandomElement) {
  auto check = [&]<unsigned N>(const BIGNUM* p) {
    test::FpHarness<N> h(p, false);
    for (Status status : {kEntropyFailed, kNotInitialised, kNoMemory}) {
      TestRng rng(status);
      TBigNum<N> c;
      std::fill(std::begin(c.words), std::end(c.words), 0x77777777u);
      EXPECT_EQ(h.field->Random(&rng, c), status) << N;
      EXPECT_TRUE(IsZero(c.Single())) << N << " kept stale words";
      EXPECT_EQ(rng.calls, 1);
    }
    // A generator stuck on all-ones bytes never gives a value below p.
    TestRng stuck(kOk, 0xFF);
    TBigNum<N> c;
    EXPECT_EQ(h.field->Random(&stuck, c), kEntropyFailed) << N;
    EXPECT_TRUE(IsZero(c.Single()));
    EXPECT_EQ(stuck.calls, 64);
  };
  for (const TableModulus& m : AllTableModuli()) {
    if (m.name == "P-256 prime") check.template operator()<256>(m.n.get());
    if (m.name == "P-521 prime") check.template operator()<521>(m.n.get());
    if (m.name == "DSTU 4145 m=257 order") check.template operator()<257>(m.n.get());
  }
}

// On a modulus of 1 mod 8 where no draw can pass, the Lucas search ends with
// "no root" and leaves the output alone. 561 = 3 11 17 is a Carmichael number:
// 4 passes the symbol and Euler's test, but D^280 is never -1 mod 561 (it is
// 0 or 1 mod 3), the same as a generator stuck on values that never give a
// non-residue.
TEST(PrimeFieldTables, TheLucasSearchIsBounded) {
  TBigNum<160> n;
  n[0] = 561;
  auto field = MakeFpField<160>(n);
  ASSERT_TRUE(field);
  TBigNum<160> a, r;
  a[0] = 4;
  std::fill(std::begin(r.words), std::end(r.words), 0xABABABABu);
  const TBigNum<160> untouched = r;
  SeedRuntimeRand(5);
  const int first_draw = RuntimeRand();
  SeedRuntimeRand(5);
  EXPECT_FALSE(field->Sqrt(a, r));
  EXPECT_NE(RuntimeRand(), first_draw) << "the search never drew";
  EXPECT_TRUE(std::equal(r.words, std::end(r.words), untouched.words));
}

}  // namespace
}  // namespace lumvarin
