// The private power of the thread modes that may use more than one thread
// (2 to 4) by the Chinese remainder theorem: s = m^d mod n from
// s_p = m^dP mod p and s_q = m^dQ mod q, each a power with an exponent of
// half the length modulo a number of half the length (about an eighth of
// the power modulo n), joined by Garner's formula
// s = s_q + q ((s_p - s_q) qInv mod p). s is the one residue m^d mod n, so
// the signature is word for word the one of the full-exponent power.
//
// Threads: the two halves share nothing but m, so the q half is offered to
// a helper thread (RunWithHelper, crypto/core/helper_thread.h) and the p half
// runs on the caller. That is one hand-off per signature, under the claim
// rule: when no helper has started the q half by the time the p half is
// done, the caller runs it itself, so a helper that another process holds
// up costs nothing beyond the serial form; a helper that has started the
// half is waited for, which a signature of milliseconds can afford and a
// short one rarely meets. With no threads allowed (SetHelperThreadsAllowed
// false, an application that forbids them) both halves run on the caller.
//
// Why halves and not a team splitting every Montgomery product: a power
// modulo n is some 18,700 products in a row at 16384 bits (10,000 at 8192),
// each needing the last one's result, so a team must meet at least once per
// product (two rows of a product per thread, the reduction's rows only
// after the product's low limbs). With two threads the product split alone
// bounds a square at 1.2x and a product at 1.33x (the reduction stays
// serial), and the previous measurements of it were 0.73-1.26x at 8192
// bits, 1.23-1.89x at 16384 on a quiet host and 0.21x on a busy one (a team
// member held up stalls every product, see ring/limbs.h). The halves meet
// once per signature, and on one thread they are already 2x (512 bits) to
// 3.9x (16384 bits) faster than the full power.
//
// Faults: a wrong half (a glitch, a flipped bit in one of the two powers,
// CRT values that are not the key's) gives an s from which gcd(s^e - m, n)
// reveals a prime of n. The key object (rsa_keys.h) therefore checks every
// result against its public exponent before it leaves, and a key whose check
// fails signs with its full exponent from then on; only a key that knows its
// public exponent signs by the CRT.
//
// Secrets: the primes, qInv and the half rings (which wipe their exponents,
// digits and tables themselves) go when the object goes; every working
// register of a power is wiped before Power returns.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "crypto/core/helper_thread.h"
#include "crypto/core/mem_aligner.h"
#include "crypto/core/parallel_threshold.h"
#include "crypto/core/wipe.h"
#include "crypto/mp/large_num.h"
#include "crypto/mp/number.h"
#include "crypto/mp/word_kernels.h"
#include "crypto/ring/limbs.h"
#include "crypto/ring/ring.h"

