// ECB encryption over every block cipher of the library, in the one shape the
// generators use: T_ECB<C> = TCryptStreamer<Tmode_ECB<C>> over the cipher C.
// Only encryption exists: no decrypting routine, no padding, no partial unit.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "crypto/cipher/aes.h"
#include "crypto/cipher/aes_ni.h"
#include "crypto/cipher/des.h"
#include "crypto/cipher/dstu7624.h"
#include "crypto/cipher/gost28147.h"

namespace lumvarin {

namespace ecb_detail {
inline uint32_t Load32(const uint8_t* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void Store32(uint8_t* p, uint32_t v) noexcept { std::memcpy(p, &v, 4); }

template <class C>
constexpr unsigned Lanes() {
  if constexpr (requires { C::kLanes; })
    return C::kLanes;
  else
    return 1;
}
}  // namespace ecb_detail

// ECB mode over cipher C. The unit is the cipher's block times its lane count.
template <class C>
class Tmode_ECB : public C {
 public:
  static constexpr unsigned kUnitBytes = C::kBlockBytes * ecb_detail::Lanes<C>();

  // Encrypts n units of src into dst; dst may equal src (each unit is read
  // completely before its result is written), other overlaps are not allowed.
  void EncryptBlocks(uint8_t* dst, const uint8_t* src, unsigned n) noexcept {
    if constexpr (requires { C::kLanes; } || std::is_base_of_v<CAesImpl, C>) {
      // AES-NI keeps the blocks in registers from load to store; the
      // software AES interleaves two blocks.
      this->EncryptUnits(dst, src, n);
    } else {
      for (unsigned i = 0; i < n; ++i, dst += kUnitBytes, src += kUnitBytes) EncryptUnit(dst, src);
    }
  }

 private:
  void EncryptUnit(uint8_t* dst, const uint8_t* src) noexcept {
    if constexpr (std::is_base_of_v<CTripleDes, C>) {
      // The permutations between the stages cancel: one IP and one FP.
      this->InitialPermutation(src);
      this->EncryptStages();
      this->FinalPermutation(dst);
    } else if constexpr (std::is_base_of_v<CDes, C>) {
      this->InitialPermutation(src);
      C::EncryptBlock(&this->left, &this->right, this->keySchedule);
      this->FinalPermutation(dst);
    } else if constexpr (requires { C::kColumns; }) {  // DSTU 7624
      this->LoadBlock(src);
      this->EncryptBlock();
      this->StoreBlock(dst);
    } else if constexpr (std::is_base_of_v<CGOST2814789, C>) {
      // The rounds alternate N1 and N2 without a final exchange, so the
      // standard's ciphertext is N2 followed by N1.
      this->N1 = ecb_detail::Load32(src);
      this->N2 = ecb_detail::Load32(src + 4);
      this->EncryptBlock();
      ecb_detail::Store32(dst, this->N2);
      ecb_detail::Store32(dst + 4, this->N1);
    } else {
      static_assert(sizeof(C) == 0, "cipher without an ECB routine");
    }
  }
};

template <class M>
class TModeStreamer : public M {};

template <class M>
class TCryptStreamer : public TModeStreamer<M> {
 public:
  using BlockRoutine = void (M::*)(uint8_t*, const uint8_t*, unsigned) noexcept;

  // Owners reinstall the routine before each key setting.
  void InstallBlockRoutine() noexcept { blockRoutine = &M::EncryptBlocks; }
  void Encrypt(uint8_t* dst, const uint8_t* src, unsigned n) noexcept {
    (this->*blockRoutine)(dst, src, n);
  }

  BlockRoutine blockRoutine = &M::EncryptBlocks;
};

template <class C>
class T_ECB final : public TCryptStreamer<Tmode_ECB<C>> {
 public:
  T_ECB() noexcept = default;
  ~T_ECB() override = default;
};

}  // namespace lumvarin
