// RSA key-pair generation for the private-key objects (TRSASigner).
//
// From the key's public exponent e (a random odd 32-bit value above 1 when
// the key's setting is 0) two primes p != q of N/2 bits with gcd(p - 1, e) =
// gcd(q - 1, e) = 1 are searched, then n = p q, lambda = lcm(p - 1, q - 1),
// d = e^-1 mod lambda (checked: e d = 1 mod lambda, else new primes), the CRT
// values dP, dQ, qInv and the signing ring on (n, d). The primes lie in
// [2^(k-1), 2^k - 1], so n has N - 1 bits in about 39% of keys; such keys are
// kept. Every prime passes 50 Miller-Rabin rounds.
//
// The key's thread mode chooses the strategy: 0 serial; 1, 2 and 3/4 find
// the primes by the pair search (prime_pair_search.h) on the calling thread
// and a helper thread (the claim rule of crypto/core/helper_thread.h: a
// helper slow to claim its half, or held up by another process before it
// does, leaves the caller to do it all alone), with the primality test's
// reductions serial, on two threads or as parallel loops; the rest runs on
// the caller. Both threads share every candidate's rounds, so neither waits
// while the other confirms a prime. From the same generator output drawn
// in the same order (as on the caller alone), every strategy gives the
// same key.
//
// Everything is computed in locals; the key object changes only at the end,
// all at once (InstallKey): a failing generator (its status is returned), a
// stuck one (kEntropyFailed: the prime search gives up, or q keeps equal to
// p), a failed allocation of the ring (kNoMemory) or an unknown thread mode
// (kNotServed) leaves the object exactly as it was. The working values that
// reveal the factors (p - 1, q - 1, lambda, the rings on lambda and on p)
// are wiped before they go out of scope.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "crypto/core/status.h"
#include "crypto/core/wipe.h"
#include "crypto/mp/division.h"
#include "crypto/mp/gcd.h"
#include "crypto/mp/large_num.h"
#include "crypto/mp/number.h"
#include "crypto/mp/word_kernels.h"
#include "crypto/ring/barrett_reducer.h"
#include "crypto/ring/int_ring.h"
#include "crypto/rng/irng.h"
#include "crypto/rsa/prime_generator.h"
#include "crypto/rsa/prime_pair_search.h"
#include "crypto/rsa/rsa_keys.h"
#include "crypto/rsa/rsa_rings.h"

namespace lumvarin {
namespace keygen_detail {

// Searches of q that may find p again before the generator is taken for
// stuck. Two searches of a working generator end on the same prime with
// probability at most (the longest stretch of odd numbers that leads to one
// prime) / 2^(k-2), far below 2^-200 for the smallest primes (256 bits).
inline constexpr uint32_t kEqualPrimeSearches = 3;

// Attempts at a key. An attempt fails only when e has no inverse modulo
// lambda, which the prime search rules out (gcd(p - 1, e) = gcd(q - 1, e) =
// 1 makes e prime to lambda), so a second attempt is already a safeguard;
// the bound keeps the safeguard from turning into a loop.
inline constexpr uint32_t kKeyAttempts = 4;

// The arithmetic variant of half the width (the primes') for a key variant.
template <class Num>
struct HalfWidth;
template <unsigned N>
struct HalfWidth<TLargeNum<N>> {
  using Type = TLargeNum<N / 2>;
};
template <unsigned N>
struct HalfWidth<TLargeNum2x<N>> {
  using Type = TLargeNum2x<N / 2>;
};
template <unsigned N>
struct HalfWidth<TLargeNumMx<N>> {
  using Type = TLargeNumMx<N / 2>;
};

// Draws of a public exponent: a drawn 1 (four zero bytes) would make d = 1,
// every signature its own message, so it is drawn again. A working
// generator draws it with probability 2^-31, four times in a row never.
inline constexpr uint32_t kExponentDraws = 4;

// The public exponent of this generation: the key's setting, or 4 drawn
// bytes (little-endian) with the low bit set when the setting is 0, drawn
// again while they give 1; kEntropyFailed when they keep giving it.
[[nodiscard]] inline Status SettleExponent(IRNG* rng, uint32_t setting, uint32_t& e) noexcept {
  if (setting != 0) {
    e = setting;
    return kOk;
  }
  for (uint32_t draw = 0; draw < kExponentDraws; ++draw) {
    uint8_t bytes[4] = {};
    const Status status = rng->Generate(bytes, 4);
    if (status != kOk) return status;
    e = (static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24) |
        1u;
    Wipe(bytes, sizeof bytes);
    if (e != 1) return kOk;
  }
  return kEntropyFailed;
}

// One key generation of size N with key variant Num: the values in a local
// key, the working values beside them.
template <unsigned N, class Num>
class TKeyPairBuilder {
 public:
  static constexpr unsigned K = N / 2;
  using Reg = TBigReg<N>;
  using PrimeReg = TBigReg<K>;
  using PrimeNum = typename HalfWidth<Num>::Type;
  using Reducer = typename RsaReducerOf<Num>::Type;
  using Ring = TIntRing<N, Reg, Num, Reducer>;
  using RingPtr = RingOwner<N, Num>;
  static constexpr size_t W = Reg::kSingleWords;
  static constexpr size_t WK = PrimeReg::kSingleWords;

