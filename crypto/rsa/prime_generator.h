// Random primes for RSA keys: the prime search and the probable-prime test.
//
// TPrimeGenerator<K, Reg, Num, Reducer> finds primes of K bits (half an RSA
// modulus) in a closed interval: it draws a random start, walks upward over
// the odd numbers (wrapping from the top of the interval to its bottom) and
// returns the first one p with gcd(p - 1, e) = 1 that passes the
// probable-prime test. The test rejects even numbers and multiples of the
// first 256 primes, then runs Miller-Rabin rounds (HAC 4.24) with bases drawn
// from the same generator, in a Montgomery ring on the candidate built with
// Num's product kernels and the reducer Reducer (serial, two threads or
// parallel loops; every pairing gives the same answers).
//
// Random bytes: each candidate draw and each base takes K/8 bytes, the first
// byte drawn being the least significant. Every draw's status is checked: a
// generator that fails, is not ready or has run dry ends the search and the
// test with its status, and nothing is built from bytes that were not drawn.
// A generator that answers but is stuck (the same bytes for ever, zeros
// after a good start) ends them too, with kEntropyFailed: every loop that
// waits for the generator to deliver something usable has a bound that a
// working generator reaches with a probability below 2^-64 (the bounds
// below say why).
//
// Nothing here allocates or takes a lock; two generator objects may run at
// once on one IRNG when that IRNG serialises its own draws. The working
// values (candidates, the ring on them, the bases) are wiped on return.
#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "crypto/core/bits.h"
#include "crypto/core/status.h"
#include "crypto/core/wipe.h"
#include "crypto/mp/gcd.h"
#include "crypto/mp/large_num.h"
#include "crypto/mp/number.h"
#include "crypto/mp/shift.h"
#include "crypto/mp/word_kernels.h"
#include "crypto/ring/barrett_reducer.h"
#include "crypto/ring/int_mont_ring.h"
#include "crypto/rng/irng.h"
#include "crypto/rsa/small_primes.h"

