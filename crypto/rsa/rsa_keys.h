// RSA key objects of the two schemes, RSA1 and RSA2, for every modulus size
// N and arithmetic variant Num (TLargeNum<N>, TLargeNum2x<N>, TLargeNumMx<N>).
//
// A private key (TRSASigner) holds n, d, the primes and CRT values, a second
// copy of n for the public keys it derives, the public exponent as a number
// (e register) and as a word (the setting key generation uses), the key
// flag, the shared system parameters and its signing ring: the Montgomery
// ring on n with d recoded once, which every signature reuses. A public key
// (TRSAVerifier) holds n and e. Both schemes sign and verify the caller's
// representative (the hash bytes read little-endian) with no padding.
// A key that came with its public exponent e (format 1 with e != 0, key
// generation) checks every signature, s^e = m mod n, before it leaves: a
// signature that fails is wiped, the signature object is left holding zero
// and Sign reports kPrivateKeyInvalid, so values that do not agree (a d
// right modulo p - 1 only, a glitch in a power) never hand out an s from
// which gcd(s^e - m, n) reveals a prime. A key without e (format 0, e = 0)
// signs m^d mod n unchecked; SetParam, which changes the exponent setting
// and not the key, changes neither. In the thread modes 2 to 4 a key with e
// whose CRT values fit n also keeps the power by the Chinese remainder
// theorem (rsa_crt.h) and signs with it, its two halves side by side; a key
// whose CRT result fails the check signs with d from then on, that result
// checked in turn.
//
// Registers are TBigReg<N>: a value lives in the low N/32 + 1 words.
// Every failing operation leaves the object as it was. Secrets (d, the
// primes, the CRT values, the signing ring) are wiped before their memory
// goes back, when a key is replaced and when the object is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>

#include "crypto/core/mem_aligner.h"
#include "crypto/core/status.h"
#include "crypto/core/wipe.h"
#include "crypto/mp/large_num.h"
#include "crypto/mp/number.h"
#include "crypto/ring/iring.h"
#include "crypto/rsa/rsa_params.h"
#include "crypto/rsa/rsa_rings.h"
#include "crypto/rsa/rsa_signature.h"
#include "crypto/sig/signature.h"

namespace lumvarin {

class IRNG;
template <unsigned N>
class TRsaCrtPower;

// A complete key handed to TRSASigner::InstallKey (key import, key
// generation). n and d are required; the exponent and the CRT group are
// written only when their flag is set. Wiped when it goes out of scope.
template <unsigned N>
struct TRsaKeyMaterial {
  TBigReg<N> n, d, p, q, dP, dQ, qInv;
  uint32_t e = 0;
  bool hasExponent = false;  // e word and e register := e; else the e word := 0
  bool hasCrt = false;       // p, q, dP, dQ, qInv replace the object's
  TRsaKeyMaterial() noexcept = default;
  TRsaKeyMaterial(const TRsaKeyMaterial&) = delete;
  TRsaKeyMaterial& operator=(const TRsaKeyMaterial&) = delete;
  ~TRsaKeyMaterial() { WipeObject(*this); }
};

// n can carry a Montgomery ring: odd and above 1 (single width).
template <unsigned N>
[[nodiscard]] bool IsUsableRsaModulus(const TBigReg<N>& n) noexcept {
  if ((n.words[0] & 1u) == 0) return false;
  if (n.words[0] != 1) return true;
  for (size_t i = 1; i < TBigReg<N>::kSingleWords; ++i) {
    if (n.words[i] != 0) return true;
  }
  return false;
}

template <unsigned N, class Num, uint32_t Scheme>
class TRSAVerifier;

template <unsigned N, class Num, uint32_t Scheme>
class TRSASigner final : public TKeyObject<IDSPrivateKey, N, &NewIFSignature<N>> {
  static_assert(Scheme == kSigSchemeRsa1 || Scheme == kSigSchemeRsa2);
  static_assert(Num::kBits == N);

 public:
  using Base = TKeyObject<IDSPrivateKey, N, &NewIFSignature<N>>;
  using Reg = TBigReg<N>;
  using Ring = IRing<N, Num>;
  using RingPtr = RingOwner<N, Num>;
  using Verifier = TRSAVerifier<N, Num, Scheme>;
  using CrtPtr = std::unique_ptr<TRsaCrtPower<N>>;
  // The variants of the thread modes 2 to 4 sign by the CRT where the key
  // allows it.
  static constexpr bool kCrtSigning = !std::is_same_v<Num, TLargeNum<N>>;
  static constexpr size_t W = Reg::kSingleWords;
  static constexpr uint32_t B = N / 8;
  static constexpr uint32_t kFormat0Bytes = 2 * B;
  static constexpr uint32_t kFormat1Bytes = 7 * B + 4;

  // A new object without a key; null when memory runs out.
  [[nodiscard]] static TRSASigner* Create(SigAlgorithmId id, IRNG* rng, IFSystemParamsPtr<N> params) noexcept;

  ~TRSASigner() override;

