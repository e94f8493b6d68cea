/*
 * Makes a fresh hash object for each digest mechanism it supports, and runs one-shot GOST 34.311
 * digests through an object of their own.
 */
#include "card/operation_hash.h"

#include <optional>

#include "crypto/core/status.h"
#include "crypto/hash/hash_factory.h"
#include "crypto/hash/hash_presets.h"
#include "pkcs11/vendor.h"

namespace lumvarin {

CK_RV CreateOperationHash(const CK_MECHANISM* mechanism, HashPtr& out) {
  out.reset();
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  std::optional<HashPreset> preset;  // none: SHA-256
  switch (mechanism->mechanism) {
    case CKM_SHA256:
      break;
    case CKM_LUMVARIN_GOST34311:
      preset = HashPreset::kGost34311Dstu4145;
      break;
    case CKM_LUMVARIN_DSTU7564_256:
      preset = HashPreset::kDstu7564_256;
      break;
    default:
      return CKR_MECHANISM_INVALID;
  }
  // Checked after the switch, so an unsupported mechanism that also carries a parameter gives
  // CKR_MECHANISM_INVALID.
  if (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0) {
    return CKR_MECHANISM_PARAM_INVALID;
  }

  IHash* raw = nullptr;
  Status status = preset ? CreatePresetHash(*preset, &raw) : CreateHash(kHashIdSha256, &raw);
  // Takes ownership before the status is looked at, so that an object handed back along with an
  // error does not leak.
  HashPtr hash(raw);
  // Only the CreateHash path calls Init here; a preset object is passed on as CreatePresetHash
  // made it.
  if (status == kOk && hash && !preset) status = hash->Init(nullptr, 0);
  if (status != kOk || !hash) return CKR_FUNCTION_FAILED;
  out = std::move(hash);
  return CKR_OK;
}

CK_RV Gost34311Digest(std::initializer_list<std::span<const uint8_t>> parts,
                      std::array<uint8_t, 32>& digest) {
  IHash* raw = nullptr;
  const Status created = CreatePresetHash(HashPreset::kGost34311Dstu4145, &raw);
  HashPtr hash(raw);
  if (created != kOk || !hash) return CKR_FUNCTION_FAILED;
  for (const auto& part : parts) {
    if (hash->Update(part.data(), part.size()) != kOk) return CKR_FUNCTION_FAILED;
  }
  // Comes before GetDigest, so a digest longer than the 32-byte array is refused with the array
  // still untouched.
  if (hash->GetDigestSize() > static_cast<int>(digest.size())) return CKR_BUFFER_TOO_SMALL;
  if (hash->Final() != kOk || hash->GetDigest(digest.data(), digest.size()) != kOk) {
    return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}

}  // namespace lumvarin
