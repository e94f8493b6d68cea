// Member definitions of the ECDSA and EC-GDSA classes, included by the files
// that instantiate them for the prime and the binary sizes.
//
// Signing (FIPS 186-3 4.6, TR-03111 4.2.1.1 for EC-GDSA), with e the hash as
// a little-endian number reduced modulo n:
//   r = x(k·G) mod n,  ECDSA s = k^-1 (e + r d),  EC-GDSA s = (k r - e) d.
// Verification: R = u1·G + u2·Q with
//   ECDSA u1 = e s^-1, u2 = r s^-1;  EC-GDSA u1 = e r^-1, u2 = s r^-1,
// valid when x(R) mod n = r. The EC-GDSA public key is Q = d^-1·G.
#pragma once

#include <cstring>
#include <new>
#include <type_traits>

#include "crypto/core/wipe.h"
#include "crypto/ec/binary_verify_sum.h"
#include "crypto/ec/f2m_curve.h"
#include "crypto/ec/fp_curve.h"
#include "crypto/ec/point_validation.h"
#include "crypto/ec/scalar_draw.h"
#include "crypto/field/f2m_field.h"
#include "crypto/field/fp_field.h"
#include "crypto/mp/parallel.h"
#include "crypto/mp/word_kernels.h"
#include "crypto/rng/irng.h"
#include "crypto/sig/ecdsa.h"

