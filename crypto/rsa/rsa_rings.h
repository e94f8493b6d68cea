// The rings RSA computes in: the signing ring a private key owns (the
// Montgomery ring on n keeping d recoded into signed-window digits) and the
// ring a verification builds on n for one public power.
#pragma once

#include "crypto/mp/large_num.h"
#include "crypto/mp/number.h"
#include "crypto/ring/ring.h"

namespace lumvarin {

// The Barrett reducer of each arithmetic variant.
template <class Num>
struct RsaReducerOf;
template <unsigned N>
struct RsaReducerOf<TLargeNum<N>> {
  using Type = TBarrettReducer<N, TLargeNum<N>>;
};
template <unsigned N>
struct RsaReducerOf<TLargeNum2x<N>> {
  using Type = TBarrettReducer2x<N, TLargeNum2x<N>>;
};
template <unsigned N>
struct RsaReducerOf<TLargeNumMx<N>> {
  using Type = TBarrettReducerMx<N, TLargeNumMx<N>>;
};

template <unsigned N, class Num>
using RsaSigningRing = TIntMontRingPre<N, TBigReg<N>, Num, typename RsaReducerOf<Num>::Type>;

// The signing ring on (n, d), n odd and above 1; null when memory runs out.
template <unsigned N, class Num>
[[nodiscard]] RingOwner<N, Num> MakeRsaSigningRing(const TBigReg<N>& n, const TBigReg<N>& d) noexcept {
  RingOwner<N, Num> ring;
  if (RsaSigningRing<N, Num>::Create(n, d, ring) != kOk) ring.reset();
  return ring;
}

// out = s^e mod n for n odd and above 1, in a ring built for this call
// (products of the variant Num, the plain reducer). An exponent of one
// word takes the word power; a wider one the power over all its words.
template <unsigned N, class Num>
void RsaPublicPower(const TBigReg<N>& n, const TBigReg<N>& s, const TBigReg<N>& e, TBigReg<N>& out) noexcept {
  TIntMontRing<N, TBigReg<N>, Num, TBarrettReducer<N, Num>> ring(n);
  bool oneWord = true;
  for (size_t i = 1; i < TBigReg<N>::kSingleWords; ++i) oneWord = oneWord && e.words[i] == 0;
  if (oneWord) {
    ring.PowWord(s, e.words[0], out);
  } else {
    ring.Pow(s, e, out);
  }
}

}  // namespace lumvarin