  explicit TKeyPairBuilder(uint32_t e) noexcept : e_(e) {
    lower_[K / 32 - 1] = 0x80000000u;
    for (size_t i = 0; i < K / 32; ++i) upper_[i] = 0xFFFFFFFFu;
    eArg_[0] = e;
  }
  ~TKeyPairBuilder() {
    WipeObject(pMinus1_);
    WipeObject(qMinus1_);
    WipeObject(lambda_);
    WipeObject(p_);
    WipeObject(q_);
  }
  TKeyPairBuilder(const TKeyPairBuilder&) = delete;
  TKeyPairBuilder& operator=(const TKeyPairBuilder&) = delete;

  // The search of one prime; bounds and e are only read, so two searches
  // may run at once on distinct outputs and generators.
  template <class Gen>
  [[nodiscard]] Status Search(const Gen& gen, PrimeReg& out) const noexcept {
    return gen.GeneratePrime(lower_, upper_, eArg_, out, kKeyGenerationRounds);
  }
  // p and q from the pair search on two threads (the caller's and a
  // helper's), which shares the candidates' rounds out between them; on
  // the caller alone, from the same draws as the serial strategy.
  template <class Gen>
  [[nodiscard]] Status SearchPair(const Gen& gen0, const Gen& gen1) noexcept {
    TPrimePairSearch<Gen> search(gen0, gen1, lower_, upper_, eArg_, kKeyGenerationRounds, kEqualPrimeSearches);
    return search.Run(p_, q_);
  }
  PrimeReg& P() noexcept { return p_; }
  PrimeReg& Q() noexcept { return q_; }
  [[nodiscard]] bool PrimesEqual() const noexcept {
    return CompareWords(p_.Single(), q_.Single()) == 0;
  }
  // q searched again while it equals p; kEntropyFailed after
  // kEqualPrimeSearches searches that all found p.
  template <class Gen>
  [[nodiscard]] Status SearchQApartFromP(const Gen& gen) noexcept {
    for (uint32_t again = 0; PrimesEqual(); ++again) {
      if (again == kEqualPrimeSearches) return kEntropyFailed;
      const Status status = Search(gen, q_);
      if (status != kOk) return status;
    }
    return kOk;
  }

