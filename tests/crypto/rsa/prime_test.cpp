#include "crypto/rsa/prime_generator.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "crypto/ring/barrett_reducer.h"
#include "tests/crypto/rsa/prime_support.h"
#include "tests/support/bn_bridge.h"

namespace lumvarin::test {
namespace {

template <unsigned K, class Num = TLargeNum<K>, class Red = TBarrettReducer<K, Num>>
using Gen = TPrimeGenerator<K, TBigReg<K>, Num, Red>;

// --- The table of small primes

TEST(SmallPrimeTableTest, HoldsExactlyThePrimesUpTo1619InOrder) {
  size_t next = 0;
  BnPtr b = NewBn();
  for (uint32_t n = 2; n <= 1619; ++n) {
    ASSERT_EQ(BN_set_word(b.get(), n), 1);
    if (!BnIsPrime(b.get())) continue;
    ASSERT_LT(next, SmallPrimeTable.size());
    EXPECT_EQ(SmallPrimeTable[next], n) << "entry " << next;
    ++next;
  }
  EXPECT_EQ(next, SmallPrimeTable.size());
}

// --- The probable-prime test

// The answer for a candidate and the bytes it took from a replay of
// `available` random bytes.
struct Verdict {
  Status status;
  bool prime;
  uint32_t consumed;
};

template <unsigned K, class Num = TLargeNum<K>, class Red = TBarrettReducer<K, Num>>
Verdict Judge(const BIGNUM* candidate, uint32_t rounds, size_t available, uint64_t seed = 1) {
  RngPtr rng = Replay(RandomBytes(available, seed));
  const TBigReg<K> r = RegOf<K>(candidate);
  bool prime = true;
  const Status st = Gen<K, Num, Red>(rng.get()).IsProbablePrime(r, rounds, prime);
  EXPECT_EQ(CompareWords(r.Single(), RegOf<K>(candidate).Single()), 0) << "the candidate is only read";
  return {st, prime, static_cast<uint32_t>(available) - Remaining(rng)};
}

// A known prime passes all rounds and takes exactly rounds * K/8 bytes.
template <unsigned K>
void ExpectPrime(const char* name, const BIGNUM* p, uint32_t rounds) {
  SCOPED_TRACE(name);
  if (K <= 2048) {
    ASSERT_TRUE(BnIsPrime(p));  // OpenSSL's own check is slow above
  }
  const Verdict v = Judge<K>(p, rounds, size_t{rounds} * (K / 8) + 100);
  EXPECT_EQ(v.status, kOk);
  EXPECT_TRUE(v.prime);
  EXPECT_EQ(v.consumed, rounds * (K / 8));
}

BnPtr Standard(BIGNUM* (*make)(BIGNUM*)) { return BnPtr(make(nullptr)); }

// A prime p = c 2^40 + 1 of 1024 bits (s = 40 crosses a word boundary),
// found with the OpenSSL command line.
constexpr const char* kPrimeOneMod2To40 =
    "84a17a1a4b7c98543192b6e54702a6ba37840bed9a1a29f62cd5669ffbfe2733a7ef5f59dce533807ab78994105b8abf"
    "200bf2629f51a15e26f9c53dea3c38085a6c013be0510a2a8233997189e76b6d78bb1a5b55945a6e80538666183ad8af"
    "48033b4a543688bf03ca83ee5f41d3616c5d1b396994504706b08b0000000001";
constexpr const char* kP256Prime = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";

TEST(ProbablePrimeTest, StandardPrimesPassEveryRound) {
  ExpectPrime<256>("P-256 field prime", BnFromHex(kP256Prime).get(), 50);
  ExpectPrime<768>("RFC 2409 768", Standard(BN_get_rfc2409_prime_768).get(), 50);
  ExpectPrime<1024>("RFC 2409 1024", Standard(BN_get_rfc2409_prime_1024).get(), 50);
  ExpectPrime<1024>("1 mod 2^40", BnFromHex(kPrimeOneMod2To40).get(), 50);
  ExpectPrime<1536>("RFC 3526 1536", Standard(BN_get_rfc3526_prime_1536).get(), 50);
  ExpectPrime<2048>("RFC 3526 2048", Standard(BN_get_rfc3526_prime_2048).get(), 50);
  // Primes narrower than the register are judged the same way.
  ExpectPrime<3584>("RFC 3526 3072 in 3584 bits", Standard(BN_get_rfc3526_prime_3072).get(), 8);
  ExpectPrime<4096>("RFC 3526 4096", Standard(BN_get_rfc3526_prime_4096).get(), 8);
  ExpectPrime<7680>("RFC 3526 6144 in 7680 bits", Standard(BN_get_rfc3526_prime_6144).get(), 2);
  ExpectPrime<8192>("RFC 3526 8192", Standard(BN_get_rfc3526_prime_8192).get(), 2);
}

// (6m + 1)(12m + 1)(18m + 1) with all three factors prime is a Carmichael
// number. m is searched upward from m0 with a sieve over the factors, then
// each factor checked by OpenSSL; m0 makes the product 256 bits long and the
// factors far larger than the table primes.
BnPtr BuildCarmichael256() {
  using U128 = unsigned __int128;
  const U128 m0 = (static_cast<U128>(0x2ef5fu) << 64) | 0x3426e8f1518c28c9u;
  constexpr size_t kSpan = 1 << 16;
  for (U128 base = m0;; base += kSpan) {
    std::vector<bool> out(kSpan, false);
    for (uint32_t p : SmallPrimeTable) {
      if (p < 5) continue;
      const uint32_t mp = static_cast<uint32_t>(base % p);
      for (uint32_t c : {6u, 12u, 18u}) {
        // c m + 1 = 0 mod p  <=>  m = -c^-1 mod p
        uint32_t inv = 1;
        while ((static_cast<uint64_t>(c) * inv) % p != 1) ++inv;
        const uint32_t root = (p - inv) % p;
        for (size_t i = (root + p - mp) % p; i < kSpan; i += p) out[i] = true;
      }
    }
    for (size_t i = 0; i < kSpan; ++i) {
      if (out[i]) continue;
      const U128 m = base + i;
      BnPtr f[3];
      bool all = true;
      for (int j = 0; j < 3 && all; ++j) {
        const U128 v = m * static_cast<U128>(6 * (j + 1)) + 1;
        f[j] = NewBn();
        const uint64_t hi = static_cast<uint64_t>(v >> 64), lo = static_cast<uint64_t>(v);
        BN_set_word(f[j].get(), hi);
        BN_lshift(f[j].get(), f[j].get(), 64);
        BN_add_word(f[j].get(), 0);
        BnPtr low = NewBn();
        BN_set_word(low.get(), lo);
        BN_add(f[j].get(), f[j].get(), low.get());
        all = BnIsPrime(f[j].get());
      }
      if (!all) continue;
      BnCtxPtr ctx = NewBnCtx();
      BnPtr n = NewBn();
      BN_mul(n.get(), f[0].get(), f[1].get(), ctx.get());
      BN_mul(n.get(), n.get(), f[2].get(), ctx.get());
      return n;
    }
  }
}

TEST(ProbablePrimeTest, CompositesWithoutSmallFactorsFailMillerRabin) {
  BnCtxPtr ctx = NewBnCtx();
  // Carmichael numbers pass Fermat's test for every coprime base; not this one.
  BnPtr carmichael = BuildCarmichael256();
  ASSERT_EQ(BN_num_bits(carmichael.get()), 256);
  Verdict v = Judge<256>(carmichael.get(), 50, 50 * 32);
  EXPECT_EQ(v.status, kOk);
  EXPECT_FALSE(v.prime);
  EXPECT_GE(v.consumed, 32u) << "trial division cannot see its factors";

  // Two primes of K/2 bits whose product has K bits; and a prime's square.
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    BnPtr p = NewBn(), q = NewBn(), n = NewBn();
    do {
      ASSERT_EQ(BN_generate_prime_ex(p.get(), 512, 0, nullptr, nullptr, nullptr), 1);
      ASSERT_EQ(BN_generate_prime_ex(q.get(), 512, 0, nullptr, nullptr, nullptr), 1);
      BN_mul(n.get(), p.get(), q.get(), ctx.get());
    } while (BN_num_bits(n.get()) != 1024);
    v = Judge<1024>(n.get(), 50, 50 * 128, seed);
    EXPECT_EQ(v.status, kOk);
    EXPECT_FALSE(v.prime);
    EXPECT_GE(v.consumed, 128u);
    EXPECT_EQ(v.consumed % 128, 0u);

    BN_sqr(n.get(), p.get(), ctx.get());
    v = Judge<1024>(n.get(), 50, 50 * 128, seed);
    EXPECT_EQ(v.status, kOk);
    EXPECT_FALSE(v.prime) << "square of a prime";
    EXPECT_GE(v.consumed, 128u);
  }
}

// Even numbers, multiples of a table prime and the table primes themselves
// are answered before any draw; so is every candidate when no round is
// asked for.
TEST(ProbablePrimeTest, ParityAndTrialDivisionAnswerWithoutADraw) {
  BnCtxPtr ctx = NewBnCtx();
  struct Case {
    const char* what;
    BnPtr n;
    uint32_t rounds;
    bool prime;
  };
  std::vector<Case> cases;
  BnPtr big = NewBn();
  ASSERT_EQ(BN_generate_prime_ex(big.get(), 240, 0, nullptr, nullptr, nullptr), 1);
  BnPtr even = BnFromHex(kP256Prime);
  BN_add_word(even.get(), 1);
  cases.push_back({"even", std::move(even), 50, false});
  BnPtr two255plus1 = NewBn();
  BN_set_bit(two255plus1.get(), 255);
  BN_add_word(two255plus1.get(), 1);
  cases.push_back({"2^255 + 1 (3 divides it)", std::move(two255plus1), 50, false});
  for (uint32_t p : {3u, 5u, 7u, 1613u, 1619u}) {
    BnPtr n = NewBn();
    BN_set_word(n.get(), p);
    cases.push_back({"a table prime", std::move(n), 50, false});
  }
  for (uint32_t p : SmallPrimeTable) {
    if (p == 2) continue;
    BnPtr n = NewBn();
    BN_copy(n.get(), big.get());
    BN_mul_word(n.get(), p);
    cases.push_back({"big prime times a table prime", std::move(n), 50, false});
  }
  cases.push_back({"Carmichael number 561", BnFromHex("231"), 50, false});
  cases.push_back({"Carmichael number 41041", BnFromHex("a051"), 50, false});
  BnPtr product = NewBn(), q = NewBn();
  ASSERT_EQ(BN_generate_prime_ex(q.get(), 16, 0, nullptr, nullptr, nullptr), 1);
  BN_mul(product.get(), big.get(), q.get(), ctx.get());
  cases.push_back({"composite, no round asked", std::move(product), 0, true});

  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + BnHex(c.n.get()));
    ASSERT_LE(BN_num_bits(c.n.get()), 256);
    const Verdict v = Judge<256>(c.n.get(), c.rounds, 64);
    EXPECT_EQ(v.status, kOk);
    EXPECT_EQ(v.prime, c.prime);
    EXPECT_EQ(v.consumed, 0u);
  }
}

