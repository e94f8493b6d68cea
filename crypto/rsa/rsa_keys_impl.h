// Bodies of the RSA key objects; included only by the files that build the
// instances (rsa_keys_<N>.cpp).
#pragma once

#include <cstring>
#include <new>
#include <utility>

#include "crypto/core/wipe.h"
#include "crypto/mp/byte_import.h"
#include "crypto/mp/shift.h"
#include "crypto/mp/word_kernels.h"
#include "crypto/rsa/rsa_crt.h"
#include "crypto/rsa/rsa_keygen.h"
#include "crypto/rsa/rsa_keys.h"
#include "crypto/rsa/rsa_rings.h"

namespace lumvarin {

namespace rsa_detail {

// The low `bytes` bytes of a register, written to out.
template <unsigned N>
inline void StoreLow(const TBigReg<N>& r, uint8_t* out, uint32_t bytes) noexcept {
  // Copies the words as they lie in memory, so the output matches what LoadLittleEndian reads back
  // only where the platform itself stores words low byte first.
  std::memcpy(out, r.words, bytes);
}

// Shifts instead of copying, so the byte order is fixed: 65537 = 0x00010001 is written as 01 00 01
// 00. N cannot be deduced from the arguments, so callers name it.
template <unsigned N>
inline void StoreWord(uint32_t v, uint8_t* out) noexcept {
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(v >> 8);
  out[2] = static_cast<uint8_t>(v >> 16);
  out[3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t LoadWord(const uint8_t* p) noexcept {
  // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would
  // overflow in the shift by 24.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The low words of an e register holding the word e.
template <unsigned N>
inline void SetExponentRegister(TBigReg<N>& reg, uint32_t e) noexcept {
  // Clears the single-width words only. The words above them keep their content, so an e register
  // is to be read through its low N/8 bytes.
  for (size_t i = 0; i < TBigReg<N>::kSingleWords; ++i) reg.words[i] = 0;
  reg.words[0] = e;
}

// Copies every word of a register (values, and a key's secrets: the
// destination is overwritten in full).
template <unsigned N>
inline void CopyRegister(TBigReg<N>& dst, const TBigReg<N>& src) noexcept {
  std::memcpy(dst.words, src.words, sizeof(dst.words));
}

// The values SetParam accepts. 0 is among them and means no exponent: DerivePublicKey then
// refuses. ImportKey does not consult this list and takes any e.
inline bool IsAllowedPublicExponent(uint32_t v) noexcept {
  switch (v) {
    case 0: case 3: case 5: case 17: case 31: case 47: case 257: case 65537:
      return true;
    default:
      return false;
  }
}

}  // namespace rsa_detail

// The CRT group p, q, dP, dQ, qInv of a private key, copied register by
// register.
template <unsigned N>
inline void CopyCrtComponents(TBigReg<N>* const dst[5], const TBigReg<N>* const src[5]) noexcept {
  // Pairs the entries by position, so both arrays must name the registers in the same order.
  for (int i = 0; i < 5; ++i) rsa_detail::CopyRegister(*dst[i], *src[i]);
}

// ---------------------------------------------------------------------------
// Private key

template <unsigned N, class Num, uint32_t Scheme>
TRSASigner<N, Num, Scheme>::TRSASigner(SigAlgorithmId id, IRNG* rng, IFSystemParamsPtr<N> params) noexcept
    : Base(id), rng_(rng), params_(std::move(params)), eWord_(params_->GetPublicExponent()) {}

template <unsigned N, class Num, uint32_t Scheme>
TRSASigner<N, Num, Scheme>* TRSASigner<N, Num, Scheme>::Create(SigAlgorithmId id, IRNG* rng,
                                                             IFSystemParamsPtr<N> params) noexcept {
  // The constructor reads the exponent through params_, so null has to stop here. That read also
  // relies on params_ being declared before eWord_, since members are initialised in declaration
  // order.
  if (params == nullptr) return nullptr;
  return new TRSASigner(id, rng, std::move(params));
}

template <unsigned N, class Num, uint32_t Scheme>
TRSASigner<N, Num, Scheme>::~TRSASigner() {
  WipeObject(d_);
  WipeObject(n_);
  WipeObject(p_);
  WipeObject(q_);
  WipeObject(dP_);
  WipeObject(dQ_);
  WipeObject(qInv_);
  ring_.reset();  // the rings wipe their exponents, digits and tables themselves
  crt_.reset();
}

// Null is an ordinary result and not an error: Sign takes a null crt_ to mean that it signs with
// d.
template <unsigned N, class Num, uint32_t Scheme>
typename TRSASigner<N, Num, Scheme>::CrtPtr TRSASigner<N, Num, Scheme>::MakeCrt(const Reg& n, const Reg& p,
                                                                             const Reg& q, const Reg& dP,
                                                                             const Reg& dQ, const Reg& qInv) noexcept {
  if constexpr (kCrtSigning) {
    return TRsaCrtPower<N>::Make(n, p, q, dP, dQ, qInv);
  } else {
    return nullptr;
  }
}

template <unsigned N, class Num, uint32_t Scheme>
typename TRSASigner<N, Num, Scheme>::RingPtr TRSASigner<N, Num, Scheme>::MakeSigningRing(const Reg& n,
                                                                                      const Reg& d) noexcept {
  return MakeRsaSigningRing<N, Num>(n, d);
}

// Tests the pair on the single base 2, using the d already recoded in the ring. With n = 33, d =
// 7, e = 3: 2^7 = 128 = 29 mod 33, and 29^3 = 24389 = 2 mod 33, so the pair matches.
template <unsigned N, class Num, uint32_t Scheme>
bool TRSASigner<N, Num, Scheme>::ExponentsMatch(Ring& ring, uint32_t e) noexcept {
  Reg x, s, t;
  x.words[0] = 2;
  ring.PowStored(x, s);
  ring.PowWord(s, e, t);
  // A one-word-or-smaller n reduces 2 itself; compare with 2 mod n.
  ring.Reduce(x, x);
  return CompareWords(AsConst<W>(t.Single()), x.Single()) == 0;
}

// Needs checkE_ != 0, which Sign ensures: a CRT power exists only for a key with a check exponent,
// and the path through d tests it first. The comparison is plain equality, so an m that is not
// reduced modulo n would fail even for a correct s.
template <unsigned N, class Num, uint32_t Scheme>
bool TRSASigner<N, Num, Scheme>::Checks(const Reg& s, const Reg& m) const noexcept {
  Reg t;
  check_.PowWord(s, checkE_, t);
  return CompareWords(AsConst<W>(t.Single()), m.Single()) == 0;
}

// Has no failure path: callers test the key and build the ring beforehand, which is what keeps the
// old key intact on errors. The one allocation that may fail here, the CRT power, merely leaves
// crt_ null.
template <unsigned N, class Num, uint32_t Scheme>
void TRSASigner<N, Num, Scheme>::Commit(const TRsaKeyMaterial<N>& key, RingPtr ring) noexcept {
  using rsa_detail::CopyRegister;
  CopyRegister(n_, key.n);
  CopyRegister(nCopy_, key.n);
  CopyRegister(d_, key.d);
  if (key.hasExponent) {
    eWord_ = key.e;
    rsa_detail::SetExponentRegister(eReg_, key.e);
  } else {
    // eReg_ keeps its old value here. That value is not used, because DerivePublicKey stops at a
    // zero eWord_ and SetParam writes the word and the register together.
    eWord_ = 0;
  }
  if (key.hasCrt) {
    TBigReg<N>* const dst[5] = {&p_, &q_, &dP_, &dQ_, &qInv_};
    const TBigReg<N>* const src[5] = {&key.p, &key.q, &key.dP, &key.dQ, &key.qInv};
    CopyCrtComponents<N>(dst, src);
  }
  ring_ = std::move(ring);  // the previous ring wipes itself as it goes
  // Kept apart from eWord_ because SetParam may change that setting later, while signatures must
  // still be checked with the exponent that belongs to d.
  checkE_ = key.hasExponent ? key.e : 0;
  check_ = rsa_detail::TRsaPublicPower<N>(key.n);
  // Only a checked key signs by the CRT; without memory for it, with d.
  crt_ = key.hasCrt && checkE_ != 0 ? MakeCrt(key.n, key.p, key.q, key.dP, key.dQ, key.qInv) : nullptr;
  hasKey_ = 1;
}

template <unsigned N, class Num, uint32_t Scheme>
Status TRSASigner<N, Num, Scheme>::InstallKey(const TRsaKeyMaterial<N>& key) noexcept {
  // Tested before the ring is built, since a Montgomery ring needs an odd modulus. d must be odd
  // because it inverts e modulo an even number, which no even d can do.
  if (!IsUsableRsaModulus(key.n) || (key.d.words[0] & 1u) == 0) return kPrivateKeyInvalid;
  return InstallKey(key, MakeSigningRing(key.n, key.d));
}

template <unsigned N, class Num, uint32_t Scheme>
Status TRSASigner<N, Num, Scheme>::InstallKey(const TRsaKeyMaterial<N>& key, RingPtr ring) noexcept {
  // Repeated because callers with a ring of their own enter here directly. Nothing compares that
  // ring with the key: built on other values, it would sign with those.
  if (!IsUsableRsaModulus(key.n) || (key.d.words[0] & 1u) == 0) return kPrivateKeyInvalid;
  if (ring == nullptr) return kNoMemory;
  Commit(key, std::move(ring));
  return kOk;
}

template <unsigned N, class Num, uint32_t Scheme>
Status TRSASigner<N, Num, Scheme>::ImportKey(const uint8_t* bytes, uint32_t len, uint8_t check,
                                             uint32_t format) noexcept {
  if (bytes == nullptr) return kNullPointer;
  if (format >= 2) return kFormatNotSupported;
  // Everything is parsed into this local first, so a refused blob leaves the object untouched, and
  // the destructor wipes the parsed secrets on every return.
  TRsaKeyMaterial<N> key;
  if (format == 0) {
    // An odd length loses its last byte: for N = 512, 128 and 129 bytes both give halves of 64,
    // and 130 gives 65, which is refused.
    const uint32_t h = len / 2;
    if (h > B) return kOutOfRange;
    (void)LoadLittleEndian(key.n, bytes, h);
    (void)LoadLittleEndian(key.d, bytes + h, h);
    if ((key.d.words[0] & 1u) == 0) return kPrivateKeyInvalid;
  } else {
    // The lower bound also keeps len - 4 from wrapping around below.
    if (len < 4 || len > kFormat1Bytes) return kOutOfRange;
    // The field size follows from the length, and so do all offsets. For N = 512, 452 bytes give m
    // = 64 with e at byte 64; 451 bytes give m = 63 and e is read from byte 63.
    const uint32_t m = (len - 4) / 7;
    (void)LoadLittleEndian(key.n, bytes, m);
    key.e = rsa_detail::LoadWord(bytes + m);
    key.hasExponent = true;
    (void)LoadLittleEndian(key.d, bytes + m + 4, m);
    if ((key.d.words[0] & 1u) == 0) return kPrivateKeyInvalid;
    TBigReg<N>* const crt[5] = {&key.p, &key.q, &key.dP, &key.dQ, &key.qInv};
    // The + 4 skips the e word. With m = 64, p starts at 2 * 64 + 4 = 132 and qInv at 6 * 64 + 4 =
    // 388, ending at 452.
    for (uint32_t i = 0; i < 5; ++i) (void)LoadLittleEndian(*crt[i], bytes + (i + 2) * m + 4, m);
    key.hasCrt = true;
  }
  // The signing ring needs an odd modulus above 1.
  if (!IsUsableRsaModulus(key.n)) return kPrivateKeyInvalid;
  // Built here and not through InstallKey, because the exponent test needs the ring before the
  // object may change.
  RingPtr ring = MakeSigningRing(key.n, key.d);
  if (ring == nullptr) return kNoMemory;
  if (format == 1 && check == 1 && !ExponentsMatch(*ring, key.e)) return kPrivateKeyInvalid;
  Commit(key, std::move(ring));
  return kOk;
}

template <unsigned N, class Num, uint32_t Scheme>
Status TRSASigner<N, Num, Scheme>::ExportKey(uint8_t* out, uint32_t* len, uint32_t format) const noexcept {
  if (format >= 2) return kFormatNotSupported;
  if (len == nullptr) return kNullPointer;
  const uint32_t need = format == 0 ? kFormat0Bytes : kFormat1Bytes;
  // A size query: the needed length is stored, yet the status is kNullPointer. It comes before the
  // key test, so it works on an object without a key too.
  if (out == nullptr) {
    *len = need;
    return kNullPointer;
  }
  if (hasKey_ == 0) return kNoKey;
  if (*len < need) {
    *len = need;
    return kOutOfRange;
  }
  // Numbers go out at the full B bytes even if the key was imported from shorter ones, so the
  // exported length depends on the format alone.
  rsa_detail::StoreLow(n_, out, B);
  if (format == 0) {
    rsa_detail::StoreLow(d_, out + B, B);
  } else {
    // This is the current setting, not checkE_. After SetParam the blob carries the new value, and
    // an object importing it checks its signatures with that value.
    rsa_detail::StoreWord<N>(eWord_, out + B);
    const Reg* const rest[6] = {&d_, &p_, &q_, &dP_, &dQ_, &qInv_};
    for (uint32_t i = 0; i < 6; ++i) rsa_detail::StoreLow(*rest[i], out + (i + 1) * B + 4, B);
  }
  *len = need;
  return kOk;
}

template <unsigned N, class Num, uint32_t Scheme>
Status TRSASigner<N, Num, Scheme>::GenerateKey() noexcept {
  return GenerateRsaKeyPair(*this);
}

template <unsigned N, class Num, uint32_t Scheme>
Status TRSASigner<N, Num, Scheme>::CreatePublicKey(IDSPublicKey** out) const noexcept {
  // The new object shares the parameters but holds no key; it needs an ImportKey before it can be
  // exported.
  if (out == nullptr) return kNullPointer;
  *out = Verifier::Create(id_, params_);
  return *out == nullptr ? kNoMemory : kOk;
}

template <unsigned N, class Num, uint32_t Scheme>
Status TRSASigner<N, Num, Scheme>::DerivePublicKey(IDSPublicKey** out) const noexcept {
  if (out == nullptr) return kNullPointer;
  if (hasKey_ == 0) return kNoKey;
  // Must come before eReg_ is read: a key installed without an exponent may leave an older value
  // in that register.
  if (eWord_ == 0) return kDerivedPublicKeyRejected;
  Verifier* pub = Verifier::Create(id_, params_);
  *out = pub;
  if (pub == nullptr) return kNoMemory;
  // The public blob of the modulus copy and the e register, B bytes each.
  std::memcpy(pub->n_.words, nCopy_.words, B);
  // Takes the exponent setting, so a preceding SetParam decides the e of the derived key.
  std::memcpy(pub->e_.words, eReg_.words, B);
  pub->hasKey_ = 1;
  return kOk;
}

template <unsigned N, class Num, uint32_t Scheme>
Status TRSASigner<N, Num, Scheme>::Sign(const uint8_t* hash, uint32_t hashLen, ISignature* sig) noexcept {
  if (hash == nullptr) return kNullPointer;
  if (hasKey_ == 0 || ring_ == nullptr) return kNoKey;
  if (hashLen > B) return kOutOfRange;
  if (rng_ == nullptr) return kNotInitialised;
  if (sig == nullptr) return kNullPointer;
  auto* value = dynamic_cast<TIFSignature<N>*>(sig);
  if (value == nullptr) return kKindNotServed;
  Reg m;
  (void)LoadLittleEndian(m, hash, hashLen);
  if constexpr (Scheme == kSigSchemeRsa2) {
    // Both allowed nibbles are even. As n is odd, n - m is then odd, which lets Verify tell m from
    // n - m by the low four bits.
    const uint32_t nibble = m.words[0] & 0xF;
    if (nibble != 6 && nibble != 12) return kRsaRejected;
  }
  // The ring takes m modulo n; a base without an inverse (m = 0 mod n, or
  // sharing a prime with n) still gives m^d mod n. The check compares s^e
  // with m mod n, which only a representative of N/8 bytes can exceed.
  Reg residue;
  if (CompareWords(AsConst<W>(m.Single()), AsConst<W>(n_.Single())) >= 0) {
    ring_->Reduce(m, residue);
  } else {
    rsa_detail::CopyRegister(residue, m);
  }
  Reg s;
  bool done = false;
  // The CRT power is given the reduced value, while the ring below takes m and reduces it itself.
  if (crt_ != nullptr) {
    crt_->Power(residue, s);
    done = Checks(s, residue);
    // Lasts until another key is committed. As Sign changes the object here, concurrent calls on
    // one signer need a lock outside.
    if (!done) crt_.reset();  // d alone from now on, its result checked too
  }
  if (!done) {
    ring_->PowStored(m, s);
    // Without a check exponent the result passes on untested.
    if (checkE_ != 0 && !Checks(s, residue)) {
      WipeObject(s);
      // The zero left behind is a value that Verify refuses as out of range.
      WipeObject(value->Value());
      return kPrivateKeyInvalid;
    }
  }
  // The copy into the signature takes every storage word, so whatever the power left above the
  // single width must be cleared first.
  for (size_t i = W; i < Reg::kStorageWords; ++i) s.words[i] = 0;
  if constexpr (Scheme == kSigSchemeRsa2) {
    Reg t;
    SubWords<W>(t.Single(), n_.Single(), s.Single());
    // With n = 33, d = 7, m = 6: s = 6^7 mod 33 = 30 and t = 33 - 30 = 3, so 3 is stored.
    if (CompareWords(s.Single(), t.Single()) > 0) rsa_detail::CopyRegister(s, t);
  }
  rsa_detail::CopyRegister(value->Value(), s);
  return kOk;
}

template <unsigned N, class Num, uint32_t Scheme>
Status TRSASigner<N, Num, Scheme>::GetParam(uint32_t index, uint8_t* out, uint32_t* len,
                                            uint32_t /*format*/) const noexcept {
  if (index != 0) return kParamNotSupported;
  if (out == nullptr || len == nullptr) return kNullPointer;
  // The schemes report a short buffer with different codes, and unlike ExportKey the needed length
  // is not written back.
  if (*len < 4) return Scheme == kSigSchemeRsa1 ? kValueNotAcceptable : kOutOfRange;
  rsa_detail::StoreWord<N>(eWord_, out);
  *len = 4;
  return kOk;
}

template <unsigned N, class Num, uint32_t Scheme>
Status TRSASigner<N, Num, Scheme>::SetParam(uint32_t index, const uint8_t* bytes, uint32_t len,
                                            uint32_t /*format*/) noexcept {
  if (index != 0) return kParamNotSupported;
  if (bytes == nullptr) return kNullPointer;
  if (len < 4) return kOutOfRange;
  // Only the first four bytes count; a longer input is accepted and its rest ignored.
  const uint32_t v = rsa_detail::LoadWord(bytes);
  if (!rsa_detail::IsAllowedPublicExponent(v)) {
    return Scheme == kSigSchemeRsa1 ? kValueNotAcceptable : kRsaRejected;
  }
  // Word and register change together, because DerivePublicKey tests the one and copies the other.
  // The ring, checkE_ and check_ stay, so signatures do not change.
  eWord_ = v;
  rsa_detail::SetExponentRegister(eReg_, v);
  return kOk;
}

template <unsigned N, class Num, uint32_t Scheme>
Status TRSASigner<N, Num, Scheme>::Clone(IDSPrivateKey** out) const noexcept {
  if (out == nullptr) return kNullPointer;
  *out = nullptr;
  TRSASigner* copy = Create(id_, rng_, params_);
  if (copy == nullptr) return kNoMemory;
  if (hasKey_ != 0) {
    // The ring is built anew from n and d, and before any register is copied, so running out of
    // memory leaves just an empty object to delete.
    RingPtr ring = MakeSigningRing(n_, d_);
    if (ring == nullptr) {
      delete copy;
      return kNoMemory;
    }
    using rsa_detail::CopyRegister;
    CopyRegister(copy->n_, n_);
    CopyRegister(copy->d_, d_);
    TBigReg<N>* const dst[5] = {&copy->p_, &copy->q_, &copy->dP_, &copy->dQ_, &copy->qInv_};
    const TBigReg<N>* const src[5] = {&p_, &q_, &dP_, &dQ_, &qInv_};
    CopyCrtComponents<N>(dst, src);
    CopyRegister(copy->nCopy_, nCopy_);
    CopyRegister(copy->eReg_, eReg_);
    copy->eWord_ = eWord_;
    copy->ring_ = std::move(ring);
    copy->checkE_ = checkE_;
    copy->check_ = check_;
    // Follows the present state: a signer that dropped its CRT power after a failed check gives a
    // clone that signs with d as well.
    if (crt_ != nullptr) copy->crt_ = MakeCrt(n_, p_, q_, dP_, dQ_, qInv_);
    copy->hasKey_ = 1;
  }
  *out = copy;
  return kOk;
}

// ---------------------------------------------------------------------------
// Public key

template <unsigned N, class Num, uint32_t Scheme>
TRSAVerifier<N, Num, Scheme>* TRSAVerifier<N, Num, Scheme>::Create(SigAlgorithmId id,
                                                                 IFSystemParamsPtr<N> params) noexcept {
  if (params == nullptr) return nullptr;
  return new TRSAVerifier(id, std::move(params));
}

template <unsigned N, class Num, uint32_t Scheme>
Status TRSAVerifier<N, Num, Scheme>::ImportKey(const uint8_t* bytes, uint32_t len, uint8_t /*validate*/,
                                               uint32_t /*format*/) noexcept {
  if (bytes == nullptr) return kNullPointer;
  // Tests the whole length, not the halves, so one byte too many is refused here, whereas format 0
  // of the private key ignores it. No register has changed yet at this point.
  if (len > kBlobBytes) return kOutOfRange;
  const uint32_t h = len / 2;
  (void)LoadLittleEndian(n_, bytes, h);
  (void)LoadLittleEndian(e_, bytes + h, h);
  hasKey_ = 1;
  return kOk;
}

template <unsigned N, class Num, uint32_t Scheme>
Status TRSAVerifier<N, Num, Scheme>::ExportKey(uint8_t* out, uint32_t* len, uint32_t /*format*/) const noexcept {
  if (len == nullptr) return kNullPointer;
  // Same convention as for the private key: the size is stored, the status is kNullPointer, and no
  // key is needed.
  if (out == nullptr) {
    *len = kBlobBytes;
    return kNullPointer;
  }
  if (hasKey_ == 0) return kNoKey;
  if (*len < kBlobBytes) {
    *len = kBlobBytes;
    return kOutOfRange;
  }
  std::memcpy(out, n_.words, B);
  std::memcpy(out + B, e_.words, B);
  *len = kBlobBytes;
  return kOk;
}

template <unsigned N, class Num, uint32_t Scheme>
Status TRSAVerifier<N, Num, Scheme>::Verify(const uint8_t* hash, uint32_t hashLen,
                                            const ISignature* sig) noexcept {
  if (hash == nullptr) return kNullPointer;
  if (hashLen > B) return kOutOfRange;
  if (sig == nullptr) return kNullPointer;
  const auto* value = dynamic_cast<const TIFSignature<N>*>(sig);
  if (value == nullptr) return kKindNotServed;
  Reg s;
  // Takes the single-width words alone; the range tests and the power work on those.
  std::memcpy(s.words, value->Value().words, 4 * W);
  const auto n = AsConst<W>(n_.Single());
  // Range: RSA1 1 <= s < n (s = n would be 0 to every power); RSA2
  // 1 <= s <= floor(n/2).
  if constexpr (Scheme == kSigSchemeRsa1) {
    if (CompareWords(AsConst<W>(s.Single()), n) >= 0) return kOutOfRange;
  } else {
    Reg h;
    // For odd n, exactly one of s and n - s is at most floor(n/2), so a signature has one accepted
    // form. With n = 33 the bound is 16: 3 passes and 30 does not.
    ShiftRightOne<W>(h.Single(), n);
    if (CompareWords(AsConst<W>(s.Single()), AsConst<W>(h.Single())) > 0) return kOutOfRange;
  }
  if (IsZero(AsConst<W>(s.Single()))) return kOutOfRange;
  // No ring exists on a modulus of one or an even modulus, and no exponent
  // of zero proves anything.
  if (!IsUsableRsaModulus(n_) || IsZero(AsConst<W>(e_.Single()))) return kSignatureInvalid;
  Reg m;
  (void)LoadLittleEndian(m, hash, hashLen);
  Reg t;
  // Uses the full e register, so exponents wider than one word work, unlike the signer's one-word
  // check.
  RsaPublicPower<N>(n_, s, e_, t);
  if constexpr (Scheme == kSigSchemeRsa2) {
    // Undoes the choice of min(s, n - s): for odd e, (n - s)^e = n - m mod n. With n = 33, e = 3,
    // s = 3, m = 6: t = 27 has low bits 11, not 6, so t becomes 33 - 27 = 6 and matches.
    if ((t.words[0] & 0xF) != (m.words[0] & 0xF)) {
      SubWords<W>(t.Single(), n, AsConst<W>(t.Single()));
      if ((t.words[0] & 0xF) != (m.words[0] & 0xF)) return kSignatureInvalid;
    }
  }
  // The low bits only selected the candidate; the full-width comparison decides. m is compared as
  // loaded, without reduction modulo n.
  return CompareWords(AsConst<W>(t.Single()), AsConst<W>(m.Single())) == 0 ? kOk : kSignatureInvalid;
}

template <unsigned N, class Num, uint32_t Scheme>
Status TRSAVerifier<N, Num, Scheme>::Clone(IDSPublicKey** out) const noexcept {
  if (out == nullptr) return kNullPointer;
  *out = nullptr;
  TRSAVerifier* copy = Create(id_, params_);
  if (copy == nullptr) return kNoMemory;
  // The registers are copied only for a key that exists; a clone of an empty object is empty too
  // and still succeeds.
  if (hasKey_ != 0) {
    rsa_detail::CopyRegister(copy->n_, n_);
    rsa_detail::CopyRegister(copy->e_, e_);
  }
  copy->hasKey_ = hasKey_;
  *out = copy;
  return kOk;
}

}  // namespace lumvarin
