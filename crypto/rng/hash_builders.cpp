// Construction of the hash-chain and HMAC generators, one TRNG instance per
// kind, hash and entropy source.
#include "crypto/hash/dstu7564.h"
#include "crypto/hash/gost34311.h"
#include "crypto/hash/hmac.h"
#include "crypto/hash/sha.h"
#include "crypto/rng/builders.h"
#include "crypto/rng/entropy.h"
#include "crypto/rng/hash_drbg.h"
#include "crypto/rng/hmac_drbg.h"
#include "crypto/rng/trng.h"

namespace lumvarin {
namespace {

template <class H, class E>
IRNG* NewHashDrbg(RngAlgorithmId id) noexcept {  // aligned, nothrow allocation
  if (RngKindOf(id) == kRngHashChain) return new TRNG<TGOST3431095_DRBG<4096, H, E>>(id);
  return new TRNG<THMAC_DRBG<4096, THMAC<H>, E>>(id);
}

template <class H>
IRNG* NewHashDrbg(RngAlgorithmId id, EntropySourceKind source) noexcept {
  return source == EntropySourceKind::kRdseed ? NewHashDrbg<H, CRdSeedRandomize>(id)
                                              : NewHashDrbg<H, COSRandomize>(id);
}

}  // namespace

Status BuildHashDrbg(RngAlgorithmId id, EntropySourceKind source, IRNG** out) noexcept {
  *out = nullptr;
  switch (RngVariantOf(id)) {
    case 0x10: *out = NewHashDrbg<CGOST3431195>(id, source); break;
    case 0x12: *out = NewHashDrbg<CSHA160>(id, source); break;
    case 0x13: *out = NewHashDrbg<CSHA224>(id, source); break;
    case 0x14: *out = NewHashDrbg<CSHA256>(id, source); break;
    case 0x15: *out = NewHashDrbg<CSHA384>(id, source); break;
    case 0x16: *out = NewHashDrbg<CSHA512>(id, source); break;
    case 0x19: *out = NewHashDrbg<TDSTU75642014<512, 8, 10>>(id, source); break;
    case 0x1A:  // the 384-bit identifier of the hash factory: 512-bit output here
    case 0x1B: *out = NewHashDrbg<TDSTU75642014<1024, 16, 14>>(id, source); break;
    default: return kKindNotServed;
  }
  return kOk;
}

}  // namespace lumvarin
