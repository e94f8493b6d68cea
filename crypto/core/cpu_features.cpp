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

}  // namespace

void SetCpuidForTesting(CpuidFunction fn) noexcept { g_cpuid = fn ? fn : HardwareCpuid; }

void Cpuid(uint32_t leaf, CpuidResult* out) noexcept { g_cpuid(leaf, 0, out); }

void CpuidEx(uint32_t leaf, uint32_t subleaf, CpuidResult* out) noexcept {
  g_cpuid(leaf, subleaf, out);
}

int HasCarrylessMultiply() noexcept {
  if (HighestBasicLeaf() < 1) return 0;
  CpuidResult r{};
  Cpuid(1, &r);
  return (r.ecx >> 1) & 1;
}

int HasRdrand() noexcept {
  // A processor reporting a highest basic leaf below 7 counts as having no
  // RDRAND, although the bit itself lives in leaf 1.
  if (HighestBasicLeaf() < 7) return 0;
  CpuidResult r{};
  Cpuid(1, &r);
  return (r.ecx >> 30) & 1;
}

int HasRdseed() noexcept {
  if (HighestBasicLeaf() < 7) return 0;
  CpuidResult r{};
  CpuidEx(7, 0, &r);
  return (r.ebx >> 18) & 1;
}

int HasAesNi() noexcept {
  if (HighestBasicLeaf() < 1) return 0;
  CpuidResult r{};
  Cpuid(1, &r);
  const bool aes = (r.ecx >> 25) & 1;
  const bool osxsave = (r.ecx >> 27) & 1;
  const bool avx = (r.ecx >> 28) & 1;
  if (!aes || !osxsave || !avx) return 0;
  // The OS must save XMM and YMM state for VEX-encoded code.
  if (g_cpuid != HardwareCpuid) return 1;
  return (ReadXcr0() & 0x6) == 0x6 ? 1 : 0;
}

int HasSsse3() noexcept {
  if (HighestBasicLeaf() < 1) return 0;
  CpuidResult r{};
  Cpuid(1, &r);
  return (r.ecx >> 9) & 1;
}

int HasShaNi() noexcept {
  if (HighestBasicLeaf() < 7) return 0;
  CpuidResult r{};
  Cpuid(1, &r);
  const bool ssse3 = (r.ecx >> 9) & 1;
  const bool sse41 = (r.ecx >> 19) & 1;
  CpuidEx(7, 0, &r);
  const bool sha = (r.ebx >> 29) & 1;
  return ssse3 && sse41 && sha ? 1 : 0;
}

int HasBmi2() noexcept {
  if (HighestBasicLeaf() < 7) return 0;
  CpuidResult r{};
  CpuidEx(7, 0, &r);
  return (r.ebx >> 8) & 1;
}

int HasAvx() noexcept {
  if (HighestBasicLeaf() < 1) return 0;
  CpuidResult r{};
  Cpuid(1, &r);
  const bool osxsave = (r.ecx >> 27) & 1;
  const bool avx = (r.ecx >> 28) & 1;
  if (!osxsave || !avx) return 0;
  if (g_cpuid != HardwareCpuid) return 1;
  return (ReadXcr0() & 0x6) == 0x6 ? 1 : 0;
}

int HasAvx2() noexcept {
  if (HighestBasicLeaf() < 7) return 0;
  CpuidResult r{};
  Cpuid(1, &r);
  const bool osxsave = (r.ecx >> 27) & 1;
  const bool avx = (r.ecx >> 28) & 1;
  CpuidEx(7, 0, &r);
  const bool avx2 = (r.ebx >> 5) & 1;
  if (!osxsave || !avx || !avx2) return 0;
  if (g_cpuid != HardwareCpuid) return 1;
  return (ReadXcr0() & 0x6) == 0x6 ? 1 : 0;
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
