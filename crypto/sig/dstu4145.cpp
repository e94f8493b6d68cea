// DSTU 4145-2002 signing and verification (polynomial basis).
//
// Signing: h is the hash as a little-endian number (1 in place of 0) cut to
// m bits; with the pre-signature (e, Fe = x(e*G)), y = h*Fe in GF(2^m),
// r = the low L(n) - 1 bits of y and s = (e + d*r) mod n. The public key is
// Q = -d*G. Verification recomputes R = s*G + r*Q and accepts when the low
// L(n) - 1 bits of h*x(R) equal r.
#include "crypto/sig/dstu4145.h"

#include <cstring>
#include <new>

#include "crypto/core/wipe.h"
#include "crypto/ec/binary_verify_sum.h"
#include "crypto/ec/f2m_curve.h"
#include "crypto/ec/point_validation.h"
#include "crypto/ec/scalar_draw.h"
#include "crypto/field/f2m_field.h"
#include "crypto/field/fp_field.h"
#include "crypto/mp/parallel.h"
#include "crypto/mp/shift.h"
#include "crypto/mp/word_kernels.h"
#include "crypto/sig/curve_params.h"

namespace lumvarin {

namespace {

template <unsigned Bits>
void LoadNumber(TNumberStorage<Bits>& num, const uint8_t* bytes, uint32_t len) noexcept {
  num.Clear();
  std::memcpy(num.words, bytes, len);
}

// h := the hash as an element of GF(2^m): 1 in place of a zero value, then
// bits 0 .. m-1 kept. kOutOfRange for a hash longer than B bytes.
template <unsigned m>
Status LoadHash(TBigPoly<m>& h, const uint8_t* hash, uint32_t len, const IField<m>& field) noexcept {
  constexpr size_t W = TDstu4145Sizes<m>::W;
  if (const Status st = LoadLittleEndian(h, hash, len); st != kOk) return st;
  if (ZeroWords<W>(h.words)) h.words[0] = 1;
  ClearWordsFrom<W>(h);
  TruncateAboveBit(h, static_cast<uint32_t>(field.GetBitLength() - 1));
  return kOk;
}

// p := the point of a public-key or base-point string: decoded, then
// decompressed when the string holds a compressed form. A compressed value
// with bits at or above m is refused before decompression, which would
// otherwise drop them.
template <unsigned m>
Status DecodePoint(const IEllipticCurveEquation<m, TBigPoly<m>>& curve, const uint8_t* bytes, uint32_t len,
                   uint8_t prefix, TAffineECPoint<m, TBigPoly<m>>& p) noexcept {
  if (const Status st = p.Decode(bytes, len, prefix); st != kOk) return st;
  const int f = p.GetFormat();
  if (f == kECPointSingleValue || f == kECPointPrefixEven || f == kECPointPrefixOdd) {
    if (!ecvalidate::CanonicalCoordinate<m>(p.x)) return kPointInvalid;
    return curve.Decompress(p.x, p, static_cast<uint8_t>(f));
  }
  return kOk;
}

}  // namespace

// ---------------------------------------------------------------------------
// Domain parameters

template <unsigned m>
TUASystemParams<m>::TUASystemParams(int row, uint8_t precompute, int threadMode, bool clmul)
    : precompute_(precompute), threadMode_(threadMode) {
  const CurveParamsRecord& rec = DSTU4145CurveTable[static_cast<size_t>(row)];
  m_ = rec.bits;
  a_ = rec.a;
  h_ = rec.h;
  if (g_.ImportXY(rec.gx, rec.gxLength, rec.gy, rec.gyLength) != kOk) throw std::bad_alloc();
  LoadNumber(b_, rec.b, rec.bLength);
  LoadNumber(f_, rec.modulus, rec.modulusLength);
  LoadNumber(n_, rec.n, rec.nLength);

  // The carry-less class also needs the shuffle and VEX forms its kernels
  // are compiled for.
  const bool carryless = clmul && F2mCarrylessAvailable();
  clmul_ = carryless ? 1 : 0;
  field_ = MakeF2mField<m, 0>(f_, carryless);
  orderField_ = MakeFpField<m>(n_);
  if (!field_ || !orderField_) throw std::bad_alloc();
  const auto a = static_cast<uint32_t>(a_);
  if (threadMode == kThreadSerial) {
    curve_ = MakeUAF2mEllipticCurveEquationW<m>(a, b_, field_.get(), orderField_.get());
  } else {
    EnableNestedParallelism();
    curve_ = MakeUAF2mEllipticCurveEquationWMx<m>(a, b_, field_.get(), orderField_.get());
  }
  if (!curve_) throw std::bad_alloc();
  group_.reset(MakeAdditiveGroup<m, TBigPoly<m>>(g_, n_, curve_, static_cast<uint32_t>(h_), precompute,
                                                 threadMode));
}

template <unsigned m>
TUASystemParams<m>::~TUASystemParams() {
  group_.reset();
  curve_.reset();
  orderField_.reset();
  field_.reset();
}

// ---------------------------------------------------------------------------
// Pre-signature

template <unsigned m>
void TPreSignature<m>::Clear() noexcept {
  WipeObject(e_);
  WipeObject(fe_);
  computed_ = 0;
}

template <unsigned m>
bool TPreSignature<m>::RepeatsLast() const noexcept {
  return EqualWords<Sizes::W>(fe_.words, lastFe_.words);
}

template <unsigned m>
bool TPreSignature<m>::ReduceNonce(TBigNum<m>& e) const noexcept {
  if (ZeroWords<Sizes::W>(e.words)) return true;
  order_->Reduce(e, e);
  if (!ZeroWords<Sizes::W>(e.words)) return true;
  WipeObject(e);
  return false;
}

template <unsigned m>
Status TPreSignature<m>::Import(const uint8_t* bytes, uint32_t len) noexcept {
  if (bytes == nullptr) return kNullPointer;
  if (len % 2 != 0 || len > 2 * Sizes::L) return kPreSignatureMissing;
  const uint32_t half = len / 2;
  TBigNum<m> e;
  TBigPoly<m> fe;
  static_cast<void>(LoadLittleEndian(e, bytes, half));
  static_cast<void>(LoadLittleEndian(fe, bytes + half, half));
  if (!ecvalidate::CanonicalCoordinate<m>(fe) || !ReduceNonce(e)) {
    WipeObject(e);
    return kPreSignatureMissing;
  }
  e_ = e;
  WipeObject(e);
  fe_ = fe;
  used_ = 0;
  computed_ = 0;
  return kOk;
}

template <unsigned m>
Status TPreSignature<m>::Export(uint8_t* out, uint32_t* len) const noexcept {
  if (len == nullptr) return kNullPointer;
  if (used_ != 0) return kPreSignatureMissing;
  const uint32_t capacity = *len;
  *len = 2 * Sizes::L;
  if (out == nullptr) return kNullPointer;
  if (capacity < 2 * Sizes::L) return kOutOfRange;
  std::memcpy(out, e_.words, Sizes::L);
  std::memcpy(out + Sizes::L, fe_.words, Sizes::L);
  std::memset(out + 2 * Sizes::L, 0, capacity - 2 * Sizes::L);
  return kOk;
}

template <unsigned m>
Status TPreSignature<m>::ExportPart(uint32_t part, uint8_t* out, uint32_t* len, uint32_t) const noexcept {
  if (part > 1) return kParamNotSupported;
  if (len == nullptr) return kNullPointer;
  if (used_ != 0) return kPreSignatureMissing;
  if (out == nullptr || *len < Sizes::L) {
    *len = Sizes::L;
    return kOutOfRange;
  }
  std::memcpy(out, part == 0 ? e_.words : fe_.words, Sizes::L);
  *len = Sizes::L;
  return kOk;
}

template <unsigned m>
Status TPreSignature<m>::ImportPart(uint32_t part, const uint8_t* bytes, uint32_t len, uint32_t) noexcept {
  if (part > 1) return kParamNotSupported;
  if (bytes == nullptr || len == 0) {
    if (part == 0) {
      WipeObject(e_);
    } else {
      WipeObject(fe_);
    }
    computed_ = 0;
    return kOk;
  }
  Status st;
  if (part == 0) {
    if (len > Sizes::L) return kOutOfRange;
    TBigNum<m> e;
    st = LoadLittleEndian(e, bytes, len);
    if (st == kOk && !ReduceNonce(e)) st = kPreSignatureMissing;
    if (st == kOk) e_ = e;
    WipeObject(e);
  } else {
    TBigPoly<m> fe;
    st = LoadLittleEndian(fe, bytes, len);  // up to B bytes, else kOutOfRange
    if (st == kOk && !ecvalidate::CanonicalCoordinate<m>(fe)) st = kPreSignatureMissing;
    if (st == kOk) fe_ = fe;
  }
  if (st == kOk) {
    used_ = 0;
    computed_ = 0;
  }
  return st;
}

// ---------------------------------------------------------------------------
// Signing key

template <unsigned m>
TDSTU4145Signer<m>::~TDSTU4145Signer() {
  WipeObject(d_);
}

template <unsigned m>
Status TDSTU4145Signer<m>::ImportKey(const uint8_t* bytes, uint32_t len, uint8_t check, uint32_t) noexcept {
  if (bytes == nullptr) return kNullPointer;
  if (len > Sizes::B) return kOutOfRange;
  // The key is kept modulo n, so that Sign, DerivePublicKey and ExportKey
  // all use that one d, even for one imported without the range check.
  TBigNum<m> d, reduced;
  const Status st =
      LoadPrivateScalar(*params_->GetOrderField(), *params_->GetOrder(), bytes, len, check, d, reduced);
  if (st == kOk) {
    d_ = reduced;
    hasKey_ = 1;
  } else {
    WipeObject(d_);
    hasKey_ = 0;
  }
  WipeObject(d);
  WipeObject(reduced);
  return st;
}

template <unsigned m>
Status TDSTU4145Signer<m>::ExportKey(uint8_t* out, uint32_t* len, uint32_t) const noexcept {
  return ExportPrivateScalar(d_, hasKey_ != 0, out, len);
}

template <unsigned m>
Status TDSTU4145Signer<m>::GenerateKey() noexcept {
  if (rng_ == nullptr) return kNotInitialised;
  TBigNum<m> d;
  if (const Status st = DrawNonZeroScalar(*params_->GetOrderField(), rng_, d); st != kOk) return st;
  d_ = d;
  WipeObject(d);
  hasKey_ = 1;
  return kOk;
}

template <unsigned m>
Status TDSTU4145Signer<m>::CreatePublicKey(IDSPublicKey** out) const noexcept {
  if (out == nullptr) return kNullPointer;
  *out = NewDSTU4145Verifier<m>(id_, params_);
  return *out == nullptr ? kNoMemory : kOk;
}

template <unsigned m>
Status TDSTU4145Signer<m>::DerivePublicKey(IDSPublicKey** out) const noexcept {
  if (out == nullptr) return kNullPointer;
  *out = nullptr;
  if (hasKey_ == 0) return kNoKey;
  Affine q;
  params_->GetGroup()->MulBaseSecret(d_, q);  // d is below n from every import
  params_->GetCurve()->Negate(q);
  uint8_t encoded[2 * Sizes::L + 1];
  uint32_t len = sizeof encoded;
  if (q.Encode(encoded, &len, kECPointWithPrefix) != kOk) return kDerivedPublicKeyRejected;
  IDSPublicKey* pub = NewDSTU4145Verifier<m>(id_, params_);
  if (pub == nullptr) return kNoMemory;
  if (pub->ImportKey(encoded, len, 0, kPointPrefixedXY) != kOk) {
    static_cast<void>(pub->Release());
    return kDerivedPublicKeyRejected;
  }
  *out = pub;
  return kOk;
}

template <unsigned m>
void TDSTU4145Signer<m>::NonceX(const TBigNum<m>& e, TBigPoly<m>& fe) const noexcept {
  Affine r;
  params_->GetGroup()->MulBaseSecret(e, r);
  params_->GetCurve()->XModOrder(r, fe);
  WipeObject(r);
}

template <unsigned m>
Status TDSTU4145Signer<m>::ComputePreSignature() noexcept {
  // Fe from a stored e: the caller chose the nonce (known answers).
  if (!ZeroWords<Sizes::W>(pre_.e_.words) && ZeroWords<Sizes::W - 1>(pre_.fe_.words)) {
    NonceX(pre_.e_, pre_.fe_);  // e reduced at import
    if (ZeroWords<Sizes::W - 1>(pre_.fe_.words) || pre_.RepeatsLast()) {
      pre_.Clear();
      return kPreSignatureMissing;
    }
    return kOk;
  }
  // A nonce whose Fe is zero signs nothing, and one that repeats the last
  // signature's Fe would give the key away: both are drawn again.
  const Status st = DrawNonZeroScalar(*params_->GetOrderField(), rng_, pre_.e_, [&](const TBigNum<m>& e) {
    NonceX(e, pre_.fe_);
    return !ZeroWords<Sizes::W - 1>(pre_.fe_.words) && !pre_.RepeatsLast();
  });
  if (st != kOk) pre_.Clear();
  return st;
}

template <unsigned m>
Status TDSTU4145Signer<m>::PrepareSign() noexcept {
  ready_ = 0;
  if (rng_ == nullptr) return kNotInitialised;
  if (const Status st = ComputePreSignature(); st != kOk) return st;
  pre_.computed_ = 1;
  pre_.baseX_ = params_->GetBasePoint()->x;
  pre_.used_ = 0;
  ready_ = 1;
  return kOk;
}

template <unsigned m>
Status TDSTU4145Signer<m>::Sign(const uint8_t* hash, uint32_t hashLen, ISignature* sig) noexcept {
  if (hash == nullptr || sig == nullptr) return kNullPointer;
  if (hasKey_ == 0) return kNoKey;
  if (ready_ == 0 || pre_.used_ != 0) return kPreSignatureMissing;
  if (rng_ == nullptr) return kNotInitialised;
  auto* value = dynamic_cast<TECSignature<m>*>(sig);
  if (value == nullptr) return kOutOfRange;
  if (hashLen > Sizes::B) return kOutOfRange;
  // A pair that PrepareSign did not make (imported whole or in parts, or
  // one part replaced), or made for a base point of another x (SetParam or
  // GenerateParam since, also through a clone), signs only when its Fe is
  // x(e*G): any other Fe gives an r that the s of e does not match. Refused
  // before anything is used, so that the caller may still put the right
  // part in. A zero e is refused below.
  const bool current =
      pre_.computed_ != 0 && EqualWords<Sizes::W>(pre_.baseX_.words, params_->GetBasePoint()->x.words);
  if (!current && !ZeroWords<Sizes::W>(pre_.e_.words)) {
    TBigPoly<m> x;
    NonceX(pre_.e_, x);
    const bool matches = EqualWords<Sizes::W>(x.words, pre_.fe_.words);
    WipeObject(x);
    if (!matches) return kPreSignatureMissing;
  }

  // From here on the pre-signature is used, whatever the outcome.
  ready_ = 0;
  pre_.used_ = 1;
  // A zero e (none drawn or imported, or wiped by the last signature) would
  // make s = r d, a signature no key verifies.
  if (pre_.RepeatsLast() || ZeroWords<Sizes::W>(pre_.e_.words)) {
    pre_.Clear();
    return kPreSignatureMissing;
  }
  const IField<m>& field = *params_->GetField();
  const IField<m>& order = *params_->GetOrderField();
  TBigPoly<m> h;
  static_cast<void>(LoadHash(h, hash, hashLen, field));

  TBigPoly<m> y;
  field.Mul(h, pre_.fe_, y);
  pre_.lastFe_ = pre_.fe_;
  TBigNum<m>& r = value->r;
  TBigNum<m>& s = value->s;
  r.Clear();
  std::memcpy(r.words, y.words, 4 * Sizes::W);
  TruncateAboveBit(r, static_cast<uint32_t>(order.GetBitLength() - 1));
  Status st = kOk;
  if (ZeroWords<Sizes::W>(r.words)) {
    st = kPreSignatureMissing;
  } else {
    order.Mul(r, d_, s);
    order.AddInPlace(pre_.e_, s);
    if (ZeroWords<Sizes::W>(s.words)) st = kPreSignatureMissing;
  }
  pre_.Clear();
  if (st != kOk) {
    r.Clear();
    s.Clear();
  }
  return st;
}

template <unsigned m>
Status TDSTU4145Signer<m>::GetParam(uint32_t index, uint8_t* out, uint32_t* len, uint32_t format) const noexcept {
  if (index != 0) return kParamNotSupported;
  if (format > 1) return kFormatNotSupported;
  return params_->GetBasePoint()->Encode(out, len, static_cast<uint8_t>(format));
}

template <unsigned m>
Status TDSTU4145Signer<m>::GenerateParam(uint32_t index) noexcept {
  if (index != 0) return kParamNotSupported;
  if (rng_ == nullptr) return kNotInitialised;
  return params_->GenerateBasePoint(rng_);
}

template <unsigned m>
Status TDSTU4145Signer<m>::SetParam(uint32_t index, const uint8_t* bytes, uint32_t len, uint32_t format) noexcept {
  if (index != 0) return kParamNotSupported;
  if (bytes == nullptr) return kNullPointer;
  if (format > 1) return kOptionNotAccepted;
  Affine g;
  if (const Status st = DecodePoint(*params_->GetCurve(), bytes, len, static_cast<uint8_t>(format), g);
      st != kOk) {
    return st;
  }
  // The group validates the point and adopts it (its comb table follows);
  // the parameters' copy then reports what is used.
  if (const Status st = params_->GetGroup()->SetGenerator(g); st != kOk) return st;
  CopyAffinePoint(*params_->GetBasePoint(), g);
  return kOk;
}

template <unsigned m>
Status TDSTU4145Signer<m>::Clone(IDSPrivateKey** out) const noexcept {
  if (out == nullptr) return kNullPointer;
  *out = nullptr;
  auto* copy = NewDSTU4145Signer<m>(id_, rng_, params_);
  if (copy == nullptr) return kNoMemory;
  if (hasKey_ != 0) copy->d_ = d_;
  // The clone refuses the last nonce too: it signs with the same key.
  copy->pre_.lastFe_ = pre_.lastFe_;
  copy->hasKey_ = hasKey_;
  *out = copy;
  return kOk;
}

// ---------------------------------------------------------------------------
// Verification key

template <unsigned m>
Status TDSTU4145Verifier<m>::ImportKey(const uint8_t* bytes, uint32_t len, uint8_t validate,
                                       uint32_t format) noexcept {
  if (bytes == nullptr) return kNullPointer;
  const auto& curve = *params_->GetCurve();
  Affine q;
  Status st = DecodePoint(curve, bytes, len, format == 1 ? kECPointWithPrefix : 0, q);
  if (st == kOk) {
    st = validate == 1 ? ValidatePublicPoint(curve, *params_->GetGroup(), q)
                       : ScreenPublicPoint(curve, static_cast<uint32_t>(params_->GetCofactor()), q);
  }
  if (st == kOk) CopyAffinePoint(q_, q);
  hasKey_ = st == kOk ? 1 : 0;
  return st;
}

template <unsigned m>
Status TDSTU4145Verifier<m>::ExportKey(uint8_t* out, uint32_t* len, uint32_t format) const noexcept {
  if (format > 3) return kFormatNotSupported;
  if (hasKey_ == 0) return kNoKey;
  if (format <= 1) {
    if (out == nullptr) {
      *len = 2 * Sizes::L + format;
      return kNullPointer;
    }
    return q_.Encode(out, len, static_cast<uint8_t>(format));
  }
  const uint32_t need = format == kPointCompressed ? Sizes::L : Sizes::L + 1;
  const uint32_t capacity = *len;
  *len = need;
  if (out == nullptr) return kNullPointer;
  if (capacity < need) return kOutOfRange;
  typename IEllipticCurveEquation<m, TBigPoly<m>>::Value value;
  const auto* curve = params_->GetCurve();
  if (format == kPointCompressed) {
    static_cast<void>(curve->Compress(q_, value, kCompressSingleValue));
    std::memcpy(out, value.words, Sizes::L);
  } else {
    out[0] = static_cast<uint8_t>(curve->Compress(q_, value, kCompressPrefixed));
    std::memcpy(out + 1, value.words, Sizes::L);
  }
  return kOk;
}

template <unsigned m>
Status TDSTU4145Verifier<m>::Verify(const uint8_t* hash, uint32_t hashLen, const ISignature* sig) noexcept {
  const TECSignature<m>* value = nullptr;
  if (const Status st = CheckedSignatureValue(hash, sig, hasKey_ != 0, *params_->GetOrder(), value); st != kOk) {
    return st;
  }
  const TBigNum<m>& r = value->r;
  const TBigNum<m>& s = value->s;
  const IField<m>& field = *params_->GetField();
  TBigPoly<m> h;
  if (const Status st = LoadHash(h, hash, hashLen, field); st != kOk) return st;

  auto* group = params_->GetGroup();
  const auto* curve = params_->GetCurve();
  Affine a;
  // s·G and r·Q side by side, without waiting for a helper that has not
  // started; both stay projective and the sum is converted once.
  if (const auto* binary = dynamic_cast<const TF2mEllipticCurveEquationW<m, TBigPoly<m>>*>(curve)) {
    BinaryVerifySum<m>(*group, *binary, s, r, q_, a);
  } else {
    Affine b;
    group->MulBase(s, a);
    curve->Mul(q_, r, b);
    curve->Add(a, b, a);
  }

  TBigPoly<m> y;
  field.Mul(h, a.x, y);
  TruncateAboveBit(y, static_cast<uint32_t>(params_->GetOrderField()->GetBitLength() - 1));
  return EqualWords<Sizes::W>(y.words, r.words) ? kOk : kSignatureInvalid;
}

template <unsigned m>
Status TDSTU4145Verifier<m>::Clone(IDSPublicKey** out) const noexcept {
  if (out == nullptr) return kNullPointer;
  *out = nullptr;
  auto* copy = NewDSTU4145Verifier<m>(id_, params_);
  if (copy == nullptr) return kNoMemory;
  if (hasKey_ != 0) CopyAffinePoint(copy->q_, q_);
  copy->hasKey_ = hasKey_;
  *out = copy;
  return kOk;
}

#define LUMVARIN_DSTU4145_INSTANCE(M)   \
  template class TUASystemParams<M>;    \
  template class TPreSignature<M>;      \
  template class TDSTU4145Signer<M>;    \
  template class TDSTU4145Verifier<M>;
LUMVARIN_DSTU4145_DEGREES(LUMVARIN_DSTU4145_INSTANCE)
#undef LUMVARIN_DSTU4145_INSTANCE

}  // namespace lumvarin
