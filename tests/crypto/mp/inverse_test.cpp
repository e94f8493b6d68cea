/*
 * Checks the general inverse and the odd-modulus inverse against BN_mod_inverse and against values
 * worked by hand. For each size, CheckSize draws a modulus and an operand, derives an odd and an
 * even modulus from the draw, and hands each pair to CheckOne, which compares the return flag and
 * the output words. The other tests cover fixed values, operands with no inverse, and agreement
 * between the two kernels. Each test owns one seeded generator that its helpers advance by
 * reference, so adding or moving a draw changes the operands that follow it.
 */
#include "crypto/mp/inverse.h"

#include "crypto/mp/product.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <random>
#include <vector>

#include "tests/support/bn_bridge.h"
#include "tests/support/for_each_size.h"
#include "tests/support/watchdog.h"

namespace lumvarin {
namespace {

using test::BnPtr;
using test::ToBn;

// Picks the function CheckOne calls. CheckSize passes kOdd only with a modulus whose low bit it
// has just set.
enum class Kernel { kAny, kOdd };

// One inverse into a stale output, against BN_mod_inverse: the inverse when
// BN finds one, otherwise "no inverse" with the output untouched.
template <unsigned N>
void CheckOne(const TBigReg<N>& n, const TBigReg<N>& x, Kernel kernel, std::mt19937_64& rng) {
  using R = TBigReg<N>;
  test::BnCtxPtr ctx = test::NewBnCtx();
  BnPtr want(BN_new());
  // BN_mod_inverse returns null when gcd(x, n) is not 1, so its return value doubles as the
  // expected flag.
  const bool exists =
      BN_mod_inverse(want.get(), ToBn(x.Single()).get(), ToBn(n.Single()).get(), ctx.get()) != nullptr;
  // A missing inverse leaves an entry in OpenSSL's error queue for this thread; clearing it keeps
  // it from showing up in later calls.
  ERR_clear_error();
  R out;
  test::FillRandomWords(rng, out.Storage());
  const R before = out;
  const bool found = kernel == Kernel::kOdd ? ModInverseOdd(n, x, out) : ModInverse(n, x, out);
  // TopBitIndex counts from zero, hence the + 1 to print a bit length.
  const std::string what = std::string(kernel == Kernel::kOdd ? "odd" : "any") + " N=" + std::to_string(N) +
                           " n bits " + std::to_string(TopBitIndex(n.Single()) + 1);
  ASSERT_EQ(found, exists) << what;
  if (exists) {
    const auto w = test::BnWords(want.get(), R::kSingleWords);
    ASSERT_TRUE(std::equal(w.begin(), w.end(), out.words)) << what;
    // On success only the single width is written; the upper storage words must still hold their
    // stale random values.
    ASSERT_TRUE(std::equal(out.words + R::kSingleWords, out.words + R::kStorageWords,
                           before.words + R::kSingleWords))
        << what;
  } else {
    ASSERT_TRUE(std::equal(out.words, out.words + R::kStorageWords, before.words)) << what;
  }
}

template <unsigned N>
void CheckSize(std::mt19937_64& rng, int iterations) {
  using R = TBigReg<N>;
  for (int iter = 0; iter < iterations; ++iter) {
    R n, x;
    // rng() % 64 is 0 to 63, so the modulus is drawn with between N - 63 and N bits.
    test::RandomBits(rng, n.Single(), N - static_cast<unsigned>(rng() % 64));
    switch (iter % 4) {
      case 0: test::RandomBits(rng, x.Single(), 1 + static_cast<unsigned>(rng() % N)); break;
      case 1: test::RandomBits(rng, x.Single(), N); break;  // often above n
      case 2: {  // x sharing a small factor with n
        // The factor f is odd and runs from 3 to 3 + 2 * 19 = 41, below 2^6, so 80 spare bits
        // leave ample room for x * f.
        test::RandomBits(rng, x.Single(), N - 80);
        const uint32_t f = 3 + 2 * static_cast<uint32_t>(rng() % 20);
        R t;
        // The result of MulByWord is one word wider than its operand, so the destination spans
        // kSingleWords + 1 words of t.
        MulByWord(WordsAt<R::kSingleWords + 1>(t.words), x.Single(), f);
        x = t;
        MulByWord(WordsAt<R::kSingleWords + 1>(t.words), n.Single(), f);
        // n * f replaces n only if the guard word stayed zero, meaning the product still fits in N
        // bits. Otherwise the drawn n is kept.
        if (t[R::kSingleWords - 1] == 0) n = t;
        break;
      }
      case 3: test::RandomBits(rng, x.Single(), 1 + static_cast<unsigned>(rng() % 64)); break;
    }
    R odd = n;
    odd[0] |= 1;
    CheckOne<N>(odd, x, Kernel::kOdd, rng);
    CheckOne<N>(odd, x, Kernel::kAny, rng);
    R even = n;
    even[0] &= ~1u;
    // Clearing bit 0 of a modulus of 1 would leave 0, which is not a modulus to invert under.
    if (IsZero(even.Single())) continue;
    R xo = x;
    xo[0] |= 1;  // every caller pairs an even modulus with an odd x
    CheckOne<N>(even, xo, Kernel::kAny, rng);
    // A failed ASSERT returns from CheckOne only, so this loop has to look for the failure itself.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(ModInverse, MatchesBignumAtEverySize) {
  std::mt19937_64 rng(701);
  // Eight iterations visit each of the four operand shapes twice. Above 4096 bits, two iterations
  // reach only shapes 0 and 1, which keeps the large sizes quick.
  test::ForEachSize<kIntegerSizes>([&]<unsigned N>() { CheckSize<N>(rng, N <= 4096 ? 8 : 2); });
}

template <unsigned N = 512>
TBigReg<N> Small(uint64_t v) {
  // Only the low two words are set; the rest count on the register starting zeroed.
  TBigReg<N> r;
  r[0] = static_cast<uint32_t>(v);
  r[1] = static_cast<uint32_t>(v >> 32);
  return r;
}

TEST(ModInverse, EdgeCases) {
  std::mt19937_64 rng(702);
  TBigReg<512> n, x, out;
  test::RandomBits(rng, n.Single(), 512);
  n[0] |= 1;
  // 1 -> 1, n - 1 -> n - 1, on both kernels.
  for (auto inv : {+[](const TBigReg<512>& m, const TBigReg<512>& v, TBigReg<512>& o) { return ModInverse(m, v, o); },
                   +[](const TBigReg<512>& m, const TBigReg<512>& v, TBigReg<512>& o) { return ModInverseOdd(m, v, o); }}) {
    ASSERT_TRUE(inv(n, Small(1), out));
    // 17 words is the single width at 512 bits: 16 value words and the guard word.
    EXPECT_TRUE(std::equal(out.words, out.words + 17, Small(1).words));
    // n - 1 is its own inverse, since (n - 1)^2 = n(n - 2) + 1. n is odd, so subtracting 1 from
    // word 0 cannot borrow.
    x = n;
    x[0] -= 1;
    ASSERT_TRUE(inv(n, x, out));
    EXPECT_TRUE(std::equal(out.words, out.words + 17, x.words));
    // Modulus 1 gives 0.
    ASSERT_TRUE(inv(Small(1), Small(12345), out));
    EXPECT_TRUE(IsZero(out.Single()));
    // x = n, x = 2n and 6 mod 9 have none.
    out = Small(77);
    // The common divisors are n, n and 3, so none of the three calls may succeed. The 77 put in
    // out beforehand must survive all of them.
    EXPECT_FALSE(inv(n, n, out));
    // Doubling a 512-bit n carries into the guard word, so this also passes an operand above
    // 2^512.
    AddWords(x.Single(), n.Single(), n.Single());
    EXPECT_FALSE(inv(n, x, out));
    EXPECT_FALSE(inv(Small(9), Small(6), out));
    EXPECT_TRUE(std::equal(out.words, out.words + 17, Small(77).words));
  }
  // Even modulus with an odd x: 3 mod 4 is 3; 65537 mod an even lambda.
  ASSERT_TRUE(ModInverse(Small(4), Small(3), out));
  // 3 * 3 = 9 = 2 * 4 + 1.
  EXPECT_EQ(out[0], 3u);
  ASSERT_TRUE(ModInverse(Small(2 * 3 * 5 * 7 * 11 * 13), Small(65537), out));
  // The modulus is 30030. The product is taken in 64 bits because a 32-bit one could wrap before
  // the reduction.
  EXPECT_EQ((uint64_t{out[0]} * 65537) % (2 * 3 * 5 * 7 * 11 * 13), 1u);
  // out may be x itself.
  x = Small(3);
  ASSERT_TRUE(ModInverseOdd(Small(7), x, x));
  // 3 * 5 = 15 = 2 * 7 + 1. The operand is overwritten by its own inverse.
  EXPECT_EQ(x[0], 5u);
}

TEST(ModInverse, DegenerateCallsReportNoInverseAndFinish) {
  // A reduction loop that never reaches its end condition would hang the whole run, so these calls
  // get a time limit.
  test::RunWithWatchdog("degenerate inverses", std::chrono::seconds(30), [] {
    std::mt19937_64 rng(703);
    TBigReg<2048> n, x, zero, out;
    test::RandomBits(rng, n.Single(), 2048);
    test::RandomBits(rng, x.Single(), 2000);
    test::FillRandomWords(rng, out.Storage());
    const TBigReg<2048> before = out;
    // The even copies are taken before n is made odd below; even_n and n then differ in bit 0
    // alone.
    TBigReg<2048> even_n = n, even_x = x;
    even_n[0] &= ~1u;
    even_x[0] &= ~1u;
    n[0] |= 1;
    // gcd(n, 0) is n, which is not 1, so zero has no inverse here.
    EXPECT_FALSE(ModInverse(n, zero, out));
    EXPECT_FALSE(ModInverseOdd(n, zero, out));
    EXPECT_FALSE(ModInverse(zero, x, out));
    EXPECT_FALSE(ModInverseOdd(zero, x, out));
    EXPECT_FALSE(ModInverse(zero, zero, out));
    // Both even: no inverse, even where the odd parts are coprime (the
    // unguarded algorithm would end with v = 1 and write a wrong value).
    EXPECT_FALSE(ModInverse(even_n, even_x, out));
    // 12 = 4 * 3 and 2 = 2 * 1: the odd parts 3 and 1 are coprime, yet the common divisor is 2.
    EXPECT_FALSE(ModInverse(Small<2048>(12), Small<2048>(2), out));
    // One comparison over the full storage covers every call above, since each of them was given
    // the same out.
    EXPECT_TRUE(std::equal(std::begin(out.words), std::end(out.words), before.words));
  });
}

TEST(ModInverse, OddKernelsAgree) {
  std::mt19937_64 rng(704);
  for (int iter = 0; iter < 50; ++iter) {
    TBigReg<1024> n, x, a, b;
    // The lengths of n and x are drawn independently from 1 to 1024 bits, so x may be far shorter
    // than n or well above it.
    test::RandomBits(rng, n.Single(), 1 + static_cast<unsigned>(rng() % 1024));
    n[0] |= 1;
    test::RandomBits(rng, x.Single(), 1 + static_cast<unsigned>(rng() % 1024));
    const bool fa = ModInverse(n, x, a), fb = ModInverseOdd(n, x, b);
    // The flags must agree first; the words are compared only when both kernels report an inverse.
    ASSERT_EQ(fa, fb);
    if (fa) {
      ASSERT_TRUE(std::equal(a.words, a.words + 33, b.words));
    }
  }
}

}  // namespace
}  // namespace lumvarin
