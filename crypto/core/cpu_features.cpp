#include "crypto/core/cpu_features.h"

#include <cpuid.h>
#include <immintrin.h>

namespace lumvarin {
namespace {

void HardwareCpuid(uint32_t leaf, uint32_t subleaf, CpuidResult* out) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid_count(leaf, subleaf, a, b, c, d);
  *out = {a, b, c, d};
}

CpuidFunction g_cpuid = HardwareCpuid;

uint32_t HighestBasicLeaf() noexcept {
  CpuidResult r{};
  Cpuid(0, &r);
  return r.eax;
}

uint64_t ReadXcr0() noexcept {
  uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

// Leaf 1's ECX, or 0 when the highest basic leaf is below 1.
uint32_t Leaf1Ecx(uint32_t highest) noexcept {
  if (highest < 1) return 0;
  CpuidResult r{};
  Cpuid(1, &r);
  return r.ecx;
}

// Leaf 7's EBX (subleaf 0), or 0 when the highest basic leaf is below 7.
uint32_t Leaf7Ebx(uint32_t highest) noexcept {
  if (highest < 7) return 0;
  CpuidResult r{};
  CpuidEx(7, 0, &r);
  return r.ebx;
}

int Bit(uint32_t word, int bit) noexcept { return static_cast<int>((word >> bit) & 1); }

// AVX in leaf 1's ECX (bit 28) and the OS saving XMM and YMM state for
// VEX-encoded code: OSXSAVE (bit 27), then XCR0 (a modelled processor counts
// as saving them).
bool AvxUsable(uint32_t ecx1) noexcept {
  if (Bit(ecx1, 27) == 0 || Bit(ecx1, 28) == 0) return false;
  if (g_cpuid != HardwareCpuid) return true;
  return (ReadXcr0() & 0x6) == 0x6;
}

}  // namespace

void SetCpuidForTesting(CpuidFunction fn) noexcept { g_cpuid = fn ? fn : HardwareCpuid; }

void Cpuid(uint32_t leaf, CpuidResult* out) noexcept { g_cpuid(leaf, 0, out); }

void CpuidEx(uint32_t leaf, uint32_t subleaf, CpuidResult* out) noexcept {
  g_cpuid(leaf, subleaf, out);
}

int HasCarrylessMultiply() noexcept { return Bit(Leaf1Ecx(HighestBasicLeaf()), 1); }

int HasRdrand() noexcept {
  // A processor reporting a highest basic leaf below 7 counts as having no
  // RDRAND, although the bit itself lives in leaf 1.
  const uint32_t highest = HighestBasicLeaf();
  return highest < 7 ? 0 : Bit(Leaf1Ecx(highest), 30);
}

int HasRdseed() noexcept { return Bit(Leaf7Ebx(HighestBasicLeaf()), 18); }

int HasAesNi() noexcept {
  const uint32_t ecx = Leaf1Ecx(HighestBasicLeaf());
  return Bit(ecx, 25) != 0 && AvxUsable(ecx) ? 1 : 0;
}

int HasSsse3() noexcept { return Bit(Leaf1Ecx(HighestBasicLeaf()), 9); }

int HasShaNi() noexcept {
  const uint32_t highest = HighestBasicLeaf();
  if (highest < 7) return 0;
  const uint32_t ecx = Leaf1Ecx(highest);
  return Bit(ecx, 9) != 0 && Bit(ecx, 19) != 0 && Bit(Leaf7Ebx(highest), 29) != 0 ? 1 : 0;  // SSSE3, SSE4.1, SHA
}

int HasBmi2() noexcept { return Bit(Leaf7Ebx(HighestBasicLeaf()), 8); }

int HasAvx() noexcept { return AvxUsable(Leaf1Ecx(HighestBasicLeaf())) ? 1 : 0; }

int HasAvx2() noexcept {
  const uint32_t highest = HighestBasicLeaf();
  if (highest < 7) return 0;
  const uint32_t ecx = Leaf1Ecx(highest);
  return Bit(Leaf7Ebx(highest), 5) != 0 && AvxUsable(ecx) ? 1 : 0;
}

// Leaf 7's EBX: AVX-512F (bit 16) and AVX-512VL (bit 31); XCR0 must enable
// the XMM, YMM, opmask, ZMM_Hi256 and Hi16_ZMM states (bits 1, 2, 5, 6, 7).
int HasAvx512Vl() noexcept {
  const uint32_t highest = HighestBasicLeaf();
  if (highest < 7) return 0;
  const uint32_t ecx = Leaf1Ecx(highest);
  const uint32_t ebx = Leaf7Ebx(highest);
  if (Bit(ebx, 16) == 0 || Bit(ebx, 31) == 0 || !AvxUsable(ecx)) return 0;
  if (g_cpuid != HardwareCpuid) return 1;
  return (ReadXcr0() & 0xE6) == 0xE6 ? 1 : 0;
}

int GetCoreBucket() noexcept {
  const uint32_t highest = HighestBasicLeaf();
  if (highest == 0) return 0;
  CpuidResult r{};
  Cpuid(1, &r);
  if (((r.edx >> 28) & 1) == 0 || highest < 4) return 1;
  CpuidEx(4, 0, &r);
  const uint32_t n = (r.eax >> 26) + 1;
  if (n >= 8) return 8;
  if (n >= 4) return 4;
  if (n >= 2) return 2;
  return 1;
}

__attribute__((target("rdrnd"))) int RdRandStep(uint32_t* out) noexcept {
  unsigned int v = 0;
  const int ok = _rdrand32_step(&v);
  *out = v;
  return ok;
}

__attribute__((target("rdseed"))) int RdSeedStep(uint32_t* out) noexcept {
  unsigned int v = 0;
  const int ok = _rdseed32_step(&v);
  *out = v;
  return ok;
}

void IncrementWords288(uint32_t* words, uint32_t c) noexcept {
  for (int i = 0; i < 9; ++i) {
    words[i] += c;
    c &= static_cast<uint32_t>(words[i] == 0);
  }
}

}  // namespace lumvarin
