// The parameter set shared by the DSTU 7564:2014 hash and the DSTU 7624:2014
// block cipher: four 256-byte S-boxes, an 8x8 mixing matrix over GF(2^8)
// (reduction polynomial x^8 + x^4 + x^3 + x^2 + 1), and the eight lookup
// tables that fold substitution and column mixing into 64-bit words.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace lumvarin {

inline constexpr size_t kDstuSboxSetBytes = 1024;   // S0 || S1 || S2 || S3
inline constexpr size_t kDstuMixMatrixBytes = 64;   // byte 8*j + r = row j, column r
inline constexpr size_t kDstuTableEntries = 2048;   // T0..T7, 256 entries each

// The standard S-box set (pi0..pi3 of DSTU 7624:2014) and the standard
// circulant mixing matrix (first row 01 01 05 01 08 06 07 04).
extern const uint8_t kDstuSboxes[kDstuSboxSetBytes];
extern const uint8_t kDstuMixMatrix[kDstuMixMatrixBytes];

// Lookup tables built from the standard parameters. Entry 256*r + x, read as
// eight little-endian bytes, has byte j = M[j][r] * S(r mod 4)[x]; the
// substitution plus mixing of one column a0..a7 is XOR over r of T[256*r + a_r].
extern const std::array<uint64_t, kDstuTableEntries> kDstuTables;

// Builds the eight lookup tables of an arbitrary parameter set into out
// (2,048 entries, T0 first). Reads exactly 64 matrix and 1,024 S-box bytes.
void BuildDstuTables(const uint8_t* matrix, const uint8_t* sboxes, uint64_t* out) noexcept;

}  // namespace lumvarin