namespace lumvarin {

namespace ecdsa {

// Signing attempts before giving up: an attempt fails only when s = 0
// (probability about 1/n) or its draws do, so reaching the bound means the
// generator keeps giving the same bytes. The draws themselves are bounded by
// DrawNonZeroScalar.
inline constexpr int kMaxSignAttempts = 16;

template <unsigned Bits>
void LoadNumber(TNumberStorage<Bits>& num, const uint8_t* bytes, uint32_t len) noexcept {
  num.Clear();
  if (bytes != nullptr && len <= 4 * TNumberStorage<Bits>::kStorageWords) std::memcpy(num.words, bytes, len);
}

inline const CurveParamsRecord& TableRow(ECCurveFamily family, int row) noexcept {
  const auto i = static_cast<size_t>(row);
  switch (family) {
    case ECCurveFamily::kFips1863Prime:
      return FIPS1863PrimeCurveTable[i];
    case ECCurveFamily::kFips1863Binary:
      return FIPS1863BinaryCurveTable[i];
    case ECCurveFamily::kRfc5639:
      break;
  }
  return RFC5639CurveTable[i];
}

[[nodiscard]] constexpr bool HasWordSumField(unsigned n) noexcept { return IsListed(kFips1863PrimeSizes, n); }

[[nodiscard]] constexpr bool ServedThreadMode(int mode) noexcept {
  return mode == kThreadSerial || mode == kThreadParallel || mode == kThreadParallelLoops;
}

}  // namespace ecdsa

// ---------------------------------------------------------------------------
// Domain parameters

template <unsigned N, class Num>
TECSystemParams<N, Num>::TECSystemParams(ECCurveFamily family, int row, uint8_t precompute, int threadMode,
                                         bool clmul) noexcept
    : family_(family), precompute_(precompute), threadMode_(threadMode) {
  const CurveParamsRecord& rec = ecdsa::TableRow(family, row);
  bits_ = rec.bits;
  a_ = rec.a;
  h_ = rec.h;
  static_cast<void>(g_.ImportXY(rec.gx, rec.gxLength, rec.gy, rec.gyLength));
  ecdsa::LoadNumber(b_, rec.b, rec.bLength);
  ecdsa::LoadNumber(modulus_, rec.modulus, rec.modulusLength);
  ecdsa::LoadNumber(n_, rec.n, rec.nLength);
  if (!ecdsa::ServedThreadMode(threadMode)) return;

  if constexpr (kBinary) {
    // The carry-less class also needs the shuffle and VEX forms its kernels
    // are compiled for.
    const bool carryless = clmul && F2mCarrylessAvailable();
    clmul_ = carryless ? 1 : 0;
    field_ = MakeF2mField<N, 1>(modulus_, carryless);
  } else {
    if constexpr (ecdsa::HasWordSumField(N)) {
      if (family == ECCurveFamily::kFips1863Prime) field_ = MakeMersenneFpField<N>(modulus_);
    }
    if (family != ECCurveFamily::kFips1863Prime) field_ = MakeFpField<N>(modulus_);
  }
  orderField_ = MakeFpField<N>(n_);
  if (field_ == nullptr || orderField_ == nullptr) return;

  const bool parallel = threadMode != kThreadSerial;
  if (parallel && family != ECCurveFamily::kRfc5639) EnableNestedParallelism();
  if constexpr (kBinary) {
    const auto a = static_cast<uint32_t>(a_);
    curve_ = parallel ? MakeF2mEllipticCurveEquationWMx<N>(a, b_, field_.get(), orderField_.get())
                      : MakeF2mEllipticCurveEquationW<N>(a, b_, field_.get(), orderField_.get());
  } else {
    curve_ = parallel ? MakeFpEllipticCurveEquationWMx<N>(a_, b_, field_.get(), orderField_.get())
                      : MakeFpEllipticCurveEquationW<N>(a_, b_, field_.get(), orderField_.get());
  }
  if (curve_ == nullptr) return;
  Group* group = MakeAdditiveGroup<N, Num>(g_, n_, curve_, static_cast<uint32_t>(h_), precompute, threadMode);
  try {
    group_.reset(group);  // deletes the group when the count cannot be allocated
  } catch (const std::bad_alloc&) {
    group_.reset();
  }
}

template <unsigned N, class Num>
TECSystemParams<N, Num>::~TECSystemParams() {
  group_.reset();
  curve_.reset();
  orderField_.reset();
  field_.reset();
}

template <unsigned N, class Num>
Status TECSystemParams<N, Num>::ValidatePoint(const Affine& p) const noexcept {
  return ValidatePublicPoint(*curve_, *group_, p);
}

template <unsigned N, class Num>
Status TECSystemParams<N, Num>::SetBasePoint(const Affine& p) noexcept {
  if (const Status st = group_->SetGenerator(p); st != kOk) return st;
  CopyAffinePoint(g_, p);
  return kOk;
}

template <unsigned N, class Num>
Status TECSystemParams<N, Num>::GenerateBasePoint(IRNG* rng) noexcept {
  if (rng == nullptr) return kNotInitialised;
  if (const Status st = rng->IsReady(); st != kOk) return st;
  return group_->GenerateBasePoint(rng, n_, g_);
}

// ---------------------------------------------------------------------------
// Signing key

namespace ecdsa {

// e := the hash as a little-endian number, reduced modulo n. len is at most
// B bytes (the caller tests it).
template <unsigned N>
void LoadHashValue(const IField<N>& order, const uint8_t* hash, uint32_t len, TBigNum<N>& e) noexcept {
  static_cast<void>(LoadLittleEndian(e, hash, len));
  order.Reduce(e, e);
}

// out := a^-1 mod n for a secret a in [1, n - 1], as b (a b)^-1 for a
// random b in [1, n - 1], so that the inversion, whose running time follows
// its operand, never sees a. The draw's status on failure (out untouched).
// out may be a.
template <unsigned N>
[[nodiscard]] Status InvertSecret(const IField<N>& order, IRNG* rng, const TBigNum<N>& a, TBigNum<N>& out) noexcept {
  TBigNum<N> blind;
  if (const Status st = DrawNonZeroScalar(order, rng, blind); st != kOk) return st;
  TBigNum<N> t;
  order.Mul(a, blind, t);
  order.Inverse(t, t);
  order.Mul(t, blind, out);
  WipeObject(t);
  WipeObject(blind);
  return kOk;
}

}  // namespace ecdsa

template <unsigned N, class Num, ECScheme S>
TECSigner<N, Num, S>::~TECSigner() {
  WipeObject(d_);
}

template <unsigned N, class Num, ECScheme S>
Status TECSigner<N, Num, S>::ImportKey(const uint8_t* bytes, uint32_t len, uint8_t check, uint32_t) noexcept {
  if (bytes == nullptr) return kNullPointer;
  if (len > Sizes::B) return kOutOfRange;
  TBigNum<N> d, reduced;
  const Status st =
      LoadPrivateScalar(*params_->GetOrderField(), *params_->GetOrder(), bytes, len, check, d, reduced);
  if (st == kOk) {
    d_ = d;
    hasKey_ = 1;
  } else {
    WipeObject(d_);
    hasKey_ = 0;
  }
  WipeObject(d);
  WipeObject(reduced);
  return st;
}

template <unsigned N, class Num, ECScheme S>
Status TECSigner<N, Num, S>::ExportKey(uint8_t* out, uint32_t* len, uint32_t) const noexcept {
  return ExportPrivateScalar(d_, hasKey_ != 0, out, len);
}

template <unsigned N, class Num, ECScheme S>
Status TECSigner<N, Num, S>::GenerateKey() noexcept {
  if (rng_ == nullptr) return kNotInitialised;
  if (const Status st = rng_->IsReady(); st != kOk) return st;
  const IField<N>& order = *params_->GetOrderField();
  TBigNum<N> d;
  if (const Status st = DrawNonZeroScalar(order, rng_, d); st != kOk) return st;
  // The inverse, a permutation of [1, n - 1].
  if (const Status st = ecdsa::InvertSecret(order, rng_, d, d); st != kOk) {
    WipeObject(d);
    return st;
  }
  d_ = d;
  hasKey_ = 1;
  WipeObject(d);
  return kOk;
}

template <unsigned N, class Num, ECScheme S>
Status TECSigner<N, Num, S>::CreatePublicKey(IDSPublicKey** out) const noexcept {
  if (out == nullptr) return kNullPointer;
  *out = NewECVerifier<N, Num, S>(id_, params_);
  return *out == nullptr ? kNoMemory : kOk;
}

template <unsigned N, class Num, ECScheme S>
Status TECSigner<N, Num, S>::DerivePublicKey(IDSPublicKey** out) const noexcept {
  if (out == nullptr) return kNullPointer;
  *out = nullptr;
  if (hasKey_ == 0) return kNoKey;
  const IField<N>& order = *params_->GetOrderField();
  TBigNum<N> k;
  ReduceScalar(order, d_, k);
  if constexpr (S == ECScheme::kEcgdsa) {
    // Without a working generator (a verification-only key) the inverse is
    // taken unblinded.
    if (ecdsa::InvertSecret(order, rng_, k, k) != kOk) order.Inverse(k, k);
  }
  Affine q;
  q.SetFormatFull();
  params_->GetGroup()->MulBaseSecret(k, q);  // k is the secret key or its inverse
  WipeObject(k);
  if (q.IsInfinity()) return kDerivedPublicKeyRejected;
  auto* pub = NewECVerifier<N, Num, S>(id_, params_);
  if (pub == nullptr) return kNoMemory;
  // k·G of a key in [1, n - 1] needs no validation.
  CopyAffinePoint(pub->q_, q);
  pub->q_.SetFormatFull();
  pub->hasKey_ = 1;
  *out = pub;
  return kOk;
}

template <unsigned N, class Num, ECScheme S>
Status TECSigner<N, Num, S>::PrepareSign() noexcept {
  if (rng_ == nullptr) return kNotInitialised;
  return rng_->IsReady();
}

template <unsigned N, class Num, ECScheme S>
Status TECSigner<N, Num, S>::Sign(const uint8_t* hash, uint32_t hashLen, ISignature* sig) noexcept {
  constexpr size_t W = Sizes::W;
  if (hash == nullptr || sig == nullptr) return kNullPointer;
  if (hasKey_ == 0) return kNoKey;
  if (rng_ == nullptr) return kNotInitialised;
  auto* value = dynamic_cast<TECSignature<N>*>(sig);
  if (value == nullptr) return kOutOfRange;
  if (hashLen > Sizes::B) return kOutOfRange;
  if (const Status st = rng_->IsReady(); st != kOk) return st;

  const IField<N>& order = *params_->GetOrderField();
  const auto& curve = *params_->GetCurve();
  auto& group = *params_->GetGroup();
  TBigNum<N> e;
  ecdsa::LoadHashValue(order, hash, hashLen, e);
  TBigNum<N> d;
  ReduceScalar(order, d_, d);

  TBigNum<N> k;
  TBigNum<N> r;
  TBigNum<N> s;
  Affine point;
  point.SetFormatFull();
  // A nonce is refused when x(k·G) mod n is 0 (k = 0 never comes). k·G
  // takes the group's fixed-time multiplication: k is secret.
  auto nonzeroR = [&](const TBigNum<N>& candidate) {
    group.MulBaseSecret(candidate, point);
    curve.XModOrder(point, r);
    return !ZeroWords<W>(r.words);
  };
  Status st = kEntropyFailed;
  bool done = false;
  for (int attempt = 0; attempt < ecdsa::kMaxSignAttempts && !done; ++attempt) {
    st = DrawNonZeroScalar(order, rng_, k, nonzeroR);
    if (st != kOk) break;
    if constexpr (S == ECScheme::kEcdsa) {
      st = ecdsa::InvertSecret(order, rng_, k, k);
      if (st != kOk) break;
      order.Mul(r, d, s);
      order.AddInPlace(e, s);
      order.Mul(s, k, s);
    } else {
      order.Mul(k, r, s);
      order.SubInPlace(e, s);
      order.Mul(s, d, s);
    }
    done = !ZeroWords<W>(s.words);
    st = done ? kOk : kEntropyFailed;
  }
  if (done) {
    value->r.Clear();
    value->s.Clear();
    std::memcpy(value->r.words, r.words, 4 * W);
    std::memcpy(value->s.words, s.words, 4 * W);
    st = kOk;
  }
  WipeObject(k);
  WipeObject(d);
  WipeObject(point);
  return st;
}

template <unsigned N, class Num, ECScheme S>
Status TECSigner<N, Num, S>::GetParam(uint32_t index, uint8_t* out, uint32_t* len, uint32_t format) const noexcept {
  if (index != 0) return kParamNotSupported;
  if (format > 1) return kFormatNotSupported;
  return params_->GetBasePoint()->Encode(out, len, static_cast<uint8_t>(format));
}

template <unsigned N, class Num, ECScheme S>
Status TECSigner<N, Num, S>::GenerateParam(uint32_t index) noexcept {
  if (index != 0) return kParamNotSupported;
  return params_->GenerateBasePoint(rng_);
}

template <unsigned N, class Num, ECScheme S>
Status TECSigner<N, Num, S>::SetParam(uint32_t index, const uint8_t* bytes, uint32_t len, uint32_t format) noexcept {
  if (index != 0) return kParamNotSupported;
  if constexpr (S == ECScheme::kEcgdsa) {
    static_cast<void>(bytes);
    static_cast<void>(len);
    return format <= 1 ? kNotSupported : kOptionNotAccepted;
  } else {
    if (bytes == nullptr) return kNullPointer;
    if (format > 1) return kOptionNotAccepted;
    if (len == 0) return kOutOfRange;
    Affine p;
    p.SetFormatFull();
    if (const Status st = p.Decode(bytes, len, static_cast<uint8_t>(format)); st != kOk) return st;
    const int f = p.GetFormat();
    if (f == kECPointSingleValue || f == kECPointPrefixEven || f == kECPointPrefixOdd) {
      if (const Status st = params_->GetCurve()->Decompress(p.x, p, static_cast<uint8_t>(f)); st != kOk) return st;
    }
    return params_->SetBasePoint(p);
  }
}

template <unsigned N, class Num, ECScheme S>
Status TECSigner<N, Num, S>::Clone(IDSPrivateKey** out) const noexcept {
  if (out == nullptr) return kNullPointer;
  *out = nullptr;
  auto* copy = new TECSigner(id_, rng_, params_);
  if (copy == nullptr) return kNoMemory;
  if (hasKey_ != 0) copy->d_ = d_;
  copy->hasKey_ = hasKey_;
  *out = copy;
  return kOk;
}

// ---------------------------------------------------------------------------
// Verification key

template <unsigned N, class Num, ECScheme S>
Status TECVerifier<N, Num, S>::ImportKey(const uint8_t* bytes, uint32_t len, uint8_t, uint32_t format) noexcept {
  if (bytes == nullptr) return kNullPointer;
  hasKey_ = 0;
  // An empty string holds no coordinate (read bare, it would stand for x = 0).
  if (len == 0) return kOutOfRange;
  Affine q;
  q.SetFormatFull();
  Status st = q.Decode(bytes, len, (format & 0xFF) == 1 ? kECPointWithPrefix : 0);
  if (st == kOk) {
    const int f = q.GetFormat();
    if (f == kECPointSingleValue || f == kECPointPrefixEven || f == kECPointPrefixOdd) {
      st = params_->GetCurve()->Decompress(q.x, q, static_cast<uint8_t>(f));
    }
  }
  if (st == kOk) st = params_->ValidatePoint(q);
  if (st == kOk) {
    CopyAffinePoint(q_, q);
    hasKey_ = 1;
  }
  return st;
}

template <unsigned N, class Num, ECScheme S>
Status TECVerifier<N, Num, S>::ExportKey(uint8_t* out, uint32_t* len, uint32_t format) const noexcept {
  if (format > kPointPrefixedCompressed) return kFormatNotSupported;
  if (hasKey_ == 0) return kNoKey;
  if (format <= kPointPrefixedXY) return q_.Encode(out, len, static_cast<uint8_t>(format));
  const uint32_t need = format == kPointCompressed ? Sizes::kCompressedBytes : Sizes::L + 1;
  const uint32_t capacity = *len;
  *len = need;
  if (out == nullptr) return kNullPointer;
  if (capacity < need) return kOutOfRange;
  typename IEllipticCurveEquation<N, Num>::Value value;
  const auto* curve = params_->GetCurve();
  if (format == kPointCompressed) {
    static_cast<void>(curve->Compress(q_, value, kCompressSingleValue));
    std::memcpy(out, value.words, need);
  } else {
    out[0] = static_cast<uint8_t>(curve->Compress(q_, value, kCompressPrefixed));
    std::memcpy(out + 1, value.words, Sizes::L);
  }
  return kOk;
}

template <unsigned N, class Num, ECScheme S>
Status TECVerifier<N, Num, S>::Verify(const uint8_t* hash, uint32_t hashLen, const ISignature* sig) noexcept {
  const TECSignature<N>* value = nullptr;
  if (const Status st = CheckedSignatureValue(hash, sig, hasKey_ != 0, *params_->GetOrder(), value); st != kOk) {
    return st;
  }
  const TBigNum<N>& r = value->r;
  const TBigNum<N>& s = value->s;
  if (hashLen > Sizes::B) return kOutOfRange;

  const IField<N>& order = *params_->GetOrderField();
  const auto* curve = params_->GetCurve();
  auto* group = params_->GetGroup();
  TBigNum<N> e;
  ecdsa::LoadHashValue(order, hash, hashLen, e);
  TBigNum<N> w;
  order.Inverse(S == ECScheme::kEcdsa ? s : r, w);
  const TBigNum<N>& second = S == ECScheme::kEcdsa ? r : s;
  Affine p1;
  p1.SetFormatFull();
  if constexpr (std::is_same_v<Num, TBigNum<N>>) {
    // Prime curves: one pass over both scalars on this thread, u1·G through
    // the comb folded into the doublings of u2·Q's width-5 form. As two
    // sections, the helper would take only the comb's additions (about N/8
    // mixed additions beside N doublings and N/6 additions, a tenth of the
    // pass) off the caller's path, for a fork of microseconds that a busy
    // machine turns into milliseconds; a caller that ran both halves itself
    // when no helper is free would pay the comb's own doublings on top of
    // the pass. The pass is the faster form on one core and close to it on
    // two, so it is kept.
    TBigNum<N> u1, u2;
    order.Mul(w, e, u1);
    order.Mul(w, second, u2);
    group->MulBaseAdd(u1, u2, q_, p1);
  } else {
    TBigNum<N> u1, u2;
    order.Mul(w, e, u1);
    order.Mul(w, second, u2);
    // Binary curves: u1·G and u2·Q side by side, without waiting for a
    // helper that has not started, and one conversion of their sum.
    if (const auto* binary = dynamic_cast<const TF2mEllipticCurveEquationW<N, TBigPoly<N>>*>(curve)) {
      BinaryVerifySum<N>(*group, *binary, u1, u2, q_, p1);
    } else {
      Affine p2;
      p2.SetFormatFull();
      group->MulBase(u1, p1);
      curve->Mul(q_, u2, p2);
      curve->Add(p1, p2, p1);
    }
  }
  TBigNum<N> x;
  curve->XModOrder(p1, x);
  return CompareWords(x.Single(), r.Single()) == 0 ? kOk : kSignatureInvalid;
}

template <unsigned N, class Num, ECScheme S>
Status TECVerifier<N, Num, S>::Clone(IDSPublicKey** out) const noexcept {
  if (out == nullptr) return kNullPointer;
  *out = nullptr;
  auto* copy = new TECVerifier(id_, params_);
  if (copy == nullptr) return kNoMemory;
  if (hasKey_ != 0) CopyAffinePoint(copy->q_, q_);
  copy->hasKey_ = hasKey_;
  *out = copy;
  return kOk;
}

}  // namespace lumvarin
