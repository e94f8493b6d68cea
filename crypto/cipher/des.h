// DES (FIPS 46-3) and triple DES (NIST SP 800-67), table-driven: both halves
// are held rotated left by one bit so that each byte of a round's two key-mixed
// words carries the six expanded bits of one S-box, and the S-boxes are merged
// with P into eight 32-bit tables. Blocks and keys are FIPS 46-3 bit strings,
// byte 0 holding bits 1 to 8.
#pragma once

#include <cstdint>

#include "crypto/core/status.h"

namespace lumvarin {

// Key options (CDes::keyOptions).
inline constexpr uint32_t kDesCheckParity = 1;     // every key part must have odd parity
inline constexpr uint32_t kDesCheckWeakOrEqual = 2;  // DES: refuse weak keys; 3DES: equal neighbouring parts

// 16 round keys of two words (A: groups 1, 3, 5, 7; B: groups 2, 4, 6, 8 of
// the 48-bit PC-2 output, one 6-bit group per byte, top byte first).
inline constexpr int kDesScheduleWords = 32;

class CDes {
 public:
  static constexpr unsigned kBlockBytes = 8;
  static constexpr unsigned kKeyBytes = 8;

  CDes() noexcept = default;
  virtual ~CDes();

  [[nodiscard]] static bool HasOddParity(const uint8_t* key) noexcept;
  // Weak, semi-weak and possibly weak keys, whatever their parity bits.
  [[nodiscard]] static bool IsWeakKey(const uint8_t* key) noexcept;
  // Direction 0 writes the decryption order, any other value the encryption
  // order. Parity bits are ignored.
  static void ExpandKey(uint32_t* schedule, const uint8_t* key, uint8_t direction) noexcept;

  // Encryption schedule from 8 key bytes, after the checks keyOptions asks
  // for: -17 for a parity failure or a weak key, previous schedule kept.
  [[nodiscard]] Status SetKey(const uint8_t* key) noexcept;

  void InitialPermutation(const uint8_t* block) noexcept;
  // 16 rounds; first is the half the first round changes.
  static void EncryptBlock(uint32_t* first, uint32_t* other, const uint32_t* schedule) noexcept;
  void FinalPermutation(uint8_t* out) const noexcept;

  uint32_t keySchedule[kDesScheduleWords] = {};
  uint32_t right = 0;  // halves after the initial permutation, rotated left by one bit
  uint32_t left = 0;
  uint32_t keyOptions = 0;
};

class CTripleDes : public CDes {
 public:
  CTripleDes() noexcept = default;
  ~CTripleDes() override;

  // keyBits 128 (K1 K2, K3 = K1) or 192 (K1 K2 K3); direction 1 encrypts
  // (E K3, D K2, E K1), 0 decrypts. Statuses 0, -9, -17, -18.
  [[nodiscard]] Status SetKey(const uint8_t* key, unsigned keyBits, uint8_t direction) noexcept;

  // One block through the three stages, in place between the permutations.
  void EncryptStages() noexcept;

  uint32_t stageSchedules[3][kDesScheduleWords] = {};
  uint32_t keyBits = 128;
  uint32_t keyBytes = 16;
};

}  // namespace lumvarin
