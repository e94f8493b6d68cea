/*
 * Turns the run-time size, thread mode and scheme into template arguments, in that order, so that
 * each combination gets its own signer type. The range checks come first, in CreateIFSigner, and
 * the helpers rely on them: their one failure signal is null.
 */
#include "crypto/rsa/rsa_factory.h"

#include "crypto/mp/large_num.h"
#include "crypto/rsa/rsa_keys.h"
#include "crypto/rsa/rsa_params.h"

namespace lumvarin {

namespace {

template <unsigned N, template <unsigned> class Num>
IDSPrivateKey* MakeSigner(SigAlgorithmId id, IRNG* rng, const IFSystemParamsPtr<N>& params) noexcept {
  // Whatever is not RSA1 becomes an RSA2 signer, so other schemes must be ruled out before this
  // call.
  if (SigSchemeOf(id) == kSigSchemeRsa1) return TRSA1Signer<N, Num<N>>::Create(id, rng, params);
  return TRSA2Signer<N, Num<N>>::Create(id, rng, params);
}

template <unsigned N>
IDSPrivateKey* MakeSignerOfSize(SigAlgorithmId id, IRNG* rng, int threadMode) noexcept {
  IFSystemParamsPtr<N> params = MakeIFSystemParams<N>(threadMode);
  if (params == nullptr) return nullptr;
  switch (threadMode) {
    case 0:
    case 1:
      return MakeSigner<N, TLargeNum>(id, rng, params);
    case 2:
      return MakeSigner<N, TLargeNum2x>(id, rng, params);
    default:
      // Modes 3 and 4 share this arithmetic; the parameters still carry the mode itself.
      return MakeSigner<N, TLargeNumMx>(id, rng, params);
  }
}

}  // namespace

Status CreateIFSigner(SigAlgorithmId id, IRNG* rng, int bits, uint8_t /*precompute*/, int threadMode,
                      IDSPrivateKey** out) noexcept {
  if (out == nullptr) return kNullPointer;
  *out = nullptr;
  // A negative bits wraps to 2^31 or more, far above the largest size.
  const uint32_t size = RoundUpRsaKeySize(static_cast<uint32_t>(bits));
  const uint32_t scheme = SigSchemeOf(id);
  if (scheme != kSigSchemeRsa1 && scheme != kSigSchemeRsa2) return kNotServed;
  if (size == 0) return kSizeNotSupported;
  // As unsigned, -1 is 4294967295, so one comparison rejects negative modes too.
  if (static_cast<unsigned>(threadMode) > static_cast<unsigned>(kRsaThreadModeMax)) return kNotServed;
  switch (size) {
#define LUMVARIN_RSA_FACTORY_CASE(M)                        \
  case M:                                                   \
    *out = MakeSignerOfSize<M>(id, rng, threadMode);        \
    break;
    LUMVARIN_RSA_MODULUS_SIZES(LUMVARIN_RSA_FACTORY_CASE)
#undef LUMVARIN_RSA_FACTORY_CASE
    default:
      return kSizeNotSupported;
  }
  return *out == nullptr ? kNoMemory : kOk;
}

}  // namespace lumvarin