// Each round's base is the next K/8 bytes, little-endian, cut to the
// candidate's length. A base that cannot be a witness (residue 0, 1 or -1:
// 0, 1, p - 1, p, p + 1) is drawn again, so it never fails a prime; two is
// used as drawn.
TEST(ProbablePrimeTest, UselessBasesAreDrawnAgain) {
  BnPtr p = BnFromHex(kP256Prime);
  const TBigReg<256> r = RegOf<256>(p.get());
  TBigReg<256> pMinus1 = r, pPlus1 = r;
  SubOneWordInPlace<9>(pMinus1.Single(), 1);
  AddOneWordInPlace<9>(pPlus1.Single(), 1);
  TBigReg<256> one, two, zero;
  one[0] = 1;
  two[0] = 2;
  struct Case {
    const char* what;
    TBigReg<256> base;
    uint32_t draws;
  };
  const Case cases[] = {
      {"zero", zero, 2}, {"one", one, 2}, {"p - 1", pMinus1, 2}, {"p", r, 2}, {"p + 1", pPlus1, 2}, {"two", two, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes(64);
    std::memcpy(bytes.data(), c.base.words, 32);
    std::memcpy(bytes.data() + 32, two.words, 32);
    RngPtr rng = Replay(bytes);
    bool prime = false;
    EXPECT_EQ(Gen<256>(rng.get()).IsProbablePrime(r, 1, prime), kOk);
    EXPECT_TRUE(prime);
    EXPECT_EQ(Remaining(rng), 64 - 32 * c.draws);
  }
}

// A composite stops at its first failing round: the bases 1 and n - 1 are
// drawn again, base 2 fails the first round and nothing more is drawn.
TEST(ProbablePrimeTest, CompositeStopsAtTheFirstFailingRound) {
  BnPtr n = BuildCarmichael256();
  const TBigReg<256> r = RegOf<256>(n.get());
  TBigReg<256> nMinus1 = r;
  SubOneWordInPlace<9>(nMinus1.Single(), 1);
  std::vector<uint8_t> bytes(32 * 4);
  bytes[0] = 1;
  std::memcpy(bytes.data() + 32, nMinus1.words, 32);
  bytes[64] = 2;
  bytes[96] = 3;
  RngPtr rng = Replay(bytes);
  bool prime = true;
  ASSERT_EQ(Gen<256>(rng.get()).IsProbablePrime(r, 50, prime), kOk);
  EXPECT_FALSE(prime);
  EXPECT_EQ(Remaining(rng), 32u);
}

// A generator that fails ends the test with its status and no verdict; a
// replay that runs dry in round 3 reports that rather than reusing bytes.
TEST(ProbablePrimeTest, FailedDrawEndsTheTestWithItsStatus) {
  BnPtr p = BnFromHex(kP256Prime);
  const TBigReg<256> r = RegOf<256>(p.get());
  {
    RngPtr rng = Replay(RandomBytes(64, 3));
    bool prime = true;
    EXPECT_EQ(Gen<256>(rng.get()).IsProbablePrime(r, 3, prime), kOutOfRange);
    EXPECT_FALSE(prime);
    EXPECT_EQ(Remaining(rng), 0u);
  }
  for (uint64_t failAt : {1u, 2u, 50u}) {
    FaultingRng rng(7, failAt, kNotInitialised);
    bool prime = true;
    EXPECT_EQ(Gen<256>(&rng).IsProbablePrime(r, 50, prime), kNotInitialised) << failAt;
    EXPECT_FALSE(prime);
    EXPECT_EQ(rng.Draws(), failAt);
  }
  bool prime = true;
  EXPECT_EQ(Gen<256>(nullptr).IsProbablePrime(r, 1, prime), kNotInitialised);
  EXPECT_FALSE(prime);
  EXPECT_EQ(Gen<256>(nullptr).IsProbablePrime(r, 0, prime), kOk) << "no round needs no generator";
  EXPECT_TRUE(prime);
}

// Every pairing of number type and reducer gives the same answers from the
// same bytes.
template <class Num, class Red>
void ExpectSameVerdicts(const BIGNUM* prime, const BIGNUM* composite) {
  const Verdict a = Judge<1024, Num, Red>(prime, 10, 10 * 128);
  EXPECT_EQ(a.status, kOk);
  EXPECT_TRUE(a.prime);
  EXPECT_EQ(a.consumed, 10u * 128);
  const Verdict b = Judge<1024, Num, Red>(composite, 10, 10 * 128);
  EXPECT_EQ(b.status, kOk);
  EXPECT_FALSE(b.prime);
  EXPECT_GE(b.consumed, 128u);
}

TEST(ProbablePrimeTest, EveryNumberTypeAndReducerAgree) {
  BnPtr p = BnFromHex(kPrimeOneMod2To40);
  BnPtr a = NewBn(), b = NewBn(), n = NewBn();
  BnCtxPtr ctx = NewBnCtx();
  do {
    ASSERT_EQ(BN_generate_prime_ex(a.get(), 512, 0, nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(BN_generate_prime_ex(b.get(), 512, 0, nullptr, nullptr, nullptr), 1);
    BN_mul(n.get(), a.get(), b.get(), ctx.get());
  } while (BN_num_bits(n.get()) != 1024);
  using N1 = TLargeNum<1024>;
  using N2 = TLargeNum2x<1024>;
  using NM = TLargeNumMx<1024>;
  ExpectSameVerdicts<N1, TBarrettReducer<1024, N1>>(p.get(), n.get());
  ExpectSameVerdicts<N1, TBarrettReducer2x<1024, N1>>(p.get(), n.get());
  ExpectSameVerdicts<N1, TBarrettReducerMx<1024, N1>>(p.get(), n.get());
  ExpectSameVerdicts<N2, TBarrettReducer<1024, N2>>(p.get(), n.get());
  ExpectSameVerdicts<N2, TBarrettReducer2x<1024, N2>>(p.get(), n.get());
  ExpectSameVerdicts<N2, TBarrettReducerMx<1024, N2>>(p.get(), n.get());
  ExpectSameVerdicts<NM, TBarrettReducer<1024, NM>>(p.get(), n.get());
  ExpectSameVerdicts<NM, TBarrettReducer2x<1024, NM>>(p.get(), n.get());
  ExpectSameVerdicts<NM, TBarrettReducerMx<1024, NM>>(p.get(), n.get());
}

// --- The prime search

template <unsigned K>
struct Bounds {
  TBigReg<K> lower, upper, e;
  explicit Bounds(uint32_t exponent) {
    lower[K / 32 - 1] = 0x80000000u;
    for (size_t i = 0; i < K / 32; ++i) upper[i] = 0xFFFFFFFFu;
    e[0] = exponent;
  }
};

// The first number from `start` upward (wrapping at 2^K to 2^(K-1)) that
// OpenSSL finds prime with gcd(p - 1, e) = 1.
template <unsigned K>
BnPtr NextAcceptablePrime(const BIGNUM* start, uint32_t e) {
  BnPtr r = NewBn();
  BN_copy(r.get(), start);
  if (!BN_is_odd(r.get())) BN_add_word(r.get(), 1);
  for (;;) {
    if (BN_num_bits(r.get()) > static_cast<int>(K)) {  // past 2^K - 1: to 2^(K-1) + 1
      BN_zero(r.get());
      BN_set_bit(r.get(), K - 1);
      BN_add_word(r.get(), 1);
    }
    BnPtr t = NewBn();
    BN_copy(t.get(), r.get());
    BN_sub_word(t.get(), 1);
    const bool coprime = e == 1 || BN_mod_word(t.get(), e) % e != 0 ? true : false;
    if (coprime && BnIsPrime(r.get())) {
      BnCtxPtr ctx = NewBnCtx();
      BnPtr g = NewBn(), eb = NewBn();
      BN_set_word(eb.get(), e);
      BN_gcd(g.get(), t.get(), eb.get(), ctx.get());
      if (BN_is_one(g.get())) return r;
    }
    BN_add_word(r.get(), 2);
  }
}

// The start of the walk is the first draw that is not below 2^(K-1); the
// result is the first acceptable prime from there (OpenSSL's walk agrees),
// whatever the exponent; the bytes of a discarded draw do not matter.
TEST(PrimeSearchTest, ResultIsTheFirstAcceptablePrimeFromTheDraw) {
  constexpr unsigned K = 512;
  for (uint32_t e : {1u, 3u, 17u, 65537u}) {
    for (uint64_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(testing::Message() << "e = " << e << ", seed " << seed);
      std::vector<uint8_t> bytes = RandomBytes(2 * 64 + 200 * 64, seed);
      bytes[63] &= 0x7F;  // the first draw is below the bound: discarded
      bytes[127] |= 0x80;
      if (seed == 3) std::memset(bytes.data() + 64, 0xFF, 64);  // 2^K - 1: the walk wraps
      std::vector<uint8_t> other = bytes;
      for (int i = 0; i < 63; ++i) other[i] ^= 0x5A;
      Bounds<K> b(e);
      TBigReg<K> p, p2;
      RngPtr rng = Replay(bytes), rng2 = Replay(other);
      ASSERT_EQ(Gen<K>(rng.get()).GeneratePrime(b.lower, b.upper, b.e, p, 50), kOk);
      ASSERT_EQ(Gen<K>(rng2.get()).GeneratePrime(b.lower, b.upper, b.e, p2, 50), kOk);
      EXPECT_EQ(CompareWords(p.Single(), p2.Single()), 0) << "the discarded draw counts";
      TBigReg<K> start;
      std::memcpy(start.words, bytes.data() + 64, 64);
      BnPtr expect = NextAcceptablePrime<K>(BnOf(start).get(), e);
      EXPECT_EQ(WordsHex(p.Single()), WordsHex(RegOf<K>(expect.get()).Single()));
      EXPECT_EQ(TopBitIndex(p.Single()), static_cast<int>(K - 1));
      if (e == 3) {
        EXPECT_EQ(BN_mod_word(BnOf(p).get(), 3), 2u);
      }
      if (e == 65537) {
        EXPECT_NE(BN_mod_word(BnOf(p).get(), 65537), 1u);
      }
    }
  }
}

// A generator that raises a stop flag at its n-th draw (0: never), as the
// other worker of a key generation's pair search does when the pair is
// complete.
class StoppingRng final : public CByteSource {
 public:
  StoppingRng(uint64_t seed, uint64_t stopAt, std::atomic<bool>& stop)
      : inner_(seed, 0, kOk), stopAt_(stopAt), stop_(stop) {}
  Status Generate(uint8_t* out, uint32_t length) override {
    if (++draws_ == stopAt_) stop_.store(true);
    return inner_.Generate(out, length);
  }
  uint64_t Draws() const { return draws_; }

 private:
  FaultingRng inner_;
  uint64_t draws_ = 0;
  const uint64_t stopAt_;
  std::atomic<bool>& stop_;
};

// The search in steps (a walk, its candidates, a prover's rounds on each)
// finds the plain search's prime from the same draws while the stop flag
// stays down; with the flag up from the start nothing is drawn, and a flag
// raised during the walk stops it at the next candidate, before the prime.
TEST(PrimeSearchTest, SearchInStepsMatchesThePlainSearchAndStops) {
  constexpr unsigned K = 512;
  using G = Gen<K>;
  Bounds<K> b(3);
  TBigReg<K> plain;
  uint64_t plainDraws = 0;
  {
    FaultingRng rng(77, 0, kOk);
    ASSERT_EQ(G(&rng).GeneratePrime(b.lower, b.upper, b.e, plain, kKeyGenerationRounds), kOk);
    plainDraws = rng.Draws();
    // The start, bases for the composites tested before the prime, its own.
    ASSERT_GT(plainDraws, kKeyGenerationRounds + 3) << "the first candidate tested must be composite";
  }
  struct Case {
    const char* what;
    bool upFirst;
    uint64_t stopAt;  // the draw that raises the flag
    bool stopped;
  } cases[] = {{"never raised", false, 0, false}, {"up from the start", true, 0, true},
               {"raised by the first base drawn", false, 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> stop{c.upFirst};
    StoppingRng rng(77, c.stopAt, stop);
    const G gen(&rng);
    G::Walk walk;
    bool stopped = false;
    bool found = false;
    Status st = gen.StartWalk(b.lower, b.upper, b.e, walk, &stop, stopped);
    while (st == kOk && !stopped && !found) {
      st = gen.NextCandidate(walk, &stop, stopped);
      if (st != kOk || stopped) break;
      G::Prover prover(gen, walk.Candidate());
      bool composite = false;
      for (uint32_t round = 0; round < kKeyGenerationRounds && !composite && st == kOk; ++round) {
        st = prover.Round(composite);
      }
      found = !composite;
    }
    ASSERT_EQ(st, kOk);
    EXPECT_EQ(stopped, c.stopped);
    if (c.stopped) {
      EXPECT_FALSE(found);
      if (c.upFirst) {
        EXPECT_EQ(rng.Draws(), 0u);
      } else {
        EXPECT_LT(rng.Draws(), plainDraws - kKeyGenerationRounds) << "walked on after the stop";
      }
    } else {
      ASSERT_TRUE(found);
      EXPECT_EQ(WordsHex(walk.Candidate().Single()), WordsHex(plain.Single()));
      EXPECT_EQ(rng.Draws(), plainDraws);
    }
  }
}

// With key generation's arguments every size yields an odd prime of exactly
// K bits that OpenSSL accepts.
template <unsigned K>
void ExpectSearchFinds(uint64_t seed) {
  SCOPED_TRACE(K);
  FaultingRng rng(seed, 0, kOk);
  Bounds<K> b(3);
  TBigReg<K> p;
  ASSERT_EQ(Gen<K>(&rng).GeneratePrime(b.lower, b.upper, b.e, p, kKeyGenerationRounds), kOk);
  EXPECT_EQ(TopBitIndex(p.Single()), static_cast<int>(K - 1));
  EXPECT_EQ(p[K / 32], 0u);
  EXPECT_EQ(p[0] & 1, 1u);
  EXPECT_TRUE(BnIsPrime(BnOf(p).get()));
  EXPECT_EQ(BN_mod_word(BnOf(p).get(), 3), 2u);
}

TEST(PrimeSearchTest, FindsPrimesOfEverySmallSize) {
  ExpectSearchFinds<256>(1);
  ExpectSearchFinds<512>(2);
  ExpectSearchFinds<768>(3);
  ExpectSearchFinds<1024>(4);
}

// 2^256 - d for a small d.
TBigReg<256> BelowTop(uint32_t d) {
  TBigReg<256> r;
  for (size_t i = 0; i < 8; ++i) r[i] = 0xFFFFFFFFu;
  SubOneWordInPlace<9>(r.Single(), d - 1);
  return r;
}

// [2^256 - 376, 2^256 - 189], the narrowest interval below 2^256 - 189 that
// one fold serves; its primes are 2^256 - 357 and 2^256 - 189, and 3 divides
// p - 1 for both. The top is tested unchanged, a draw above it folds, and
// once every odd number has been tried without an acceptable prime the
// search ends.
TEST(PrimeSearchTest, NarrowIntervalFoldsWrapsAndEnds) {
  constexpr unsigned K = 256;
  const TBigReg<K> lower = BelowTop(376), upper = BelowTop(189);
  struct Case {
    const char* what;
    uint32_t e;
    std::vector<uint32_t> draws;  // each 2^256 - d
    Status status;
    uint32_t result;  // 2^256 - result
  };
  const Case cases[] = {
      {"draw equal to the top", 1, {189}, kOk, 189},
      {"draw just below the top", 1, {191}, kOk, 189},
      {"draw above the top folds to lower, then lower + 1", 1, {188}, kOk, 357},
      {"all ones folds onto the top", 5, {1}, kOk, 189},
      {"a draw below lower is discarded", 1, {377, 189}, kOk, 189},
      {"no acceptable prime", 3, {300}, kValueNotAcceptable, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes;
    for (uint32_t d : c.draws) {
      const TBigReg<K> v = BelowTop(d);
      bytes.insert(bytes.end(), reinterpret_cast<const uint8_t*>(v.words),
                   reinterpret_cast<const uint8_t*>(v.words) + 32);
    }
    const std::vector<uint8_t> bases = RandomBytes(32 * 400, 5);
    bytes.insert(bytes.end(), bases.begin(), bases.end());
    RngPtr rng = Replay(bytes);
    TBigReg<K> e, out;
    e[0] = c.e;
    out[0] = 0xABCD;
    EXPECT_EQ(Gen<K>(rng.get()).GeneratePrime(lower, upper, e, out, 20), c.status);
    if (c.status == kOk) {
      EXPECT_EQ(WordsHex(out.Single()), WordsHex(BelowTop(c.result).Single()));
    } else {
      EXPECT_EQ(out[0], 0xABCDu) << "out is written only with a prime";
    }
  }
}

TEST(PrimeSearchTest, ArgumentsOutsideTheContractAreRefused) {
  constexpr unsigned K = 256;
  RngPtr rng = Replay(RandomBytes(32 * 100, 9));
  Bounds<K> good(3);
  TBigReg<K> out;
  struct Case {
    const char* what;
    TBigReg<K> lower, upper, e;
    Status status;
  };
  std::vector<Case> cases;
  cases.push_back({"lower below 2^(K-1)", good.lower, good.upper, good.e, kOutOfRange});
  cases.back().lower[K / 32 - 1] = 0x40000000u;
  cases.push_back({"upper of K + 1 bits", good.lower, good.upper, good.e, kOutOfRange});
  cases.back().upper[K / 32] = 1;
  cases.push_back({"lower above upper", good.upper, good.lower, good.e, kValueNotAcceptable});
  cases.push_back({"even exponent", good.lower, good.upper, good.e, kValueNotAcceptable});
  cases.back().e[0] = 4;
  cases.push_back({"no single fold reaches the interval", good.lower, good.upper, good.e, kValueNotAcceptable});
  cases.back().upper = good.lower;
  cases.back().upper[0] = 0xFF;
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t before = Remaining(rng);
    EXPECT_EQ(Gen<K>(rng.get()).GeneratePrime(c.lower, c.upper, c.e, out, 50), c.status);
    EXPECT_EQ(Remaining(rng), before) << "refused before any draw";
  }
  EXPECT_EQ(Gen<K>(nullptr).GeneratePrime(good.lower, good.upper, good.e, out, 50), kNotInitialised);
}

// A generator that fails (not ready, dry) ends the search with its status,
// at the first draw, between candidate draws or inside a test's rounds, and
// out is never written.
TEST(PrimeSearchTest, FailedDrawEndsTheSearchWithItsStatus) {
  constexpr unsigned K = 512;
  Bounds<K> b(3);
  for (uint64_t failAt : {1u, 2u, 5u, 40u}) {
    FaultingRng rng(11, failAt, kEntropyFailed);
    TBigReg<K> out;
    out[3] = 0x1234;
    EXPECT_EQ(Gen<K>(&rng).GeneratePrime(b.lower, b.upper, b.e, out, 50), kEntropyFailed) << failAt;
    EXPECT_EQ(rng.Draws(), failAt) << "no draw after the failure";
    EXPECT_EQ(out[3], 0x1234u);
  }
  // A replay that runs dry part-way.
  RngPtr rng = Replay(RandomBytes(64 * 20, 12));
  TBigReg<K> out;
  EXPECT_EQ(Gen<K>(rng.get()).GeneratePrime(b.lower, b.upper, b.e, out, 50), kOutOfRange);
}

// Every pairing of number type and reducer finds the same prime from the
// same bytes, drawing the same bytes.
TEST(PrimeSearchTest, EveryNumberTypeAndReducerFindTheSamePrime) {
  constexpr unsigned K = 512;
  const std::vector<uint8_t> bytes = RandomBytes(64 * 400, 21);
  Bounds<K> b(65537);
  std::vector<std::string> found;
  std::vector<uint32_t> left;
  auto run = [&]<class Num, class Red>() {
    RngPtr rng = Replay(bytes);
    TBigReg<K> p;
    ASSERT_EQ((Gen<K, Num, Red>(rng.get()).GeneratePrime(b.lower, b.upper, b.e, p, 50)), kOk);
    found.push_back(WordsHex(p.Single()));
    left.push_back(Remaining(rng));
  };
  using N1 = TLargeNum<K>;
  using N2 = TLargeNum2x<K>;
  using NM = TLargeNumMx<K>;
  run.operator()<N1, TBarrettReducer<K, N1>>();
  run.operator()<N1, TBarrettReducer2x<K, N1>>();
  run.operator()<N1, TBarrettReducerMx<K, N1>>();
  run.operator()<N2, TBarrettReducer<K, N2>>();
  run.operator()<N2, TBarrettReducer2x<K, N2>>();
  run.operator()<N2, TBarrettReducerMx<K, N2>>();
  run.operator()<NM, TBarrettReducer<K, NM>>();
  run.operator()<NM, TBarrettReducer2x<K, NM>>();
  run.operator()<NM, TBarrettReducerMx<K, NM>>();
  ASSERT_EQ(found.size(), 9u);
  for (size_t i = 1; i < found.size(); ++i) {
    EXPECT_EQ(found[i], found[0]) << "pairing " << i;
    EXPECT_EQ(left[i], left[0]) << "pairing " << i;
  }
}

// --- Stuck generators

// f.operator()<Num, Red>(mode) with the number type and reducer of the
// prime search of every thread mode's key generation.
template <unsigned K, class F>
void ForEveryThreadMode(F&& f) {
  using N1 = TLargeNum<K>;
  using N2 = TLargeNum2x<K>;
  using NM = TLargeNumMx<K>;
  f.template operator()<N1, TBarrettReducer<K, N1>>(0);
  f.template operator()<N1, TBarrettReducer<K, N1>>(1);
  f.template operator()<N2, TBarrettReducer2x<K, N2>>(2);
  f.template operator()<NM, TBarrettReducerMx<K, NM>>(3);
  f.template operator()<NM, TBarrettReducerMx<K, NM>>(4);
}

// A generator stuck in a pattern ends the search (with key generation's
// interval) and the test of a known prime with kEntropyFailed, soon, in
// every mode's arithmetic; the search leaves out alone and the test gives
// no verdict.
TEST(StuckGeneratorTest, SearchAndTestGiveUp) {
  constexpr unsigned K = 512;
  BnPtr known = NewBn();
  ASSERT_EQ(BN_generate_prime_ex(known.get(), K, 0, nullptr, nullptr, nullptr), 1);
  const TBigReg<K> prime = RegOf<K>(known.get());
  const Bounds<K> b(3);
  for (const StuckCase& c : StuckCases()) {
    ForEveryThreadMode<K>([&]<class Num, class Red>(int mode) {
      SCOPED_TRACE(testing::Message() << c.what << ", mode " << mode);
      {
        StuckRng rng(c);
        TBigReg<K> out;
        out[3] = 0x1234;
        Status st = kOk;
        const auto took = TimedWithWatchdog(std::string("search, ") + c.what, [&] {
          st = Gen<K, Num, Red>(&rng).GeneratePrime(b.lower, b.upper, b.e, out, kKeyGenerationRounds);
        });
        EXPECT_EQ(st, kEntropyFailed);
        EXPECT_LT(took, kStuckGeneratorLimit);
        EXPECT_EQ(out[3], 0x1234u) << "out is written only with a prime";
      }
      {
        StuckRng rng(c);
        Status st = kOk;
        bool verdict = true;
        const auto took = TimedWithWatchdog(std::string("test, ") + c.what, [&] {
          st = Gen<K, Num, Red>(&rng).IsProbablePrime(prime, kKeyGenerationRounds, verdict);
        });
        EXPECT_EQ(st, kEntropyFailed);
        EXPECT_LT(took, kStuckGeneratorLimit);
        EXPECT_FALSE(verdict);
      }
    });
  }
}

}  // namespace
}  // namespace lumvarin::test
