// The generator factory: the one way code outside the generators obtains an
// IRNG object.
#pragma once

#include <cstdint>

#include "crypto/rng/irng.h"

namespace lumvarin {

// Builds the generator named by id. Statuses, in the order they are tested:
// out null -> kNullPointer; family byte not 0x07 -> kWrongFamily (*out
// untouched); then *out is cleared; unknown kind, cipher or hash, or RDRAND
// on a processor without it -> kKindNotServed; kinds 0x64 and 0x66 ->
// kNotSupported; allocation failure -> kNoMemory. The caller owns the new
// object, must Init it before use and ends it with Release.
[[nodiscard]] Status CreateRng(RngAlgorithmId id, IRNG** out) noexcept;

// The entropy source the deterministic generators get: RDSEED when the
// processor reports it at the time of the call, else the operating system.
// The GOST 28147-89 S-box of DSTU 4145-2002 in its 128-byte form (format 0):
// parameter 0 of the generator that random data for applications comes from.
[[nodiscard]] const uint8_t* GostGeneratorSbox() noexcept;
inline constexpr uint32_t kGostGeneratorSboxBytes = 128;

enum class EntropySourceKind { kOperatingSystem, kRdseed };
[[nodiscard]] EntropySourceKind ChooseEntropySource() noexcept;

}  // namespace lumvarin
