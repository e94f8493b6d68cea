// Construction of the DSTU 4145-2002 block-cipher generators, one TRNG
// instance per cipher and entropy source.
#include "crypto/cipher/des.h"
#include "crypto/cipher/dstu7624.h"
#include "crypto/cipher/gost28147.h"
#include "crypto/rng/aes_drbg.h"
#include "crypto/rng/builders.h"
#include "crypto/rng/dstu4145_drbg.h"
#include "crypto/rng/entropy.h"
#include "crypto/rng/trng.h"

namespace lumvarin {
namespace {

template <class C>
IRNG* NewBlockDrbg(RngAlgorithmId id, EntropySourceKind source) noexcept {
  // The qualified name finds the two-type template of the enclosing namespace, not this one-type
  // helper, so the call does not recurse; the run-time source becomes a template argument here.
  return source == EntropySourceKind::kRdseed ? lumvarin::NewBlockDrbg<C, CRdSeedRandomize>(id)
                                              : lumvarin::NewBlockDrbg<C, COSRandomize>(id);
}

}  // namespace

// In the cases that call NewBlockDrbg, kOk says only that the variant is known: after a failed
// allocation *out is null, which the caller must test.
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
    // The three AES variants share one call because id travels along with the variant in it; here
    // the status comes from the callee.
    case kDrbgAes128:
    case kDrbgAes192:
    case kDrbgAes256:
      // Lanes beyond the first add no output bits; the factory caps them at four.
      return source == EntropySourceKind::kRdseed ? CreateAesDrbg<CRdSeedRandomize>(id, 2, out)
                                                  : CreateAesDrbg<COSRandomize>(id, 2, out);
    // The arguments are block bits, key bits and rounds; the rounds follow the key length, 10 for
    // 128, 14 for 256 and 18 for 512.
    case kDrbgDstu7624_128_128:
      *out = NewBlockDrbg<TDSTU76242014<128, 128, 10>>(id, source);
      return kOk;
    case kDrbgDstu7624_128_256:
      *out = NewBlockDrbg<TDSTU76242014<128, 256, 14>>(id, source);
      return kOk;
    case kDrbgDstu7624_256_256:
      *out = NewBlockDrbg<TDSTU76242014<256, 256, 14>>(id, source);
      return kOk;
    case kDrbgDstu7624_256_512:
      *out = NewBlockDrbg<TDSTU76242014<256, 512, 18>>(id, source);
      return kOk;
    case kDrbgDstu7624_512_512:
      *out = NewBlockDrbg<TDSTU76242014<512, 512, 18>>(id, source);
      return kOk;
    default:
      return kKindNotServed;
  }
}

}  // namespace lumvarin
