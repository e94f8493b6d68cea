/*
 * Splits the id into family, kind and variant, rejects what cannot be served before a generator is
 * allocated, and hands the rest to a builder or constructs the object directly. The deterministic
 * kinds also get an entropy source, picked from the processor's features at the time of the call.
 * Success is finally judged by the pointer, not by the status alone.
 */
#include "crypto/rng/factory.h"

#include <new>

#include "crypto/cipher/gost28147.h"
#include "crypto/core/cpu_features.h"
#include "crypto/rng/builders.h"
#include "crypto/rng/rdrand_rng.h"
#include "crypto/rng/test_rng.h"
#include "crypto/rng/trng.h"

namespace lumvarin {
namespace {

// Must list the same values as the cases of BuildHashDrbg: one missing here is refused before the
// builder sees it.
bool IsGeneratorHash(uint8_t hash_kind) noexcept {
  switch (hash_kind) {
    case 0x10: case 0x12: case 0x13: case 0x14: case 0x15: case 0x16:
    case 0x19: case 0x1A: case 0x1B:
      return true;
    default:
      return false;
  }
}

}  // namespace

const uint8_t* GostGeneratorSbox() noexcept { return kGostDstu4145Sbox; }
static_assert(kGostGeneratorSboxBytes == kGostSboxBytes);

EntropySourceKind ChooseEntropySource() noexcept {
  return HasRdseed() ? EntropySourceKind::kRdseed : EntropySourceKind::kOperatingSystem;
}

Status CreateRng(RngAlgorithmId id, IRNG** out) noexcept {
  if (out == nullptr) return kNullPointer;
  if (RngFamilyOf(id) != kRngFamily) return kWrongFamily;
  *out = nullptr;
  const uint8_t kind = RngKindOf(id);
  const uint8_t variant = RngVariantOf(id);
  Status status = kOk;
  switch (kind) {
    case kRngHashChain:
    case kRngHmacDrbg: {
      const EntropySourceKind source = ChooseEntropySource();
      if (!IsGeneratorHash(variant)) return kKindNotServed;
      status = BuildHashDrbg(id, source, out);
      break;
    }
    case kRngDstu4145: {
      const EntropySourceKind source = ChooseEntropySource();
      if (variant < kDrbgDes || variant > kDrbgDstu7624_512_512) return kKindNotServed;
      status = BuildBlockDrbg(id, source, out);
      break;
    }
    case kRngTestReplay:
      *out = new (std::nothrow) CTestRand(id);
      break;
    case kRngTestSimple:
      *out = new (std::nothrow) CSimpleRand(id);
      break;
    case kRngRdrand:
      // Tested first because executing RDRAND on a processor without it raises an invalid-opcode
      // fault.
      if (!HasRdrand()) return kKindNotServed;
      *out = new TRNG<CRdRandGenerator>(id);  // aligned, nothrow allocation
      break;
    case 0x64:
    case 0x66:
      return kNotSupported;
    default:
      return kKindNotServed;
  }
  // A null pointer with status kOk can only be a failed nothrow allocation, so it becomes
  // kNoMemory; a builder's own error passes through.
  if (*out != nullptr) return kOk;
  return status != kOk ? status : kNoMemory;
}

}  // namespace lumvarin
