// Rings with a stored exponent: the signed-window power, its digits, the
// exponent replaced by Pow, bases without an inverse, and the RFC primes.
#include <gtest/gtest.h>
#include <omp.h>

#include <random>

#include "crypto/ring/ring.h"
#include "tests/crypto/ring/ring_support.h"
#include "tests/support/for_each_size.h"

namespace lumvarin {
namespace {

using namespace test;

template <class Ring, unsigned N>
RingOwner<N, typename Ring::NumType> MustCreate(const Reg<N>& n, const Reg<N>& e) {
  RingOwner<N, typename Ring::NumType> owner;
  EXPECT_EQ(Ring::Create(n, e, owner), kOk);
  EXPECT_NE(owner, nullptr);
  return owner;
}

// PowStored and Pow of a created ring against BN and against the plain
// Montgomery power, for exponents that exercise every table entry.
template <unsigned N, class Ring>
void CheckSize(std::mt19937_64& rng, int rounds, bool full_only = false) {
  using Mont = TIntMontRing<N, TBigReg<N>, typename Ring::NumType, TBarrettReducer<N, typename Ring::NumType>>;
  constexpr uint32_t w = Ring::kWindow;
  for (const char* shape_name : {"full", "top word 1", "1000-bit"}) {
    if (std::string(shape_name) == "1000-bit" && N <= 1024) continue;
    if (full_only && std::string(shape_name) != "full") continue;
    const ModulusShape shape = {shape_name, std::string(shape_name) == "full" ? N : std::string(shape_name) == "1000-bit" ? 1000u : N - 31};
    const Reg<N> n = MakeModulus<N>(rng, shape, true);
    Mont plain(n);
    std::vector<Reg<N>> es = {Word<N>(2), Word<N>(3), Word<N>(65537), Word<N>((1u << w) - 1),
                              Word<N>((1u << (w - 1)) - 1), Word<N>(0x80000000u), Word<N>(0xFFFFFFFFu)};
    for (int i = 0; i < rounds; ++i) {
      Reg<N> e;
      // Full-size private exponents up to 4096 bits; 1024-bit ones above.
      const unsigned bits = N <= 4096 ? N : 1024;
      RandomBits(rng, std::span<uint32_t>(e.words, N / 32), bits - static_cast<unsigned>(rng() % 3));
      es.push_back(e);
    }
    for (const Reg<N>& e : es) {
      auto owner = MustCreate<Ring>(n, e);
      ASSERT_NE(owner, nullptr);
      const Reg<N> x = RandomBelow<N>(rng, n);
      const Reg<N> want = PowBn<N>(x, e, n);
      Reg<N> out, via_plain;
      FillRandomWords(rng, out.Storage());
      owner->PowStored(x, out);
      ASSERT_TRUE(SameValue(out, want)) << "N=" << N << " " << shape.name << " PowStored e=" << WordsHex(e.Single());
      plain.Pow(x, e, via_plain);
      ASSERT_TRUE(SameValue(via_plain, want));
      Reg<N> alias = x;
      owner->PowStored(alias, alias);
      ASSERT_TRUE(SameValue(alias, want)) << "PowStored into x";
    }
  }
}

template <class T>
class SignedWindow : public ::testing::Test {};
TYPED_TEST_SUITE(SignedWindow, ModulusSizes, SizeName);

TYPED_TEST(SignedWindow, PowerAgainstBn) {
  constexpr unsigned N = TypeParam::value;
  if (N > kLongTestMaxBits) GTEST_SKIP() << "long power tests stop at " << kLongTestMaxBits << " bits here";
  std::mt19937_64 rng(1501 + N);
  {
    const int rounds = N <= 4096 ? 3 : 1;
    CheckSize<N, Serial<TIntMontRingPre, N>>(rng, rounds);
    const bool threaded_full_only = !ring_detail::RingProductTeam().Pays(N);
    CheckSize<N, Two<TIntMontRingPre, N>>(rng, 1, threaded_full_only);
    CheckSize<N, Loop<TIntMontRingPre, N>>(rng, 1, threaded_full_only);
  }
}

// The prime sizes that are no modulus size (the primes of 512-, 1536-, 7168-
// and 7680-bit moduli): their rings power the halves of a private power by
// the Chinese remainder theorem.
TEST(StoredExponent, PowerAgainstBnAtPrimeOnlySizes) {
  std::mt19937_64 rng(1777);
  CheckSize<256, Serial<TIntMontRingPre, 256>>(rng, 2);
  CheckSize<768, Serial<TIntMontRingPre, 768>>(rng, 2);
  CheckSize<3584, Serial<TIntMontRingPre, 3584>>(rng, 1, true);
  CheckSize<3840, Serial<TIntMontRingPre, 3840>>(rng, 1, true);
}

// Digits of the recoding as the ring holds them.
TEST(StoredExponent, DigitsOfSmallExponents) {
  using R512 = Serial<TIntMontRingPre, 512>;
  using R1024 = Serial<TIntMontRingPre, 1024>;
  using R3072 = Serial<TIntMontRingPre, 3072>;
  Reg<512> n512;
  n512[0] = 0x12345679;
  n512[15] = 0x80000000u;
  Reg<1024> n1024;
  n1024[0] = 0x9876543Bu;
  n1024[31] = 0x80000001u;
  Reg<3072> n3072;
  n3072[0] = 1;
  n3072[95] = 0xC0000000u;
  auto r127 = MustCreate<R1024>(n1024, Word<1024>(127));
  const auto* p127 = dynamic_cast<R1024*>(r127.get());
  ASSERT_NE(p127, nullptr);
  EXPECT_EQ(std::vector<int>(p127->GetDigits().begin(), p127->GetDigits().end()),
            (std::vector<int>{-1, 0, 0, 0, 0, 0, 0, 1}));
  auto r127w8 = MustCreate<R3072>(n3072, Word<3072>(127));
  const auto* p127w8 = dynamic_cast<R3072*>(r127w8.get());
  EXPECT_EQ(std::vector<int>(p127w8->GetDigits().begin(), p127w8->GetDigits().end()), (std::vector<int>{127}));
  auto r63 = MustCreate<R512>(n512, Word<512>(63));
  const auto* p63 = dynamic_cast<R512*>(r63.get());
  EXPECT_EQ(std::vector<int>(p63->GetDigits().begin(), p63->GetDigits().end()),
            (std::vector<int>{-1, 0, 0, 0, 0, 0, 1}));
  auto r0 = MustCreate<R512>(n512, Word<512>(0));
  EXPECT_EQ(dynamic_cast<R512*>(r0.get())->GetDigitCount(), 0u);
  // 2^N - 1: N + 1 digits, -1 then zeros then +1 at index N.
  Reg<512> all;
  for (size_t i = 0; i < 16; ++i) all[i] = 0xFFFFFFFFu;
  auto rall = MustCreate<R512>(n512, all);
  const auto* pall = dynamic_cast<R512*>(rall.get());
  ASSERT_EQ(pall->GetDigitCount(), 513u);
  EXPECT_EQ(pall->GetDigits()[0], -1);
  EXPECT_EQ(pall->GetDigits()[512], 1);
  Reg<512> x = Word<512>(0x1234567), out;
  rall->PowStored(x, out);
  EXPECT_TRUE(SameValue(out, PowBn<512>(x, all, n512)));
}

// Pow replaces the held exponent; exponent 0 gives 1; an exponent with a
// guard word (too long for the digits) is still honoured, and stays in use.
TEST(StoredExponent, PowReplacesTheExponent) {
  std::mt19937_64 rng(1502);
  using R = Serial<TIntMontRingPre, 2048>;
  const Reg<2048> n = MakeModulus<2048>(rng, {"full", 2048}, true);
  Reg<2048> d;
  RandomBits(rng, std::span<uint32_t>(d.words, 64), 2047);
  auto owner = MustCreate<R>(n, d);
  const Reg<2048> x = RandomBelow<2048>(rng, n), y = RandomBelow<2048>(rng, n);
  Reg<2048> out;
  owner->PowStored(y, out);
  EXPECT_TRUE(SameValue(out, PowBn<2048>(y, d, n))) << "the constructor's exponent before any Pow";
  Reg<2048> e2;
  RandomBits(rng, std::span<uint32_t>(e2.words, 64), 1500);
  owner->Pow(x, e2, out);
  EXPECT_TRUE(SameValue(out, PowBn<2048>(x, e2, n)));
  owner->PowStored(y, out);
  EXPECT_TRUE(SameValue(out, PowBn<2048>(y, e2, n))) << "PowStored uses the exponent of the last Pow";
  owner->Pow(x, Word<2048>(0), out);
  EXPECT_TRUE(SameValue(out, Word<2048>(1))) << "x^0 = 1";
  FillRandomWords(rng, out.Storage());
  owner->PowStored(y, out);
  EXPECT_TRUE(SameValue(out, Word<2048>(1))) << "the held exponent is now 0";
  Reg<2048> wide = e2;
  wide[64] = 3;  // bits above N: more digits than the buffer holds
  owner->Pow(x, wide, out);
  EXPECT_TRUE(SameValue(out, PowBn<2048>(x, wide, n)));
  owner->PowStored(y, out);
  EXPECT_TRUE(SameValue(out, PowBn<2048>(y, wide, n)));
  owner->Pow(x, d, out);
  owner->PowStored(y, out);
  EXPECT_TRUE(SameValue(out, PowBn<2048>(y, d, n))) << "back to digits";
}

// Bases without an inverse: 0, n, and multiples of either factor of n = p q.
TEST(StoredExponent, BasesWithoutInverse) {
  std::mt19937_64 rng(1503);
  using R = Serial<TIntMontRingPre, 2048>;
  BnCtxPtr ctx = NewBnCtx();
  BnPtr p(BN_new()), q(BN_new()), pq(BN_new()), t(BN_new());
  BN_generate_prime_ex(p.get(), 160, 0, nullptr, nullptr, nullptr);
  BN_rand(q.get(), 1880, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
  BN_mul(pq.get(), p.get(), q.get(), ctx.get());
  const Reg<2048> n = FromBnOrFail<2048>(pq.get());
  Reg<2048> d;
  RandomBits(rng, std::span<uint32_t>(d.words, 64), 2040);
  auto owner = MustCreate<R>(n, d);
  BN_mul_word(p.get(), 12345);
  const Reg<2048> multiple = FromBnOrFail<2048>(p.get());
  for (const Reg<2048>& x : {Reg<2048>{}, n, multiple, FromBnOrFail<2048>(q.get())}) {
    Reg<2048> out;
    FillRandomWords(rng, out.Storage());
    owner->PowStored(x, out);
    EXPECT_TRUE(SameValue(out, PowBn<2048>(x, d, n)));
  }
}

// Fermat: a^(p-1) = 1 modulo the RFC 3526 and RFC 2409 primes, through the
// stored exponent and through the Montgomery power.
template <unsigned N>
void Fermat(BIGNUM* (*get)(BIGNUM*), std::mt19937_64& rng) {
  BnPtr p(get(nullptr));
  const Reg<N> n = FromBnOrFail<N>(p.get());
  Reg<N> e = n;
  e[0] -= 1;
  auto owner = MustCreate<Serial<TIntMontRingPre, N>>(n, e);
  Serial<TIntMontRing, N> mont(n, e);
  for (int i = 0; i < 3; ++i) {
    const Reg<N> a = RandomBelow<N>(rng, n);
    Reg<N> out;
    owner->PowStored(a, out);
    EXPECT_TRUE(SameValue(out, Word<N>(1))) << N;
    mont.PowStored(a, out);
    EXPECT_TRUE(SameValue(out, Word<N>(1))) << N;
  }
}

TEST(StoredExponent, FermatOnRfcPrimes) {
  std::mt19937_64 rng(1504);
  Fermat<1024>(BN_get_rfc2409_prime_768, rng);
  Fermat<1024>(BN_get_rfc2409_prime_1024, rng);
  Fermat<1536>(BN_get_rfc3526_prime_1536, rng);
  Fermat<2048>(BN_get_rfc3526_prime_2048, rng);
  Fermat<3072>(BN_get_rfc3526_prime_3072, rng);
  Fermat<4096>(BN_get_rfc3526_prime_4096, rng);
  Fermat<7168>(BN_get_rfc3526_prime_6144, rng);
  Fermat<8192>(BN_get_rfc3526_prime_8192, rng);
}

}  // namespace
}  // namespace lumvarin