namespace lumvarin {

// The modulus size in bits from which the q half of a private power by the
// CRT is offered to a helper; below it both halves run on the caller.
// bench_sig_rsa's rsa1_sign_modes rows, speed-up over mode 0 from the
// medians, cores 9-10, load 12-25: mode 2 with both halves on the caller
// against modes 2 / 3 / 4 offering the q half, with core 10 free, then
// with core 10 taken by a busy process (`yes`):
//   bits   caller  offered, core 10 free     offered, core 10 busy
//   512    2.0x    2.8x / 3.5x / 3.5x        0.81x (caller 2.0x)
//   1024   2.9x    4.3-4.6x / 5.2x / 5.2x    2.2x (caller 2.9x)
//   1536   3.2x    5.2-5.4x / 5.5-5.9x       3.0x (caller 3.3x)
//   2048   3.4x    3.9-4.4x / 4.1-4.6x       3.15-3.35x (caller 3.5x)
//   3072   3.7x    6.8x / 6.8x / 6.9x        3.6x (caller 3.7x)
//   4096   3.8x    5.1x / 5.2x / 5.2x        3.8x (caller 3.8x)
//   7168   3.8x    4.2x (minima 5.9x)
//   7680   3.7x    6.4x
//   8192   3.9x    5.1x (minima 7.3x)        3.85x (caller 3.9x)
//   15360  3.8x    6.0x
//   16384  3.9x    7.6x / 7.7x / 7.7x        3.9x (caller 3.9x)
// A helper that has claimed its half and is then held up by another
// process is waited for: for a half of a few tens of microseconds that is a
// time slice lost (512 bits fell below mode 0), from 2048 bits on (halves
// of 0.3 ms and more) it costs 1-9% against keeping both halves on the
// caller, while a free core gains 1.15x to 2x. Tests move it to run the
// helper at every size, the benchmark to keep both halves on the caller.
[[nodiscard]] inline ParallelThreshold& RsaCrtHelper() noexcept {
  static ParallelThreshold threshold{2048};
  return threshold;
}

template <unsigned N>
class TRsaCrtPower : public TMemAligner<16> {
 public:
  static constexpr unsigned H = N / 2;
  using Reg = TBigReg<N>;
  using Half = TBigReg<H>;
  using HalfNum = TLargeNum<H>;
  using HalfRing = TIntMontRingPre<H, Half, HalfNum, TBarrettReducer<H, HalfNum>>;
  static constexpr size_t W = Reg::kSingleWords;      // N/32 + 1
  static constexpr size_t HW = Half::kSingleWords;    // H/32 + 1
  static constexpr size_t HL = H / 64;                // limbs of a prime

  // The power of a key with these values, or null when they cannot serve:
  // p or q even, below 3 or wider than H bits, p = q, p q != n, dP, dQ or
  // qInv wider than H bits, or no memory. Values that pass and are still
  // wrong (a dP that is no d mod p - 1, a qInv that is no q^-1 mod p) give
  // results that fail the key's check.
  [[nodiscard]] static std::unique_ptr<TRsaCrtPower> Make(const Reg& n, const Reg& p, const Reg& q, const Reg& dP,
                                                          const Reg& dQ, const Reg& qInv) noexcept {
    for (const Reg* v : {&p, &q, &dP, &dQ, &qInv}) {
      if (!FitsHalf(*v)) return nullptr;
    }
    std::unique_ptr<TRsaCrtPower> crt(new TRsaCrtPower());
    if (crt == nullptr) return nullptr;
    if (!crt->Init(n, p, q, dP, dQ, qInv)) return nullptr;
    return crt;
  }

  ~TRsaCrtPower() {
    WipeObject(p_);
    WipeObject(q_);
    WipeObject(qInvMont_);
  }
  TRsaCrtPower(const TRsaCrtPower&) = delete;
  TRsaCrtPower& operator=(const TRsaCrtPower&) = delete;

  // s = m^dP mod p joined with m^dQ mod q, for m < n (all single-width
  // words of s written): m^d mod n when the values are the key's. One power
  // on the object at a time.
  void Power(const Reg& m, Reg& s) noexcept {
    Half wide, mp, mq, sp, sq;
    std::memcpy(wide.words, m.words, 4 * (W - 1));  // m as a double-width half register
    ringP_->Reduce(wide, mp);
    ringQ_->Reduce(wide, mq);
    auto halfP = [&]() noexcept { ringP_->PowStored(mp, sp); };
    auto halfQ = [&]() noexcept { ringQ_->PowStored(mq, sq); };
    if (RsaCrtHelper().Pays(N)) {
      RunWithHelper(halfP, halfQ);
    } else {
      halfP();
      halfQ();
    }
    // h = (s_p - s_q) qInv mod p: both products by the Montgomery form of
    // qInv, s_q < q < R taken as it is (a b < p R is all a Montgomery product
    // needs for a result below p).
    Half hp, hq, h;
    for (size_t i = HW; i < Half::kStorageWords; ++i) sq.words[i] = 0;
    ringP_->MontMul(sp, qInvMont_, hp);
    ringP_->MontMul(sq, qInvMont_, hq);
    SubModP(hp, hq, h);
    // s = s_q + h q, below p q = n.
    Half hq2;
    HalfNum::Mul(hq2, h, q_);
    Reg sum, low;
    std::memcpy(sum.words, hq2.words, 4 * (W - 1));
    std::memcpy(low.words, sq.words, 4 * (HW - 1));
    AddWords<W>(s.Single(), sum.Single(), low.Single());
    for (Half* r : {&wide, &mp, &mq, &sp, &sq, &hp, &hq, &h, &hq2}) WipeObject(*r);
    WipeObject(sum);
    WipeObject(low);
  }

