#include "crypto/sig/factory.h"

#include <memory>
#include <new>

#include "crypto/core/cpu_features.h"
#include "crypto/sig/curve_params.h"
#include "crypto/sig/dstu4145.h"

namespace lumvarin {

namespace {

template <unsigned m>
Status MakeDstu4145(SigAlgorithmId id, IRNG* rng, int row, uint8_t precompute, int threadMode, bool clmul,
                    IDSPrivateKey** out) {
  auto params = std::make_shared<TUASystemParams<m>>(row, precompute, threadMode, clmul);
  if (!params->HasGroup()) return kNoMemory;
  *out = NewDSTU4145Signer<m>(id, rng, std::move(params));
  return *out == nullptr ? kNoMemory : kOk;
}

}  // namespace

Status CreateDSTU4145Signer(SigAlgorithmId id, IRNG* rng, int bits, uint8_t precompute, int threadMode,
                            IDSPrivateKey** out) noexcept {
  if (out == nullptr) return kNullPointer;
  *out = nullptr;
  const bool clmul = HasCarrylessMultiply() != 0;
  if (SigSubFamilyOf(id) != kSigSubFamilyDstu4145) return kNotServed;
  const int row = Dstu4145CurveRow(bits);
  if (row < 0) return kSizeNotSupported;
  if (SigSchemeOf(id) != kSigSchemeDstu4145) return kKindNotServed;
  if (threadMode != kThreadSerial && threadMode != kThreadParallel && threadMode != kThreadParallelLoops) {
    return kNotServed;
  }
  try {
    switch (bits) {
#define LUMVARIN_DSTU4145_CASE(M) \
  case M:                         \
    return MakeDstu4145<M>(id, rng, row, precompute, threadMode, clmul, out);
      LUMVARIN_DSTU4145_DEGREES(LUMVARIN_DSTU4145_CASE)
#undef LUMVARIN_DSTU4145_CASE
      default:
        return kSizeNotSupported;
    }
  } catch (const std::bad_alloc&) {
    *out = nullptr;
    return kNoMemory;
  }
}

Status CreateSigner(SigAlgorithmId id, IRNG* rng, int bits, uint8_t precompute, int threadMode,
                    IDSPrivateKey** out) noexcept {
  if (out == nullptr) return kNullPointer;
  if (SigFamilyOf(id) != kSigFamily) return kWrongFamily;
  *out = nullptr;
  Status st = kNotServed;
  switch (SigSubFamilyOf(id)) {
    case kSigSubFamilyDstu4145:
      st = CreateDSTU4145Signer(id, rng, bits, precompute, threadMode, out);
      break;
    // RSA (0x00), FIPS 186-3 (0x13, 0x14) and RFC 5639 (0x15) are not part
    // of this build yet: not served, like any unknown sub-family.
    default:
      break;
  }
  if (st == kOk && *out == nullptr) return kNoMemory;
  return st;
}

}  // namespace lumvarin
