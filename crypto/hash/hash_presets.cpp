/*
 * Builds a hash through CreateHash, loads its parameters by index and starts the first message,
 * handing the object over only when each step succeeded.
 */
#include "crypto/hash/hash_presets.h"

#include "crypto/cipher/dstu_params.h"
#include "crypto/cipher/gost28147.h"
#include "crypto/core/released.h"
#include "crypto/hash/hash_factory.h"

namespace lumvarin {

Status CreatePresetHash(HashPreset preset, IHash** out) noexcept {
  if (out == nullptr) return kNullPointer;
  *out = nullptr;
  IHash* raw = nullptr;
  Status status = kOk;
  switch (preset) {
    case HashPreset::kGost34311Dstu4145:
      status = CreateHash(kHashIdGost34311, &raw);
      if (status == kOk) status = raw->SetParam(0, kGostDstu4145Sbox, kGostSboxBytes, kSboxUnpacked);
      break;
    case HashPreset::kDstu7564_256:
      status = CreateHash(kHashIdDstu7564_256, &raw);
      if (status == kOk) status = raw->SetParam(0, kDstuSboxes, kDstuSboxSetBytes, 0);
      if (status == kOk) status = raw->SetParam(1, kDstuMixMatrix, kDstuMixMatrixBytes, 0);
      break;
    default:
      return kKindNotServed;
  }
  // Taking ownership before status is tested lets the early return release an object whose
  // SetParam or Init failed.
  Released<IHash> hash(raw);
  // Init comes after SetParam because DSTU 7564 builds changed tables only at Reset.
  if (status == kOk) status = hash->Init(nullptr, 0);
  if (status != kOk) return status;
  *out = hash.release();
  return kOk;
}

}  // namespace lumvarin