 private:
  TRsaCrtPower() noexcept = default;

  // v below 2^H (single-width words from H/32 up zero).
  static bool FitsHalf(const Reg& v) noexcept {
    uint32_t high = 0;
    for (size_t i = HW - 1; i < W; ++i) high |= v.words[i];
    return high == 0;
  }
  static void ToHalf(const Reg& v, Half& out) noexcept { std::memcpy(out.words, v.words, 4 * (HW - 1)); }

  bool Init(const Reg& n, const Reg& p, const Reg& q, const Reg& dP, const Reg& dQ, const Reg& qInv) noexcept {
    Half dp, dq, qi;
    ToHalf(p, p_);
    ToHalf(q, q_);
    ToHalf(dP, dp);
    ToHalf(dQ, dq);
    ToHalf(qInv, qi);
    Half product;
    HalfNum::Mul(product, p_, q_);  // N/32 words and a zero word
    bool ok = std::memcmp(product.words, n.words, 4 * W) == 0 && std::memcmp(p_.words, q_.words, 4 * HW) != 0;
    ok = ok && MakeHalfRing(p_, dp, ownerP_, ringP_) && MakeHalfRing(q_, dq, ownerQ_, ringQ_);
    if (ok) {
      // qInv R mod p (qInv taken mod p first, any value below 2^H).
      Half wide;
      std::memcpy(wide.words, qi.words, 4 * (HW - 1));
      Half r;
      ringP_->Reduce(wide, r);
      ringP_->ToMontgomery(r, qInvMont_);
      WipeObject(wide);
      WipeObject(r);
    }
    WipeObject(dp);
    WipeObject(dq);
    WipeObject(qi);
    WipeObject(product);
    return ok;
  }

  static bool MakeHalfRing(const Half& m, const Half& exponent, RingOwner<H, HalfNum>& owner,
                           HalfRing*& ring) noexcept {
    if (HalfRing::Create(m, exponent, owner) != kOk || owner == nullptr) return false;
    ring = static_cast<HalfRing*>(owner.get());
    return ring->MontgomeryReady();
  }

  // out = a - b mod p for a, b < p, the correction chosen by mask.
  void SubModP(const Half& a, const Half& b, Half& out) const noexcept {
    const ring_detail::AliasLimb* al = ring_detail::LimbsOf(a);
    const ring_detail::AliasLimb* bl = ring_detail::LimbsOf(b);
    const ring_detail::AliasLimb* pl = ring_detail::LimbsOf(p_);
    ring_detail::AliasLimb* ol = ring_detail::LimbsOf(out);
    unsigned char borrow = 0;
    for (size_t j = 0; j < HL; ++j) {
      unsigned long long d;
      borrow = _subborrow_u64(borrow, al[j], bl[j], &d);
      ol[j] = d;
    }
    const uint64_t mask = uint64_t{0} - borrow;
    unsigned char carry = 0;
    for (size_t j = 0; j < HL; ++j) {
      unsigned long long v;
      carry = _addcarry_u64(carry, ol[j], pl[j] & mask, &v);
      ol[j] = v;
    }
    for (size_t i = HW - 1; i < Half::kStorageWords; ++i) out.words[i] = 0;
  }

  RingOwner<H, HalfNum> ownerP_, ownerQ_;
  HalfRing* ringP_ = nullptr;  // on (p, dP), owned by ownerP_
  HalfRing* ringQ_ = nullptr;  // on (q, dQ)
  Half p_, q_;
  Half qInvMont_;  // qInv R mod p
};

}  // namespace lumvarin
