// The hash parameter sets the host uses with DSTU 4145 keys: GOST 34.311-95
// with the DSTU 4145 S-box (key identifiers, key agreement, the GOST digest
// mechanism) and DSTU 7564-256 with the standard's S-boxes and matrix.
// Callers ask for a preset instead of setting S-box and matrix bytes
// themselves.
#pragma once

#include <cstdint>

#include "crypto/core/status.h"
#include "crypto/hash/ihash.h"

namespace lumvarin {

enum class HashPreset : uint8_t {
  kGost34311Dstu4145,  // GOST 34.311-95, DSTU 4145 S-box
  kDstu7564_256,       // DSTU 7564:2014, 256-bit digest
};

// A new hash object of the preset with its parameters set and Init called
// (for GOST 34.311-95 the zero start vector), ready for Update. out null ->
// kNullPointer; otherwise *out is cleared first and stays null on failure:
// an unknown preset gives kKindNotServed, and a status of CreateHash,
// SetParam or Init is passed on. The object belongs to the caller
// (IHash::Release).
[[nodiscard]] Status CreatePresetHash(HashPreset preset, IHash** out) noexcept;

}  // namespace lumvarin
