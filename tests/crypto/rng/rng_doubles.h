// Test doubles of the generator tests: a scripted entropy source, a counting
// generator over the output cache, and a CPUID model; with an owning handle
// of a concrete generator, the encoding of the count parameters and byte
// string slicing and joining.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "crypto/core/cpu_features.h"
#include "crypto/core/mem_aligner.h"
#include "crypto/rng/entropy.h"
#include "crypto/rng/irng.h"
#include "crypto/rng/rand_cache.h"

namespace lumvarin::test {

// Byte i of the deterministic stream the doubles produce.
inline uint8_t StreamByte(uint64_t i) {
  uint64_t z = i + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<uint8_t>(z ^ (z >> 31));
}

// A concrete generator (a TRNG instance), released like RngPtr, for tests
// that reach into its state.
template <class G>
using GeneratorPtr = Released<G>;

// The 8-byte little-endian value that parameters 5 and 6 take.
inline std::vector<uint8_t> CountParam(uint64_t v) {
  std::vector<uint8_t> bytes(8);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
  return bytes;
}

// Bytes [from, to) of v.
inline std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, size_t from, size_t to) {
  return {v.begin() + from, v.begin() + to};
}

// The concatenation of the parts, in order.
inline std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const std::vector<uint8_t>& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Entropy source whose fills append a logged stream (or a script of bytes
// given by the test, then the stream); fill number fail_on_fill (1-based)
// fails with kEntropyFailed, and so does every fill after it when
// fail_forever is set.
class ScriptedEntropy final : public EntropyPool, public TMemAligner<16> {
 public:
  [[nodiscard]] Status Fill() override {
    ++fills;
    if ((fail_on_fill != 0 && fills == fail_on_fill) ||
        (fail_forever && fail_on_fill != 0 && fills > fail_on_fill)) {
      return kEntropyFailed;
    }
    while (count_ < kCapacity) {
      uint8_t b;
      if (next_script < script.size()) {
        b = script[next_script++];
      } else {
        b = StreamByte(produced.size() + 0x10000);
      }
      produced.push_back(b);
      pool_[count_++] = b;
    }
    return kOk;
  }

  std::vector<uint8_t> script;    // bytes handed out by the first fills
  size_t next_script = 0;
  std::vector<uint8_t> produced;  // every byte any fill appended, in order
  int fills = 0;
  int fail_on_fill = 0;
  bool fail_forever = false;
};

// Output cache with scripted steps. ProduceBlock appends `unit` stream bytes
// (clipped to the free space); the trace records every call in order:
// 'R' reseed check, 'U' update, 'P' produce.
class CountingGenerator final : public TRandCache<4096> {
 public:
  explicit CountingGenerator(uint32_t bytes_per_block) : unit(bytes_per_block) {}

  [[nodiscard]] Status Update() override {
    trace += 'U';
    return update_status;
  }
  [[nodiscard]] Status ProduceBlock() override {
    trace += 'P';
    if (produce_status != kOk) return produce_status;
    for (uint32_t i = 0; i < unit && count_ < kCapacity; ++i) {
      cache_[count_++] = StreamByte(produced++);
    }
    return kOk;
  }
  [[nodiscard]] Status ReseedIfDue() override {
    trace += 'R';
    ++reseed_checks;
    return reseed_checks == fail_reseed_check ? kEntropyFailed : kOk;
  }

  [[nodiscard]] size_t Count(char op) const {
    size_t n = 0;
    for (char c : trace) n += c == op;
    return n;
  }

  uint32_t unit;
  uint64_t produced = 0;  // stream position of the next produced byte
  std::string trace;
  int reseed_checks = 0;
  int fail_reseed_check = 0;  // 1-based; 0 never
  Status update_status = kOk;
  Status produce_status = kOk;
};

// A processor model for the CPUID seam: highest basic leaf 7 (or 0), and
// the RDRAND, RDSEED and hyper-threading bits and core count as configured.
struct CpuModel {
  bool has_leaves = true;
  bool rdrand = true;
  bool rdseed = true;
  bool multi_core = true;
  uint32_t cores = 8;
};

inline CpuModel& ActiveCpuModel() {
  static CpuModel model;
  return model;
}

inline void ModelCpuid(uint32_t leaf, uint32_t, CpuidResult* out) {
  const CpuModel& m = ActiveCpuModel();
  *out = {};
  if (!m.has_leaves) return;
  switch (leaf) {
    case 0: out->eax = 7; break;
    case 1:
      out->ecx = (m.rdrand ? 1u << 30 : 0) | (1u << 25) | (1u << 27) | (1u << 28);
      out->edx = m.multi_core ? 1u << 28 : 0;
      break;
    case 4: out->eax = (m.cores - 1) << 26; break;
    case 7: out->ebx = m.rdseed ? 1u << 18 : 0; break;
    default: break;
  }
}

// Installs a CPU model for the lifetime of the object.
class ScopedCpuModel {
 public:
  explicit ScopedCpuModel(const CpuModel& model) {
    ActiveCpuModel() = model;
    SetCpuidForTesting(ModelCpuid);
  }
  ~ScopedCpuModel() { SetCpuidForTesting(nullptr); }
  ScopedCpuModel(const ScopedCpuModel&) = delete;
  ScopedCpuModel& operator=(const ScopedCpuModel&) = delete;
};

}  // namespace lumvarin::test