namespace lumvarin {

// Prime sizes: half of every RSA modulus size.
inline constexpr auto kRsaPrimeSizes = kModulusHalfSizes;

// The Miller-Rabin rounds key generation asks for.
inline constexpr uint32_t kKeyGenerationRounds = 50;

namespace prime_detail {

// Candidate draws in a row that may all fall below the lower bound: this
// many times 2^z, where a draw is kept with probability a >= 2^-(z+1) (z =
// B - bitlength(2^B - lower), B the bit length of upper). A working
// generator discards n such draws with probability (1 - a)^n <= e^-64; for
// key generation's interval a = 1/2, 128 draws, probability 2^-128. An
// interval with z above 56 (kept less than once in 2^57 draws) has no
// usable bound and gets none.
inline constexpr uint64_t kDiscardedDrawsPerHalving = 128;

// Candidates a walk may visit, per bit of K, before it gives up on an
// interval too wide to walk through whole. Acceptable primes (p - 1 prime
// to a 32-bit e) make at least 0.21 of all primes (e = 3 5 7 ... 29 is the
// worst: the product of (q - 2) / (q - 1)), so near 2^K about
// 2 0.21 / (K ln 2) of the odd numbers; a working generator's random start
// is followed by 256 K odd numbers without one with probability about
// e^-155 < 2^-220.
inline constexpr uint64_t kWalkCandidatesPerBit = 256;

// Draws of one Miller-Rabin round: a base that cannot be a witness is drawn
// again, at most this many times in all. A draw lies below 2r, so the
// useless ones are 0, 1, r - 1, r and r + 1 (residues 0, 1 and -1), and a
// repeat of one of the two bases before it (a stuck generator's bytes); a
// working generator draws one with probability below 2^-250, eight in a row
// never.
inline constexpr uint32_t kDrawsPerBase = 8;

// (hi 2^32 + lo) mod d for hi < d: one 64-by-32-bit division.
inline uint32_t ModStep(uint32_t hi, uint32_t lo, uint32_t d) noexcept {
  uint32_t q, r;
  asm("divl %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "rm"(d) : "cc");
  static_cast<void>(q);
  return r;
}

// True when one of the table primes divides the value of words [0, top].
inline bool HasSmallFactor(const uint32_t* w, size_t top) noexcept {
  constexpr size_t kLanes = 4;  // independent remainder chains run side by side
  size_t g = 0;
  for (; g < kSmallPrimeGroupCount; g += kLanes) {
    uint32_t d[kLanes], c[kLanes];
    const size_t lanes = kSmallPrimeGroupCount - g < kLanes ? kSmallPrimeGroupCount - g : kLanes;
    for (size_t l = 0; l < kLanes; ++l) {
      d[l] = l < lanes ? kSmallPrimeGroups[g + l].product : 1;
      c[l] = w[top] % d[l];
    }
    for (size_t i = top; i-- > 0;) {
      for (size_t l = 0; l < kLanes; ++l) c[l] = ModStep(c[l], w[i], d[l]);
    }
    for (size_t l = 0; l < lanes; ++l) {
      const SmallPrimeGroup& group = kSmallPrimeGroups[g + l];
      for (size_t j = group.first; j < size_t{group.first} + group.count; ++j) {
        if (c[l] % SmallPrimeTable[j] == 0) return true;
      }
    }
  }
  return false;
}

// x mod d over W words.
template <size_t W>
inline uint32_t ModWord(const uint32_t* x, uint32_t d) noexcept {
  uint32_t c = 0;
  for (size_t i = W; i-- > 0;) c = ModStep(c, x[i], d);
  return c;
}

[[nodiscard]] constexpr uint32_t WordGcd(uint32_t a, uint32_t b) noexcept {
  while (b != 0) {
    const uint32_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// A local object that is destroyed and then wiped, for values that hold a
// secret prime (rings on a candidate).
template <class T>
class WipedLocal {
 public:
  template <class... Args>
  explicit WipedLocal(const Args&... args) noexcept {
    object_ = ::new (static_cast<void*>(storage_)) T(args...);
  }
  ~WipedLocal() {
    object_->~T();
    Wipe(storage_, sizeof storage_);
  }
  WipedLocal(const WipedLocal&) = delete;
  WipedLocal& operator=(const WipedLocal&) = delete;
  T& operator*() noexcept { return *object_; }
  T* operator->() noexcept { return object_; }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
  T* object_;
};

}  // namespace prime_detail

template <unsigned K, class Reg, class Num, class Reducer>
  requires(IsListed(kRsaPrimeSizes, K) && std::same_as<Reg, TBigReg<K>> && Num::kBits == K &&
           std::derived_from<Reducer, TBarrettReducer<K, Num>>)
class TPrimeGenerator {
 public:
  using Value = Reg;
  static constexpr size_t W = Reg::kSingleWords;  // K/32 + 1 words, the top one a guard word
  static constexpr uint32_t kDrawBytes = K / 8;
  using Ring = TIntMontRing<K, Reg, Num, Reducer>;

  // The generator is borrowed: never released, never changed.
  explicit TPrimeGenerator(IRNG* rng) noexcept : rng_(rng) {}

  [[nodiscard]] IRNG* Generator() const noexcept { return rng_; }

  // out = a prime p in [lower, upper] with gcd(p - 1, e) = 1 that passed
  // `rounds` Miller-Rabin rounds; out is written only on success (all W
  // words). Needs 2^(K-1) <= lower <= upper < 2^K (else kOutOfRange), e odd
  // and 2^K <= 2 upper - lower + 2, so that one fold brings every draw into
  // the interval (else kValueNotAcceptable). A missing generator gives
  // kNotInitialised, a failed draw the generator's status. An interval
  // narrow enough to walk through whole (below 2^64 numbers, and at most
  // 256 K odd ones) that holds no acceptable prime gives kValueNotAcceptable
  // once every odd number in it has been tried. A stuck generator gives
  // kEntropyFailed: too many draws in a row below lower, a walk of 256 K
  // candidates without a prime, or a test that gives up on its bases.
  [[nodiscard]] Status GeneratePrime(const Reg& lower, const Reg& upper, const Reg& e, Reg& out,
                                     uint32_t rounds) const noexcept {
    Walk walk;
    bool stopped = false;  // no stop flag: stays false
    Status status = StartWalk(lower, upper, e, walk, nullptr, stopped);
    while (status == kOk) {
      status = NextCandidate(walk, nullptr, stopped);
      if (status != kOk) break;
      Prover prover(*this, walk.Candidate());
      bool composite = false;
      for (uint32_t round = 0; round < rounds && !composite && status == kOk; ++round) {
        status = prover.Round(composite);
      }
      if (status == kOk && !composite) {
        std::memcpy(out.words, walk.Candidate().words, 4 * W);
        return kOk;
      }
    }
    return status;
  }

  // The search in steps, for searches that share the rounds of their tests
  // out between threads: a Walk is the search's position between candidates
  // (what GeneratePrime keeps in its loop), a Prover the Miller-Rabin
  // rounds of one candidate. GeneratePrime is StartWalk, then NextCandidate
  // and `rounds` rounds of a Prover on it until one passes them all; the
  // same calls in that order draw the same bytes and find the same prime.
  class Walk {
   public:
    Walk() noexcept = default;
    ~Walk() {
      WipeObject(r_);
      WipeObject(t_);
      WipeObject(g_);
    }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;
    // The candidate NextCandidate stopped at.
    [[nodiscard]] const Reg& Candidate() const noexcept { return r_; }

   private:
    friend class TPrimeGenerator;
    Reg r_, t_, g_;
    const Reg* lower_ = nullptr;
    const Reg* upper_ = nullptr;
    const Reg* e_ = nullptr;
    bool wordExponent_ = false;
    bool onCandidate_ = false;  // r_ was handed out: move on before the next test
    uint64_t budget_ = 0;       // candidates of a narrow interval, 0 for a wide one
    uint64_t visited_ = 0;
  };

  // A new walk from a random start in [lower, upper] (the bounds and e must
  // outlive the walk): the argument checks and draws of GeneratePrime's
  // start, with its statuses. With a stop flag that reads true before the
  // first draw: kOk, stopped set and nothing drawn.
  [[nodiscard]] Status StartWalk(const Reg& lower, const Reg& upper, const Reg& e, Walk& walk,
                                 const std::atomic<bool>* stop, bool& stopped) const noexcept {
    stopped = false;
    if (rng_ == nullptr) return kNotInitialised;
    if (lower[W - 1] != 0 || upper[W - 1] != 0) return kOutOfRange;
    if (TopBitIndex(lower.Single()) != static_cast<int>(K - 1)) return kOutOfRange;
    if (CompareWords(lower.Single(), upper.Single()) > 0) return kValueNotAcceptable;
    if ((e[0] & 1) == 0) return kValueNotAcceptable;
    {
      // 2 upper - lower + 2 >= 2^K; upper < 2^K, so the sum fits the guard word.
      Reg span;
      AddWords<W>(span.Single(), upper.Single(), upper.Single());
      SubWordsInPlace<W>(span.Single(), lower.Single());
      AddOneWordInPlace<W>(span.Single(), 2);
      if (span[W - 1] == 0) return kValueNotAcceptable;
    }
    // Candidates the walk can visit before it has seen every odd number of a
    // narrow interval; 0 for an interval too wide to count.
    walk.budget_ = 0;
    {
      Reg width;
      SubWords<W>(width.Single(), upper.Single(), lower.Single());
      if (TopBitIndex(std::as_const(width).Single()) < 63) {
        walk.budget_ = ((static_cast<uint64_t>(width[1]) << 32 | width[0]) >> 1) + 2;
      }
    }
    walk.lower_ = &lower;
    walk.upper_ = &upper;
    walk.e_ = &e;
    walk.wordExponent_ = IsZero(ConstWordSpan<W - 1>(e.words + 1, W - 1));
    walk.onCandidate_ = false;
    walk.visited_ = 0;
    const uint32_t topBit = static_cast<uint32_t>(TopBitIndex(upper.Single()));
    const uint64_t drawLimit = DiscardedDrawLimit(lower, topBit);
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
      stopped = true;
      return kOk;
    }
    // Draw until the masked value is not below lower.
    Reg& r = walk.r_;
    for (uint64_t discarded = 0;; ++discarded) {
      if (discarded == drawLimit) return kEntropyFailed;
      const Status status = Draw(r);
      if (status != kOk) return status;
      TruncateAboveBit<K, W>(r.Single(), topBit);
      if (CompareWords(std::as_const(r).Single(), lower.Single()) >= 0) break;
    }
    FoldAbove(r, lower, upper);
    MakeOdd(r, lower, upper);
    return kOk;
  }

  // Moves the walk (past the candidate it last stopped at) to the next
  // candidate worth Miller-Rabin rounds: odd, gcd(r - 1, e) = 1 and no
  // table prime as a factor. Draws nothing. kOk on it, the statuses of the
  // walk's ends as GeneratePrime gives them, or, with a stop flag that reads
  // true before a candidate, kOk with stopped set.
  [[nodiscard]] Status NextCandidate(Walk& walk, const std::atomic<bool>* stop, bool& stopped) const noexcept {
    stopped = false;
    constexpr uint64_t kWalkLimit = prime_detail::kWalkCandidatesPerBit * K;
    Reg& r = walk.r_;
    for (;;) {
      if (walk.onCandidate_) {
        walk.onCandidate_ = false;
        ++walk.visited_;
        AddOneWordInPlace<W>(r.Single(), 2);
        FoldAbove(r, *walk.lower_, *walk.upper_);
        MakeOdd(r, *walk.lower_, *walk.upper_);
      }
      if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
        stopped = true;
        return kOk;
      }
      if (walk.budget_ != 0 && walk.visited_ >= walk.budget_) return kValueNotAcceptable;
      if (walk.visited_ >= kWalkLimit) return kEntropyFailed;
      walk.onCandidate_ = true;
      if (!CoprimeToExponent(r, *walk.e_, walk.wordExponent_, walk.t_, walk.g_)) continue;
      const int top = TopBitIndex(std::as_const(r).Single());
      if (!prime_detail::HasSmallFactor(r.words, static_cast<size_t>(top) / 32)) return kOk;
    }
  }

  // The Miller-Rabin rounds (HAC 4.24) of one odd candidate of K bits
  // without a table prime as a factor, each with a base of K/8 fresh bytes
  // cut to the candidate's bit length; several provers may run rounds of
  // one candidate at once. A base that cannot be a witness (0, 1 or -1
  // modulo the candidate, or a repeat of one of this prover's two bases
  // before it) is drawn again, so a prime never fails a round for a useless
  // base; after kDrawsPerBase useless draws in one round the round gives up
  // with kEntropyFailed.
  class Prover {
   public:
    Prover(const TPrimeGenerator& gen, const Reg& candidate) noexcept
        : gen_(gen), top_(static_cast<uint32_t>(TopBitIndex(candidate.Single()))) {
      std::memcpy(r_.words, candidate.words, 4 * W);
      std::memcpy(m_.words, candidate.words, 4 * W);
      SubOneWordInPlace<W>(m_.Single(), 1);
      s_ = mp_detail::TrailingZeros<W>(m_.words);
      ShiftRightBits<W>(t_.Single(), s_, std::as_const(m_).Single());
      ::new (static_cast<void*>(ringStorage_)) Ring(r_, t_);
    }
    ~Prover() {
      ring().~Ring();
      Wipe(ringStorage_, sizeof ringStorage_);
      WipeObject(r_);
      WipeObject(m_);
      WipeObject(t_);
      WipeObject(base_);
      WipeObject(x_);
      WipeObject(earlier_);
    }
    Prover(const Prover&) = delete;
    Prover& operator=(const Prover&) = delete;

    // One round: composite set when its base shows the candidate composite
    // (left as it was otherwise). kOk, a failed draw's status, or
    // kEntropyFailed for a generator that gives only useless bases.
    [[nodiscard]] Status Round(bool& composite) noexcept {
      const Status status = gen_.DrawBase(base_, top_, r_, m_, earlier_, rounds_, x_);
      if (status != kOk) return status;
      ++rounds_;
      std::memcpy(earlier_[1].words, earlier_[0].words, 4 * W);
      std::memcpy(earlier_[0].words, base_.words, 4 * W);
      ring().PowStored(base_, x_);
      if (IsOne(x_) || EqualWords(x_, m_)) return kOk;
      for (uint32_t j = 1; j < s_; ++j) {
        ring().Sqr(x_, x_);
        if (EqualWords(x_, m_)) return kOk;
        if (IsOne(x_)) break;
      }
      composite = true;
      return kOk;
    }

   private:
    Ring& ring() noexcept { return *std::launder(reinterpret_cast<Ring*>(ringStorage_)); }

    const TPrimeGenerator& gen_;
    const uint32_t top_;
    uint32_t s_ = 0;
    uint32_t rounds_ = 0;                // rounds run, for the repeat check
    Reg r_, m_, t_, base_, x_, earlier_[2];  // m = r - 1 = 2^s t; earlier: the two bases before
    alignas(Ring) unsigned char ringStorage_[sizeof(Ring)];
  };

  // probablePrime = whether the candidate passes the parity test, trial
  // division by the first 256 primes and `rounds` Miller-Rabin rounds of a
  // Prover. A candidate that fails the parity test or trial division (a
  // table prime itself included) is answered without a draw, as is every
  // candidate when rounds is 0. Candidates below 3 or of K + 1 bits and
  // more (a non-zero guard word) are not prime here. kOk with the answer,
  // or the status of a failed draw (or kNotInitialised without a
  // generator) with probablePrime false.
  [[nodiscard]] Status IsProbablePrime(const Reg& candidate, uint32_t rounds, bool& probablePrime) const noexcept {
    probablePrime = false;
    if (candidate[W - 1] != 0 || (candidate[0] & 1) == 0) return kOk;
    const int top = TopBitIndex(candidate.Single());
    if (top < 1) return kOk;  // 1 has no decomposition r - 1 = 2^s t
    if (prime_detail::HasSmallFactor(candidate.words, static_cast<size_t>(top) / 32)) return kOk;
    if (rounds != 0 && rng_ == nullptr) return kNotInitialised;
    Prover prover(*this, candidate);
    bool composite = false;
    for (uint32_t round = 0; round < rounds && !composite; ++round) {
      const Status status = prover.Round(composite);
      if (status != kOk) return status;
    }
    probablePrime = !composite;
    return kOk;
  }

 private:
  // K/8 fresh bytes into the low bytes of x, zero above; on failure x is
  // cleared and the generator's status returned.
  [[nodiscard]] Status Draw(Reg& x) const noexcept {
    std::memset(x.words, 0, 4 * W);
    const Status status = rng_->Generate(reinterpret_cast<uint8_t*>(x.words), kDrawBytes);
    if (status != kOk) std::memset(x.words, 0, 4 * W);
    return status;
  }

  // The base of round `round` of the test of r (m = r - 1): K/8 drawn bytes
  // cut to bit `top`, drawn again while it cannot be a witness: residue 0,
  // 1 or -1 (the draw is below 2r, so one subtraction reduces it), or equal
  // to one of the `earlier` bases of the rounds before. scratch is
  // overwritten.
  [[nodiscard]] Status DrawBase(Reg& base, uint32_t top, const Reg& r, const Reg& m, const Reg (&earlier)[2],
                                uint32_t round, Reg& scratch) const noexcept {
    for (uint32_t draw = 0; draw < prime_detail::kDrawsPerBase; ++draw) {
      const Status status = Draw(base);
      if (status != kOk) return status;
      TruncateAboveBit<K, W>(base.Single(), top);
      std::memcpy(scratch.words, base.words, 4 * W);
      if (CompareWords(std::as_const(scratch).Single(), r.Single()) >= 0) {
        SubWordsInPlace<W>(scratch.Single(), r.Single());
      }
      const bool useless = IsZero(std::as_const(scratch).Single()) || IsOne(scratch) || EqualWords(scratch, m) ||
                           (round >= 1 && EqualWords(base, earlier[0])) ||
                           (round >= 2 && EqualWords(base, earlier[1]));
      if (!useless) return kOk;
    }
    return kEntropyFailed;
  }

  // The bound of the search's draws below lower (kDiscardedDrawsPerHalving),
  // for upper of bit length topBit + 1; no bound (all ones) when the
  // interval is too narrow for one.
  static uint64_t DiscardedDrawLimit(const Reg& lower, uint32_t topBit) noexcept {
    Reg kept;  // 2^(topBit + 1) - lower: the masked draws that are kept
    kept[(topBit + 1) / 32] = 1u << ((topBit + 1) % 32);
    SubWordsInPlace<W>(kept.Single(), lower.Single());
    const int z = static_cast<int>(topBit) - TopBitIndex(std::as_const(kept).Single());
    return z <= 56 ? prime_detail::kDiscardedDrawsPerHalving << z : ~uint64_t{0};
  }

  static bool IsOne(const Reg& x) noexcept {
    if (x[0] != 1) return false;
    return IsZero(ConstWordSpan<W - 1>(x.words + 1, W - 1));
  }
  static bool EqualWords(const Reg& a, const Reg& b) noexcept {
    return CompareWords(a.Single(), b.Single()) == 0;
  }

  // r > upper: r - upper + lower - 1 (subtract, add, subtract, in that order).
  static void FoldAbove(Reg& r, const Reg& lower, const Reg& upper) noexcept {
    if (CompareWords(std::as_const(r).Single(), upper.Single()) <= 0) return;
    SubWordsInPlace<W>(r.Single(), upper.Single());
    AddWordsInPlace<W>(r.Single(), lower.Single());
    SubOneWordInPlace<W>(r.Single(), 1);
  }
  static void MakeOdd(Reg& r, const Reg& lower, const Reg& upper) noexcept {
    while ((r[0] & 1) == 0) {
      AddOneWordInPlace<W>(r.Single(), 1);
      FoldAbove(r, lower, upper);
    }
  }

  // gcd(r - 1, e) = 1. A one-word e takes gcd((r - 1) mod e, e), which is
  // the same number.
  static bool CoprimeToExponent(const Reg& r, const Reg& e, bool wordExponent, Reg& t, Reg& g) noexcept {
    std::memcpy(t.words, r.words, 4 * W);
    SubOneWordInPlace<W>(t.Single(), 1);
    if (wordExponent) {
      if (e[0] == 1) return true;
      return prime_detail::WordGcd(e[0], prime_detail::ModWord<W>(t.words, e[0])) == 1;
    }
    Gcd<W>(g.Single(), std::as_const(t).Single(), e.Single());
    return IsOne(g);
  }


  IRNG* rng_;
};

}  // namespace lumvarin
