/*
 * Turns a run-time identifier into a concrete AES generator type and allocates it. CreateAesDrbg
 * tries CreateAesNiDrbg first and falls back to a table-driven cipher; both hand the new object
 * over through out and keep no state here.
 */
#include "crypto/rng/aes_drbg.h"

#include "crypto/cipher/aes.h"
#include "crypto/cipher/aes_ni.h"
#include "crypto/core/cpu_features.h"
#include "crypto/rng/builders.h"
#include "crypto/rng/entropy.h"

namespace lumvarin {
namespace {

template <int Nk, class E>
IRNG* NewAesNiDrbg(RngAlgorithmId id, unsigned lanes) noexcept {
  // The lane count is a template argument, so each width is a separate type and must be chosen
  // before construction.
  switch (lanes) {
    case 8: return NewBlockDrbg<TAesNi<8, Nk>, E>(id);
    case 4: return NewBlockDrbg<TAesNi<4, Nk>, E>(id);
    case 2: return NewBlockDrbg<TAesNi<2, Nk>, E>(id);
    default: return NewBlockDrbg<TAesNi<1, Nk>, E>(id);
  }
}

}  // namespace

unsigned AesNiLanes(int coreBucket, unsigned maxLanesLog2) noexcept {
  const unsigned bucket = coreBucket == 2 || coreBucket == 4 || coreBucket == 8
                              ? static_cast<unsigned>(coreBucket)
                              : 1u;
  // Clamping the exponent to 3 bounds the shift, so the cap is at most 8. With maxLanesLog2 = 2
  // the cap is 4: bucket 8 gives 4 lanes, bucket 2 stays 2.
  const unsigned cap = 1u << (maxLanesLog2 < 3 ? maxLanesLog2 : 3);
  return bucket < cap ? bucket : cap;
}

template <class E>
bool CreateAesNiDrbg(RngAlgorithmId id, unsigned maxLanesLog2, IRNG** out) noexcept {
  *out = nullptr;
  if (RngKindOf(id) != kRngDstu4145) return false;
  const unsigned lanes = AesNiLanes(GetCoreBucket(), maxLanesLog2);
  switch (RngVariantOf(id)) {
    case kDrbgAes128: *out = NewAesNiDrbg<4, E>(id, lanes); break;
    case kDrbgAes192: *out = NewAesNiDrbg<6, E>(id, lanes); break;
    case kDrbgAes256: *out = NewAesNiDrbg<8, E>(id, lanes); break;
    default: return false;
  }
  return *out != nullptr;
}

template <class E>
Status CreateAesDrbg(RngAlgorithmId id, unsigned maxLanesLog2, IRNG** out) noexcept {
  // False merges a wrong kind, a wrong code and a failed allocation; the checks below tell them
  // apart.
  if (CreateAesNiDrbg<E>(id, maxLanesLog2, out)) return kOk;
  *out = nullptr;
  if (RngKindOf(id) != kRngDstu4145) return kKindNotServed;
  switch (RngVariantOf(id)) {
    case kDrbgAes128: *out = NewBlockDrbg<CAes128, E>(id); return kOk;
    case kDrbgAes192: *out = NewBlockDrbg<CAes192, E>(id); return kOk;
    case kDrbgAes256: *out = NewBlockDrbg<CAes256, E>(id); return kOk;
    default: return kNotServed;
  }
}

// The template bodies are visible only here, so another entropy source needs its own pair of
// instantiations to link.
template bool CreateAesNiDrbg<COSRandomize>(RngAlgorithmId, unsigned, IRNG**) noexcept;
template bool CreateAesNiDrbg<CRdSeedRandomize>(RngAlgorithmId, unsigned, IRNG**) noexcept;
template Status CreateAesDrbg<COSRandomize>(RngAlgorithmId, unsigned, IRNG**) noexcept;
template Status CreateAesDrbg<CRdSeedRandomize>(RngAlgorithmId, unsigned, IRNG**) noexcept;

}  // namespace lumvarin
