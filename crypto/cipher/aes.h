// Table-driven AES (FIPS-197), encryption only, 128-, 192- and 256-bit keys.
// A 32-bit word holds four consecutive state bytes, the first in the low 8
// bits, so the block's 16 bytes in memory are the FIPS-197 input bytes.
#pragma once

#include <cstdint>

namespace lumvarin {

namespace aes_detail {
// FIPS-197 KeyExpansion of an nk-word key into 4*(nk + 7) words.
void ExpandKey(const uint8_t* key, int nk, uint32_t* w) noexcept;
// One block with an expanded key of nr rounds; in and out may be equal.
void EncryptBlock(const uint32_t* w, int nr, const uint8_t* in, uint8_t* out) noexcept;
}  // namespace aes_detail

class CAesImpl {
 public:
  static constexpr unsigned kBlockBytes = 16;

  virtual ~CAesImpl();

  uint32_t block[4];       // encrypted in place: plaintext in, ciphertext out
  uint32_t roundKeys[60];  // w[0] .. w[4*Nr + 3]

 protected:
  CAesImpl() noexcept = default;
  template <int Nr>
  void EncryptRounds() noexcept;
  template <int Nr>
  void EncryptUnitsWithRounds(uint8_t* dst, const uint8_t* src, unsigned n) noexcept;
};

// One key size: Nk key words and Nk + 6 rounds.
template <int Nk>
class TAesTable : public CAesImpl {
 public:
  static constexpr unsigned kKeyBytes = 4 * Nk;
  static constexpr int kRounds = Nk + 6;
  void ExpandKey(const uint8_t* key) noexcept { aes_detail::ExpandKey(key, Nk, roundKeys); }
  void EncryptBlock() noexcept;
  // The ECB loop (dst may equal src): two blocks at a time; the block
  // buffer is left holding the last result.
  void EncryptUnits(uint8_t* dst, const uint8_t* src, unsigned n) noexcept;
};

extern template class TAesTable<4>;
extern template class TAesTable<6>;
extern template class TAesTable<8>;

class CAes128 : public TAesTable<4> {};
class CAes192 : public TAesTable<6> {};
class CAes256 : public TAesTable<8> {};

}  // namespace lumvarin
