/*
 * Turns an identifier into a heap object: the low byte selects an inner hash class, and Build
 * wraps that class in THash and hands it out as IHash. The object keeps the identifier and starts
 * without the initialised flag, so Init must precede Update.
 */
#include "crypto/hash/hash_factory.h"

#include "crypto/core/status.h"
#include "crypto/hash/dstu7564.h"
#include "crypto/hash/gost34311.h"
#include "crypto/hash/msg_digest.h"
#include "crypto/hash/sha.h"

namespace lumvarin {
namespace {

template <class H>
Status Build(HashAlgorithmId id, IHash** out) noexcept {
  IHash* object = new THash<H>(id);
  if (object == nullptr) return kNoMemory;
  *out = object;
  return kOk;
}

}  // namespace

Status CreateHash(HashAlgorithmId id, IHash** out) noexcept {
  if (out == nullptr) return kNullPointer;
  if ((id >> 24) != kHashFamily) return kWrongFamily;
  *out = nullptr;
  // The cast keeps only byte 0: 0x02000014 passes the family test with 0x02 and selects SHA-256
  // with 0x14.
  switch (static_cast<uint8_t>(id)) {
    case kHashGost34311:
      return Build<CGOST3431195>(id, out);
    case kHashSha1:
      return Build<CSHA160>(id, out);
    case kHashSha224:
      return Build<CSHA224>(id, out);
    case kHashSha256:
      return Build<CSHA256>(id, out);
    case kHashSha384:
      return Build<CSHA384>(id, out);
    case kHashSha512:
      return Build<CSHA512>(id, out);
    case kHashSha512_224:
      return Build<CSHA512_224>(id, out);
    case kHashSha512_256:
      return Build<CSHA512_256>(id, out);
    case kHashDstu7564_256:
      return Build<TDSTU75642014<512, 8, 10>>(id, out);
    // Both kinds report a 64-byte digest size; only the stored identifier differs.
    case kHashDstu7564_384:
    case kHashDstu7564_512:
      return Build<TDSTU75642014<1024, 16, 14>>(id, out);
    default:
      return kKindNotServed;
  }
}

}  // namespace lumvarin
