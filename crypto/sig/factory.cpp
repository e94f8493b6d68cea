/*
 * Builds a signing key from an algorithm identifier, a size in bits and a few build options.
 * CreateSigner picks a branch by the sub-family byte; an elliptic-curve branch turns the size into
 * a curve table row, tests the options, then switches on the same size to reach the matching
 * template instance. The Make helpers build one shared parameter object, refuse it when its
 * construction fell short, and move the reference into the new signer. Failures come back as
 * status codes, and std::bad_alloc is caught inside the branches because they are noexcept.
 */
#include "crypto/sig/factory.h"

#include <memory>
#include <new>

#include "crypto/core/cpu_features.h"
#include "crypto/rsa/rsa_factory.h"
#include "crypto/sig/curve_params.h"
#include "crypto/sig/dstu4145.h"
#include "crypto/sig/ecdsa.h"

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

// One parameter object and one signing key over it: kNoMemory when either
// could not be built whole.
template <unsigned N, class Num>
Status MakeEcSigner(ECCurveFamily family, SigAlgorithmId id, IRNG* rng, int row, uint8_t precompute,
                    int threadMode, bool clmul, IDSPrivateKey** out) {
  auto params = std::make_shared<TECSystemParams<N, Num>>(family, row, precompute, threadMode, clmul);
  // The TECSystemParams constructor is noexcept and simply returns early when a field or the curve
  // cannot be made, so a failure shows only in this test. The signer later uses the order field
  // and the group without testing them for null.
  if (!params->IsComplete()) return kNoMemory;
  // In a binary instance the scheme test and the EC-GDSA call are discarded at compile time;
  // CreateFIPS1863Signer has by then refused every scheme but ECDSA for binary curves.
  if constexpr (TECSystemParams<N, Num>::kBinary) {
    *out = NewECDSASigner<N, Num>(id, rng, std::move(params));
  } else if (SigSchemeOf(id) == kSigSchemeEcgdsa) {
    *out = NewECGDSASigner<N>(id, rng, std::move(params));
  } else {
    *out = NewECDSASigner<N, Num>(id, rng, std::move(params));
  }
  return *out == nullptr ? kNoMemory : kOk;
}

// The arguments every elliptic-curve branch refuses before it builds
// anything: a thread mode or precompute flag that names no class.
bool ServedModes(uint8_t precompute, int threadMode) noexcept {
  // The served values are 0, 1 and 4, so a range test would not do: 2 and 3 must be refused.
  const bool mode = threadMode == kThreadSerial || threadMode == kThreadParallel ||
                    threadMode == kThreadParallelLoops;
  return mode && (precompute == kPrecomputeNone || precompute == kPrecomputeComb);
}

}  // namespace

Status CreateFIPS1863Signer(SigAlgorithmId id, IRNG* rng, int bits, uint8_t precompute, int threadMode,
                            IDSPrivateKey** out) noexcept {
  if (out == nullptr) return kNullPointer;
  *out = nullptr;
  const uint32_t sub = SigSubFamilyOf(id);
  if (sub != kSigSubFamilyFips1863Binary && sub != kSigSubFamilyFips1863Prime) return kNotServed;
  const bool binary = sub == kSigSubFamilyFips1863Binary;
  // TableRow casts the row to size_t and indexes with it unchecked, so a negative row has to stop
  // here.
  const int row = binary ? Fips1863BinaryCurveRow(bits) : Fips1863PrimeCurveRow(bits);
  if (row < 0) return kSizeNotSupported;
  if (!ServedModes(precompute, threadMode)) return kNotServed;
  const uint32_t scheme = SigSchemeOf(id);
  // For example, 0x04140022 passes as EC-GDSA on a prime curve, while 0x04130022 ends here with
  // kKindNotServed.
  if (scheme != kSigSchemeEcdsa && (binary || scheme != kSigSchemeEcgdsa)) return kKindNotServed;
  // A true value is only a request: the parameter constructor also asks F2mCarrylessAvailable
  // before it takes the carry-less field.
  const bool clmul = binary && HasCarrylessMultiply() != 0;
  try {
    if (binary) {
      // The size must become a template argument, hence one case per listed degree. After the row
      // test, the default is reached only if the curve table knows a size that this list lacks.
      switch (bits) {
#define LUMVARIN_FIPS_BINARY_CASE(M) \
  case M:                            \
    return MakeEcSigner<M, TBigPoly<M>>(ECCurveFamily::kFips1863Binary, id, rng, row, precompute, threadMode, clmul, out);
        LUMVARIN_FIPS_BINARY_DEGREES(LUMVARIN_FIPS_BINARY_CASE)
#undef LUMVARIN_FIPS_BINARY_CASE
        default:
          return kSizeNotSupported;
      }
    }
    switch (bits) {
#define LUMVARIN_FIPS_PRIME_CASE(N) \
  case N:                           \
    return MakeEcSigner<N, TBigNum<N>>(ECCurveFamily::kFips1863Prime, id, rng, row, precompute, threadMode, false, out);
      LUMVARIN_FIPS_PRIME_SIZES(LUMVARIN_FIPS_PRIME_CASE)
#undef LUMVARIN_FIPS_PRIME_CASE
      default:
        return kSizeNotSupported;
    }
  } catch (const std::bad_alloc&) {
    *out = nullptr;
    return kNoMemory;
  }
}

