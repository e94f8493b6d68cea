// Processor-feature tests and the single-step wrappers of RDRAND and RDSEED.
// No result is cached: each test runs CPUID again (they are asked when an
// object is built, never per operation).
#pragma once

#include <cstdint>

namespace lumvarin {

struct CpuidResult {
  uint32_t eax, ebx, ecx, edx;
};

// The seam through which every feature test reads CPUID; tests replace it to
// model other processors. Null restores the real instruction.
using CpuidFunction = void (*)(uint32_t leaf, uint32_t subleaf, CpuidResult* out);
void SetCpuidForTesting(CpuidFunction fn) noexcept;

void Cpuid(uint32_t leaf, CpuidResult* out) noexcept;
void CpuidEx(uint32_t leaf, uint32_t subleaf, CpuidResult* out) noexcept;

[[nodiscard]] int HasCarrylessMultiply() noexcept;
[[nodiscard]] int HasRdrand() noexcept;
[[nodiscard]] int HasRdseed() noexcept;
// AES-NI usable: the AES instructions, AVX, and YMM state enabled by the OS
// (the VEX-encoded AES instructions need all of them).
[[nodiscard]] int HasAesNi() noexcept;
// SSSE3 (PSHUFB), used by the carry-less squaring.
[[nodiscard]] int HasSsse3() noexcept;
// SHA extensions (SHA-1 and SHA-256 rounds) with the SSSE3 and SSE4.1
// shuffles and blends the SHA code around them needs.
[[nodiscard]] int HasShaNi() noexcept;
// BMI2 (RORX and the other flagless shifts).
[[nodiscard]] int HasBmi2() noexcept;
// AVX (VEX-encoded 128-bit code) with the OS saving the YMM state.
[[nodiscard]] int HasAvx() noexcept;
// AVX2 with the OS saving the YMM state.
[[nodiscard]] int HasAvx2() noexcept;
// AVX-512F and AVX-512VL (EVEX-encoded 128- and 256-bit code on 32 vector
// registers) with the OS saving the opmask and the upper ZMM state.
[[nodiscard]] int HasAvx512Vl() noexcept;
// Cores per package rounded down to a power of two, capped at 8 (0, 1, 2, 4, 8).
[[nodiscard]] int GetCoreBucket() noexcept;

// One RDRAND / RDSEED execution; returns the carry flag (1: *out is valid).
// The word is stored even when the flag is clear. Callers must have checked
// HasRdrand / HasRdseed first.
[[nodiscard]] int RdRandStep(uint32_t* out) noexcept;
[[nodiscard]] int RdSeedStep(uint32_t* out) noexcept;

// Adds carry c (0 or 1) to a nine-word number in place; the carry out of the
// top word is dropped. Fixed nine steps, no data-dependent branches.
void IncrementWords288(uint32_t* words, uint32_t c) noexcept;

}  // namespace lumvarin