  // Format 0: n || d, halves of floor(len/2) bytes. Format 1: n, e (4 bytes),
  // d, p, q, dP, dQ, qInv, numbers of floor((len - 4)/7) bytes; check 1 then
  // also tests that d inverts e modulo n. A zero, one or even n and an even
  // d are refused with kPrivateKeyInvalid.
  [[nodiscard]] Status ImportKey(const uint8_t* bytes, uint32_t len, uint8_t check,
                                 uint32_t format) noexcept override;
  [[nodiscard]] Status ExportKey(uint8_t* out, uint32_t* len, uint32_t format) const noexcept override;
  [[nodiscard]] Status GenerateKey() noexcept override;
  [[nodiscard]] Status CreatePublicKey(IDSPublicKey** out) const noexcept override;
  [[nodiscard]] Status DerivePublicKey(IDSPublicKey** out) const noexcept override;
  [[nodiscard]] Status PrepareSign() noexcept override { return rng_ == nullptr ? kNotInitialised : kOk; }
  [[nodiscard]] IPreSignature* GetPreSignature() noexcept override { return nullptr; }
  // s = m^d mod n (RSA2: m mod 16 must be 6 or 12, and min(s, n - s) is
  // stored). A signature value of another class gives kKindNotServed; a
  // key with e whose s fails s^e = m mod n gives kPrivateKeyInvalid with
  // zero in the signature value.
  [[nodiscard]] Status Sign(const uint8_t* hash, uint32_t hashLen, ISignature* sig) noexcept override;
  [[nodiscard]] Status GetParam(uint32_t index, uint8_t* out, uint32_t* len,
                                uint32_t format) const noexcept override;
  [[nodiscard]] int GetParamCount() const noexcept override { return 1; }
  [[nodiscard]] Status GenerateParam(uint32_t index) noexcept override {
    return index == 0 ? kNotSupported : kParamNotSupported;
  }
  [[nodiscard]] Status SetParam(uint32_t index, const uint8_t* bytes, uint32_t len,
                                uint32_t format) noexcept override;
  [[nodiscard]] Status Clone(IDSPrivateKey** out) const noexcept override;

  // --- Key generation and tests build on these.

  // Installs a key: the signing ring on (n, d) is built first; only when it
  // exists are the registers, the public exponent and the key flag replaced
  // and the old ring wiped and freed. kPrivateKeyInvalid for a modulus that
  // cannot carry the ring (zero, one, even) or an even d, kNoMemory when the
  // ring cannot be allocated; the object is unchanged on every failure.
  [[nodiscard]] Status InstallKey(const TRsaKeyMaterial<N>& key) noexcept;
  // The same with a signing ring the caller has built on (key.n, key.d)
  // (MakeRsaSigningRing); a null ring gives kNoMemory. The object takes it
  // on success and destroys it on failure.
  [[nodiscard]] Status InstallKey(const TRsaKeyMaterial<N>& key, RingPtr ring) noexcept;

  [[nodiscard]] IRNG* Rng() const noexcept { return rng_; }
  [[nodiscard]] const IIFSystemParams<N>& Params() const noexcept { return *params_; }
  [[nodiscard]] const IFSystemParamsPtr<N>& SharedParams() const noexcept { return params_; }
  [[nodiscard]] uint32_t PublicExponentWord() const noexcept { return eWord_; }
  [[nodiscard]] bool HasKey() const noexcept { return hasKey_ != 0; }
  [[nodiscard]] const Ring* SigningRing() const noexcept { return ring_.get(); }
  // Whether signatures are made by the CRT (the next one at least).
  [[nodiscard]] bool SignsByCrt() const noexcept { return crt_ != nullptr; }
  // The public exponent every signature is checked with; 0: none.
  [[nodiscard]] uint32_t CheckExponent() const noexcept { return checkE_; }
  // The registers, in field order: n, d, p, q, dP, dQ, qInv, modulus copy, e.
  [[nodiscard]] const Reg& Register(int i) const noexcept {
    const Reg* const regs[] = {&n_, &d_, &p_, &q_, &dP_, &dQ_, &qInv_, &nCopy_, &eReg_};
    return *regs[i];
  }

 private:
  TRSASigner(SigAlgorithmId id, IRNG* rng, IFSystemParamsPtr<N> params) noexcept;

  // The signing ring on (n, d); null when memory runs out.
  [[nodiscard]] static RingPtr MakeSigningRing(const Reg& n, const Reg& d) noexcept;
  // (2^d)^e = 2 mod n, with the ring on (n, d).
  [[nodiscard]] static bool ExponentsMatch(Ring& ring, uint32_t e) noexcept;
  void Commit(const TRsaKeyMaterial<N>& key, RingPtr ring) noexcept;
  // The CRT power of these values in the variants that sign by it, else
  // null.
  [[nodiscard]] static CrtPtr MakeCrt(const Reg& n, const Reg& p, const Reg& q, const Reg& dP, const Reg& dQ,
                                      const Reg& qInv) noexcept;
  // s^e = m mod n with the check exponent, for s and m below n.
  [[nodiscard]] bool Checks(const Reg& s, const Reg& m) const noexcept;