Status CreateRFC5639Signer(SigAlgorithmId id, IRNG* rng, int bits, uint8_t precompute, int threadMode,
                           IDSPrivateKey** out) noexcept {
  if (out == nullptr) return kNullPointer;
  *out = nullptr;
  if (SigSubFamilyOf(id) != kSigSubFamilyRfc5639) return kNotServed;
  const int row = Rfc5639CurveRow(bits);
  if (row < 0) return kSizeNotSupported;
  if (!ServedModes(precompute, threadMode)) return kNotServed;
  const uint32_t scheme = SigSchemeOf(id);
  if (scheme != kSigSchemeEcdsa && scheme != kSigSchemeEcgdsa) return kKindNotServed;
  try {
    // Sizes such as 192 and 256 use the same TECSystemParams type as the FIPS primes. The family
    // argument alone selects the other curve table and MakeFpField instead of the Mersenne field.
    switch (bits) {
#define LUMVARIN_RFC5639_CASE(N) \
  case N:                        \
    return MakeEcSigner<N, TBigNum<N>>(ECCurveFamily::kRfc5639, id, rng, row, precompute, threadMode, false, out);
      LUMVARIN_RFC5639_SIZES(LUMVARIN_RFC5639_CASE)
#undef LUMVARIN_RFC5639_CASE
      default:
        return kSizeNotSupported;
    }
  } catch (const std::bad_alloc&) {
    *out = nullptr;
    return kNoMemory;
  }
}

Status CreateDSTU4145Signer(SigAlgorithmId id, IRNG* rng, int bits, uint8_t precompute, int threadMode,
                            IDSPrivateKey** out) noexcept {
  if (out == nullptr) return kNullPointer;
  *out = nullptr;
  const bool clmul = HasCarrylessMultiply() != 0;
  if (SigSubFamilyOf(id) != kSigSubFamilyDstu4145) return kNotServed;
  const int row = Dstu4145CurveRow(bits);
  if (row < 0) return kSizeNotSupported;
  if (SigSchemeOf(id) != kSigSchemeDstu4145) return kKindNotServed;
  // The scheme is tested before the thread mode here, so when both are wrong the caller gets
  // kKindNotServed; the other two curve branches answer kNotServed. The precompute flag is passed
  // on untested.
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
  // This stands for sub-families without a case: 0x04120020 has the right family but sub-family
  // 0x12, and returns kNotServed with *out null.
  Status st = kNotServed;
  switch (SigSubFamilyOf(id)) {
    case kSigSubFamilyRsa:
      st = CreateIFSigner(id, rng, bits, precompute, threadMode, out);
      break;
    case kSigSubFamilyDstu4145:
      st = CreateDSTU4145Signer(id, rng, bits, precompute, threadMode, out);
      break;
    case kSigSubFamilyFips1863Binary:
    case kSigSubFamilyFips1863Prime:
      st = CreateFIPS1863Signer(id, rng, bits, precompute, threadMode, out);
      break;
    case kSigSubFamilyRfc5639:
      st = CreateRFC5639Signer(id, rng, bits, precompute, threadMode, out);
      break;
    default:
      break;
  }
  // The elliptic-curve helpers already turn a null signer into kNoMemory, so this matters for the
  // result of CreateIFSigner.
  if (st == kOk && *out == nullptr) return kNoMemory;
  return st;
}

}  // namespace lumvarin
