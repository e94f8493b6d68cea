#include "card/operation_hash.h"

#include <array>

#include "crypto/cipher/dstu_params.h"
#include "crypto/cipher/gost28147.h"
#include "crypto/core/status.h"
#include "crypto/hash/hash_factory.h"
#include "pkcs11/vendor.h"

namespace lumvarin {

namespace {

struct Parameter {
  const uint8_t* data;
  unsigned length;
};

}  // namespace

CK_RV CreateOperationHash(const CK_MECHANISM* mechanism, HashPtr& out) {
  out.reset();
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;

  HashAlgorithmId id = 0;
  std::array<Parameter, 2> parameters{};
  size_t parameter_count = 0;
  switch (mechanism->mechanism) {
    case CKM_SHA256:
      id = kHashIdSha256;
      break;
    case CKM_LUMVARIN_GOST34311:
      id = kHashIdGost34311;
      parameters[parameter_count++] = {kGostDstu4145Sbox, kGostSboxBytes};
      break;
    case CKM_LUMVARIN_DSTU7564_256:
      id = kHashIdDstu7564_256;
      parameters[parameter_count++] = {kDstuSboxes, kDstuSboxSetBytes};
      parameters[parameter_count++] = {kDstuMixMatrix, kDstuMixMatrixBytes};
      break;
    default:
      return CKR_MECHANISM_INVALID;
  }
  if (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0) {
    return CKR_MECHANISM_PARAM_INVALID;
  }

  IHash* raw = nullptr;
  const int created = CreateHash(id, &raw);
  HashPtr hash(raw);
  if (created != kOk || !hash) return CKR_FUNCTION_FAILED;
  for (size_t i = 0; i < parameter_count; ++i) {
    if (hash->SetParam(static_cast<unsigned>(i), parameters[i].data, parameters[i].length, 0) !=
        kOk) {
      return CKR_FUNCTION_FAILED;
    }
  }
  if (hash->Init(nullptr, 0) != kOk) return CKR_FUNCTION_FAILED;
  out = std::move(hash);
  return CKR_OK;
}

}  // namespace lumvarin
