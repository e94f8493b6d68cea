// Construction of the DSTU 4145-2002 block-cipher generators, one TRNG
// instance per cipher and entropy source.
#include "crypto/cipher/des.h"
#include "crypto/cipher/gost28147.h"
#include "crypto/rng/aes_drbg.h"
#include "crypto/rng/builders.h"
#include "crypto/rng/dstu4145_drbg.h"
#include "crypto/rng/entropy.h"
#include "crypto/rng/trng.h"

namespace lumvarin {
namespace {

template <class C, class E>
IRNG* NewBlockDrbg(RngAlgorithmId id) noexcept {
  return new TRNG<TDSTU41452002_DRBG<4096, T_ECB<C>, E>>(id);  // aligned, nothrow
}

template <class C>
IRNG* NewBlockDrbg(RngAlgorithmId id, EntropySourceKind source) noexcept {
  return source == EntropySourceKind::kRdseed ? NewBlockDrbg<C, CRdSeedRandomize>(id)
                                              : NewBlockDrbg<C, COSRandomize>(id);
}

}  // namespace

Status BuildBlockDrbg(RngAlgorithmId id, EntropySourceKind source, IRNG** out) noexcept {
  *out = nullptr;
  switch (RngVariantOf(id)) {
    case kDrbgDes:
      *out = NewBlockDrbg<CDes>(id, source);
      return kOk;
    case kDrbgTripleDes:
      *out = NewBlockDrbg<CTripleDes>(id, source);
      return kOk;
    case kDrbgGost28147:
      *out = NewBlockDrbg<CGOST2814789>(id, source);
      return kOk;
    case kDrbgAes128:
    case kDrbgAes192:
    case kDrbgAes256:
      // Lanes beyond the first add no output bits; the factory caps them at four.
      return source == EntropySourceKind::kRdseed ? CreateAesDrbg<CRdSeedRandomize>(id, 2, out)
                                                  : CreateAesDrbg<COSRandomize>(id, 2, out);
    default:
      return kOk;  // cipher not available in this build: nothing built
  }
}

}  // namespace lumvarin