  // n, lambda and d from p and q; false when e has no inverse modulo lambda
  // or the check e d = 1 mod lambda fails (the caller then draws new primes).
  [[nodiscard]] bool DeriveExponent() noexcept {
    Reg p, q;
    std::memcpy(p.words, p_.words, 4 * WK);
    std::memcpy(q.words, q_.words, 4 * WK);
    std::memcpy(key_.p.words, p.words, 4 * W);
    std::memcpy(key_.q.words, q.words, 4 * W);
    pMinus1_ = p;
    qMinus1_ = q;
    SubOneWordInPlace<W>(pMinus1_.Single(), 1);
    SubOneWordInPlace<W>(qMinus1_.Single(), 1);
    Num::Mul(key_.n, p, q);
    Lcm(lambda_, pMinus1_, qMinus1_);
    WipeObject(p);
    WipeObject(q);
    prime_detail::WipedLocal<Ring> ring(lambda_);
    Reg eReg, check;
    eReg[0] = e_;
    std::memset(key_.d.words, 0, sizeof key_.d.words);
    if (!ring->Inverse(eReg, key_.d)) return false;
    ring->MulWord(key_.d, e_, check);
    bool one = check[0] == 1;
    for (size_t i = 1; i < W; ++i) one = one && check[i] == 0;
    WipeObject(check);
    return one;
  }

  // dP = d mod (p - 1), dQ = d mod (q - 1); d read as a double-width value
  // with zero words above its single width.
  void ComputeDp() noexcept { ExponentRemainder(pMinus1_, key_.dP); }
  void ComputeDq() noexcept { ExponentRemainder(qMinus1_, key_.dQ); }
  // qInv = q^-1 mod p (q != p, both prime: it exists).
  void ComputeQInv() noexcept {
    prime_detail::WipedLocal<Ring> ring(key_.p);
    Reg inverse;
    if (ring->Inverse(key_.q, inverse)) std::memcpy(key_.qInv.words, inverse.words, 4 * W);
    WipeObject(inverse);
  }
  // The signing ring on (n, d); null when memory runs out.
  void MakeSigningRing() noexcept { signingRing_ = MakeRsaSigningRing<N, Num>(key_.n, key_.d); }

  // The CRT values, the signing ring and the key handed over, on the
  // calling thread in every strategy: with n, lambda and d they take 1-3%
  // of a generation (perf, 1024 and 3072 bits), so a second thread could
  // save at most half of that, while a helper held up by another process
  // after claiming its half would cost a time slice, as long as a whole
  // 1024-bit generation.
  template <class Key>
  [[nodiscard]] Status Complete(Key& target) noexcept {
    ComputeDp();
    ComputeDq();
    ComputeQInv();
    MakeSigningRing();
    return Install(target);
  }

  // Hands the whole key to the key object, or leaves it untouched.
  template <class Key>
  [[nodiscard]] Status Install(Key& target) noexcept {
    if (signingRing_ == nullptr) return kNoMemory;
    key_.e = e_;
    key_.hasExponent = true;
    key_.hasCrt = true;
    return target.InstallKey(key_, std::move(signingRing_));
  }

 private:
  void ExponentRemainder(const Reg& divisor, Reg& out) const noexcept {
    Reg dividend;
    std::memcpy(dividend.words, key_.d.words, 4 * W);
    LongDivideRemainder(dividend, divisor, out);
    WipeObject(dividend);
  }

