// Drawing secret scalars (private keys, nonces) with a bounded number of
// draws, so that a generator that fails or repeats itself ends the operation
// with kEntropyFailed instead of hanging it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/core/status.h"
#include "crypto/core/wipe.h"
#include "crypto/field/ifield.h"
#include "crypto/mp/number.h"

namespace lumvarin {

class IRNG;

// Draws of one scalar before giving up. The order field's own draw already
// retries values that are not below n, so one draw fails only when the value
// is zero (probability about 2^-m) or the caller refuses it.
inline constexpr int kMaxScalarDraws = 64;

// k := a uniform scalar in [1, n - 1] from rng through the order field (the
// integers modulo n). Each attempt is passed to accept(k), which may refuse it
// (a nonce whose point has x = 0, a repeated nonce) by returning false.
// kNotInitialised without a generator; the generator's own status when it
// fails; kEntropyFailed after kMaxScalarDraws refused attempts. On failure
// k is wiped.
template <unsigned m, class Accept>
[[nodiscard]] Status DrawNonZeroScalar(const IField<m>& order, IRNG* rng, TBigNum<m>& k,
                                       Accept&& accept) noexcept {
  if (rng == nullptr) return kNotInitialised;
  for (int draw = 0; draw < kMaxScalarDraws; ++draw) {
    if (const Status st = order.Random(rng, k); st != kOk) {
      WipeObject(k);
      return st;
    }
    if (!IsZero(k.Single()) && accept(static_cast<const TBigNum<m>&>(k))) return kOk;
  }
  WipeObject(k);
  return kEntropyFailed;
}

template <unsigned m>
[[nodiscard]] Status DrawNonZeroScalar(const IField<m>& order, IRNG* rng, TBigNum<m>& k) noexcept {
  return DrawNonZeroScalar(order, rng, k, [](const TBigNum<m>&) { return true; });
}

}  // namespace lumvarin
