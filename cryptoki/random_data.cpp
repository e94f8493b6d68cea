#include "cryptoki/random_data.h"

#include <cstdint>
#include <limits>

#include "crypto/rng/factory.h"
#include "cryptoki/entry.h"
#include "cryptoki/session.h"

namespace lumvarin {

CK_RV GenerateRandomBytes(CK_BYTE_PTR out, CK_ULONG length) noexcept {
  if (length > std::numeric_limits<uint32_t>::max()) return CKR_ARGUMENTS_BAD;
  try {
    IRNG* raw = nullptr;
    Status status = CreateRng(kFrontEndRngId, &raw);
    RngPtr rng(raw);
    if (status == kOk) {
      status = rng->SetParam(0, GostGeneratorSbox(), kGostGeneratorSboxBytes, 0);
    }
    if (status == kOk) status = rng->Init(nullptr, 0);
    if (status == kOk) status = rng->Generate(out, static_cast<uint32_t>(length));
    return status == kOk ? CKR_OK : CKR_DEVICE_ERROR;
  } catch (...) {  // a generator lock that cannot be taken
    return CKR_DEVICE_ERROR;
  }
}

CK_RV GenerateRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG length) noexcept {
  // A zero length is the generator's to refuse (CKR_DEVICE_ERROR).
  if (out == nullptr && length != 0) return CKR_ARGUMENTS_BAD;
  return Guarded([&]() -> CK_RV {
    {
      RegistryLock registry(ModuleLock());
      std::shared_ptr<Session> record;
      if (CK_RV rv = FindSession(session, &record); rv != CKR_OK) return rv;
    }
    // Seeding and generating run outside the module lock.
    return GenerateRandomBytes(out, length);
  });
}

}  // namespace lumvarin