  using Base::id_;
  IRNG* rng_;
  Reg n_, d_, p_, q_, dP_, dQ_, qInv_;
  Reg nCopy_;
  Reg eReg_;
  uint8_t hasKey_ = 0;
  IFSystemParamsPtr<N> params_;
  uint32_t eWord_;
  RingPtr ring_;
  CrtPtr crt_;
  // The signature check: the exponent that came with the key (0: none) and
  // the Montgomery arithmetic of n for its power, set up once per key.
  uint32_t checkE_ = 0;
  rsa_detail::TRsaPublicPower<N> check_;

  friend class TRSAVerifier<N, Num, Scheme>;
};

template <unsigned N, class Num, uint32_t Scheme>
class TRSAVerifier final : public TKeyObject<IDSPublicKey, N, &NewIFSignature<N>> {
  static_assert(Scheme == kSigSchemeRsa1 || Scheme == kSigSchemeRsa2);

 public:
  using Base = TKeyObject<IDSPublicKey, N, &NewIFSignature<N>>;
  using Reg = TBigReg<N>;
  static constexpr size_t W = Reg::kSingleWords;
  static constexpr uint32_t B = N / 8;
  static constexpr uint32_t kBlobBytes = 2 * B;

  [[nodiscard]] static TRSAVerifier* Create(SigAlgorithmId id, IFSystemParamsPtr<N> params) noexcept;
  ~TRSAVerifier() override = default;

  // n || e, halves of floor(len/2) bytes; neither value is tested here.
  [[nodiscard]] Status ImportKey(const uint8_t* bytes, uint32_t len, uint8_t validate,
                                 uint32_t format) noexcept override;
  [[nodiscard]] Status ExportKey(uint8_t* out, uint32_t* len, uint32_t format) const noexcept override;
  [[nodiscard]] Status PrepareVerify() noexcept override { return kOk; }
  // kOk, kSignatureInvalid, or kOutOfRange for s outside [1, n) (RSA2:
  // [1, (n - 1)/2]). The whole public exponent is used; e = 0 and a modulus
  // that cannot carry a ring (one, even) never verify.
  [[nodiscard]] Status Verify(const uint8_t* hash, uint32_t hashLen, const ISignature* sig) noexcept override;
  [[nodiscard]] Status Clone(IDSPublicKey** out) const noexcept override;

  [[nodiscard]] const Reg& Modulus() const noexcept { return n_; }
  [[nodiscard]] const Reg& Exponent() const noexcept { return e_; }

 private:
  TRSAVerifier(SigAlgorithmId id, IFSystemParamsPtr<N> params) noexcept : Base(id), params_(std::move(params)) {}

  using Base::id_;
  Reg n_;
  Reg e_;
  uint8_t hasKey_ = 0;
  IFSystemParamsPtr<N> params_;

  friend class TRSASigner<N, Num, Scheme>;
};

template <unsigned N, class Num>
using TRSA1Signer = TRSASigner<N, Num, kSigSchemeRsa1>;
template <unsigned N, class Num>
using TRSA2Signer = TRSASigner<N, Num, kSigSchemeRsa2>;
template <unsigned N, class Num>
using TRSA1Verifier = TRSAVerifier<N, Num, kSigSchemeRsa1>;
template <unsigned N, class Num>
using TRSA2Verifier = TRSAVerifier<N, Num, kSigSchemeRsa2>;

// The instances: every modulus size (crypto/mp/sizes.h), every variant,
// both schemes (built in rsa_keys_<N>.cpp).
#define LUMVARIN_RSA_CLASSES(T, M)                                  \
  T class TRSASigner<M, TLargeNum<M>, kSigSchemeRsa1>;              \
  T class TRSASigner<M, TLargeNum<M>, kSigSchemeRsa2>;              \
  T class TRSASigner<M, TLargeNum2x<M>, kSigSchemeRsa1>;            \
  T class TRSASigner<M, TLargeNum2x<M>, kSigSchemeRsa2>;            \
  T class TRSASigner<M, TLargeNumMx<M>, kSigSchemeRsa1>;            \
  T class TRSASigner<M, TLargeNumMx<M>, kSigSchemeRsa2>;            \
  T class TRSAVerifier<M, TLargeNum<M>, kSigSchemeRsa1>;            \
  T class TRSAVerifier<M, TLargeNum<M>, kSigSchemeRsa2>;            \
  T class TRSAVerifier<M, TLargeNum2x<M>, kSigSchemeRsa1>;          \
  T class TRSAVerifier<M, TLargeNum2x<M>, kSigSchemeRsa2>;          \
  T class TRSAVerifier<M, TLargeNumMx<M>, kSigSchemeRsa1>;          \
  T class TRSAVerifier<M, TLargeNumMx<M>, kSigSchemeRsa2>;

#define LUMVARIN_RSA_EXTERN(M) LUMVARIN_RSA_CLASSES(extern template, M)
LUMVARIN_RSA_MODULUS_SIZES(LUMVARIN_RSA_EXTERN)
#undef LUMVARIN_RSA_EXTERN

}  // namespace lumvarin