  const uint32_t e_;
  PrimeReg lower_, upper_, eArg_;
  PrimeReg p_, q_;
  Reg pMinus1_, qMinus1_, lambda_;
  TRsaKeyMaterial<N> key_;
  RingPtr signingRing_;
};

template <unsigned N, class Num>
using SerialPrimeGenerator =
    TPrimeGenerator<N / 2, TBigReg<N / 2>, typename HalfWidth<Num>::Type,
                    TBarrettReducer<N / 2, typename HalfWidth<Num>::Type>>;

}  // namespace keygen_detail

// Strategy 0: everything on the calling thread, p then q from one prime
// generator.
template <unsigned N, class Num, uint32_t Scheme>
[[nodiscard]] Status GenerateKeySerial(TRSASigner<N, Num, Scheme>& key) noexcept {
  using Builder = keygen_detail::TKeyPairBuilder<N, Num>;
  IRNG* const rng = key.Rng();
  uint32_t e = 0;
  Status status = keygen_detail::SettleExponent(rng, key.PublicExponentWord(), e);
  if (status != kOk) return status;
  const keygen_detail::SerialPrimeGenerator<N, Num> gen(rng);
  for (uint32_t attempt = 0; attempt < keygen_detail::kKeyAttempts; ++attempt) {
    Builder b(e);
    status = b.Search(gen, b.P());
    if (status != kOk) return status;
    status = b.Search(gen, b.Q());
    if (status != kOk) return status;
    status = b.SearchQApartFromP(gen);
    if (status != kOk) return status;
    if (!b.DeriveExponent()) continue;
    return b.Complete(key);
  }
  return kEntropyFailed;
}

// The parallel strategies, with the probable-prime test's reducer Red over
// the prime variant: p and q by the pair search, each of its two workers
// with a prime generator of its own on the key's one generator; the rest as
// in the serial strategy.
template <class Red, unsigned N, class Num, uint32_t Scheme>
[[nodiscard]] Status GenerateKeyParallelWith(TRSASigner<N, Num, Scheme>& key) noexcept {
  using Builder = keygen_detail::TKeyPairBuilder<N, Num>;
  using Gen = TPrimeGenerator<N / 2, TBigReg<N / 2>, typename Builder::PrimeNum, Red>;
  IRNG* const rng = key.Rng();
  uint32_t e = 0;
  Status status = keygen_detail::SettleExponent(rng, key.PublicExponentWord(), e);
  if (status != kOk) return status;
  const Gen gen0(rng), gen1(rng);
  for (uint32_t attempt = 0; attempt < keygen_detail::kKeyAttempts; ++attempt) {
    Builder b(e);
    status = b.SearchPair(gen0, gen1);
    if (status != kOk) return status;
    if (!b.DeriveExponent()) continue;
    return b.Complete(key);
  }
  return kEntropyFailed;
}

// Strategies 1 to 3 differ only in the prime search's reducer: serial
// arithmetic inside each section (TBarrettReducer, thread mode 1), the test's
// reductions on two threads of their own (TBarrettReducer2x, mode 2) or as
// parallel loops (TBarrettReducerMx, modes 3 and 4).
template <template <unsigned, class> class Reducer, unsigned N, class Num, uint32_t Scheme>
[[nodiscard]] Status GenerateKeyParallelOn(TRSASigner<N, Num, Scheme>& key) noexcept {
  using PrimeNum = typename keygen_detail::HalfWidth<Num>::Type;
  return GenerateKeyParallelWith<Reducer<N / 2, PrimeNum>>(key);
}
template <unsigned N, class Num, uint32_t Scheme>
[[nodiscard]] Status GenerateKeyParallel(TRSASigner<N, Num, Scheme>& k) noexcept { return GenerateKeyParallelOn<TBarrettReducer>(k); }
template <unsigned N, class Num, uint32_t Scheme>
[[nodiscard]] Status GenerateKeyParallel2x(TRSASigner<N, Num, Scheme>& k) noexcept { return GenerateKeyParallelOn<TBarrettReducer2x>(k); }
template <unsigned N, class Num, uint32_t Scheme>
[[nodiscard]] Status GenerateKeyParallelMx(TRSASigner<N, Num, Scheme>& k) noexcept { return GenerateKeyParallelOn<TBarrettReducerMx>(k); }

// The key object's GenerateKey: kNotInitialised without a generator, the
// strategy of the thread mode, kNotServed for a mode outside 0 to 4.
template <unsigned N, class Num, uint32_t Scheme>
[[nodiscard]] Status GenerateRsaKeyPair(TRSASigner<N, Num, Scheme>& key) noexcept {
  if (key.Rng() == nullptr) return kNotInitialised;
  switch (key.Params().GetThreadMode()) {
    case 0:
      return GenerateKeySerial(key);
    case 1:
      return GenerateKeyParallel(key);
    case 2:
      return GenerateKeyParallel2x(key);
    case 3:
    case 4:
      return GenerateKeyParallelMx(key);
    default:
      return kNotServed;
  }
}

}  // namespace lumvarin
