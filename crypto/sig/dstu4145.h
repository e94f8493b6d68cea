// DSTU 4145-2002 signatures on the ten polynomial-basis curves: the domain
// parameters, the signing key with its embedded pre-signature, and the
// verification key. One class per field degree m; scalars are TBigNum<m>,
// field elements and coordinates TBigPoly<m>.
//
// Sizes per degree: W = ceil(m/32) + 1 words per number, L = ceil(m/8) bytes
// per exported scalar or coordinate, B = 8*ceil(m/32) bytes for the longest
// private key, hash or Fe input.
#pragma once

#include <cstdint>
#include <memory>

#include "crypto/core/mem_aligner.h"
#include "crypto/core/status.h"
#include "crypto/ec/additive_group.h"
#include "crypto/ec/ec_point.h"
#include "crypto/ec/f2m_curve.h"
#include "crypto/field/ifield.h"
#include "crypto/mp/number.h"
#include "crypto/sig/byte_loading.h"
#include "crypto/sig/ec_params.h"
#include "crypto/sig/ec_signature.h"
#include "crypto/sig/signature.h"

namespace lumvarin {

template <unsigned m>
using TDstu4145Sizes = TECKeySizes<m>;

// The domain parameters of one curve of the table, with the fields, the
// curve and the group built from them. Shared by a signing key and every
// object made from it.
template <unsigned m>
class TUASystemParams final : public TMemAligner<16>, public IECSystemParams<m, TBigPoly<m>> {
 public:
  using Interface = IECSystemParams<m, TBigPoly<m>>;
  using typename Interface::Affine;
  using typename Interface::Curve;
  using typename Interface::Group;

  // Builds everything from row `row` of DSTU4145CurveTable. Throws
  // std::bad_alloc when a field or the curve cannot be allocated; a missing
  // group (precompute flag other than 0 or 1, or no memory for it) leaves
  // HasGroup false.
  TUASystemParams(int row, uint8_t precompute, int threadMode, bool clmul);
  ~TUASystemParams() override;

  [[nodiscard]] bool HasGroup() const noexcept { return group_ != nullptr; }

  [[nodiscard]] unsigned GetBits() const noexcept override { return m_; }
  [[nodiscard]] uint8_t GetPrecompute() const noexcept override { return precompute_; }
  [[nodiscard]] int GetThreadMode() const noexcept override { return threadMode_; }
  [[nodiscard]] bool HasClmul() const noexcept override { return clmul_ != 0; }
  [[nodiscard]] const IField<m>* GetField() const noexcept override { return field_.get(); }
  [[nodiscard]] const IField<m>* GetOrderField() const noexcept override { return orderField_.get(); }
  [[nodiscard]] Affine* GetBasePoint() noexcept override { return &g_; }
  [[nodiscard]] Status GenerateBasePoint(IRNG* rng) noexcept override {
    return group_->GenerateBasePoint(rng, n_, g_);
  }
  [[nodiscard]] const Curve* GetCurve() const noexcept override { return curve_.get(); }
  [[nodiscard]] int GetA() const noexcept override { return a_; }
  [[nodiscard]] const TBigPoly<m>* GetB() const noexcept override { return &b_; }
  [[nodiscard]] int GetCofactor() const noexcept override { return h_; }
  [[nodiscard]] const TBigPoly<m>* GetModulus() const noexcept override { return &f_; }
  [[nodiscard]] const TBigNum<m>* GetOrder() const noexcept override { return &n_; }
  [[nodiscard]] Group* GetGroup() const noexcept override { return group_.get(); }

 private:
  uint32_t m_ = m;
  uint8_t precompute_;
  uint8_t clmul_ = 0;
  int32_t threadMode_;
  int32_t h_ = 0;
  int32_t a_ = 0;
  TBigPoly<m> b_;
  TBigPoly<m> f_;
  TBigNum<m> n_;
  // Declared so that destruction gives up the group, then the curve, then
  // the order field and the coordinate field the curve refers to.
  std::shared_ptr<IField<m>> field_;
  std::shared_ptr<IField<m>> orderField_;
  Affine g_;
  std::shared_ptr<Curve> curve_;
  std::shared_ptr<Group> group_;
};

template <unsigned m>
using TUASystemParamsPtr = std::shared_ptr<TUASystemParams<m>>;

template <unsigned m>
class TDSTU4145Signer;

// The pre-signature (e, Fe) of a signing key: e a random scalar and Fe the x
// coordinate of e*G. An imported e is reduced modulo n at once, so that e*G
// and the s of Sign use one nonce; a non-zero multiple of n is refused
// (kPreSignatureMissing, nothing changed), zero means no e. An imported Fe
// must be a field element: one with bits at or above m is refused the same
// way.
//
// The parts may be imported one at a time and in any order, so an imported
// pair is checked when it is first used: Sign recomputes x(e*G) for a pair
// that PrepareSign did not make, or made before the base point changed to
// one of another x, and refuses it (kPreSignatureMissing, nothing changed,
// the pre-signature still unused) unless Fe is that x, so that no signature
// comes out which the verifier would refuse.
//
// A pre-signature signs once. Sign wipes e and Fe as soon as it has used
// them, whatever its outcome, and marks the pre-signature used: a used one
// neither signs nor exports until PrepareSign or an import gives it new
// parts. Sign and PrepareSign also refuse a pre-signature whose Fe is the one
// of the last signature made, so that importing the old e again does not
// give a second signature with the same nonce.
template <unsigned m>
class TPreSignature final : public TMemAligner<16>, public IPreSignature {
 public:
  using Sizes = TDstu4145Sizes<m>;

  TPreSignature() noexcept = default;
  TPreSignature(const TPreSignature&) = delete;
  TPreSignature& operator=(const TPreSignature&) = delete;
  ~TPreSignature() { Clear(); }

  [[nodiscard]] Status Import(const uint8_t* bytes, uint32_t len) noexcept override;
  // kPreSignatureMissing once the pre-signature has been used.
  [[nodiscard]] Status Export(uint8_t* out, uint32_t* len) const noexcept override;
  [[nodiscard]] int GetPartCount() const noexcept override { return 2; }
  [[nodiscard]] Status ExportPart(uint32_t part, uint8_t* out, uint32_t* len,
                                  uint32_t reserved) const noexcept override;
  [[nodiscard]] Status ImportPart(uint32_t part, const uint8_t* bytes, uint32_t len,
                                  uint32_t reserved) noexcept override;

 private:
  friend class TDSTU4145Signer<m>;
  // Wipes e and Fe.
  void Clear() noexcept;
  // e := e mod n; false, e wiped, for a non-zero multiple of n.
  [[nodiscard]] bool ReduceNonce(TBigNum<m>& e) const noexcept;
  // Fe equals the Fe of the last signature made.
  [[nodiscard]] bool RepeatsLast() const noexcept;

  TBigNum<m> e_;
  TBigPoly<m> fe_;
  // Fe of the last signature made. Not a secret: r is the low bits of h*Fe,
  // so every signature shows its Fe.
  TBigPoly<m> lastFe_;
  uint8_t used_ = 0;
  // Fe is x(e*G) as PrepareSign computed it, for a base point whose x is
  // baseX_; cleared by every import.
  uint8_t computed_ = 0;
  TBigPoly<m> baseX_;
  // The order field of the signer's parameters, which outlive this object.
  const IField<m>* order_ = nullptr;
};

template <unsigned m>
class TDSTU4145Verifier;

// The signing key.
template <unsigned m>
class TDSTU4145Signer final : public TKeyObject<IDSPrivateKey, m, &NewECSignature<m>> {
 public:
  using Base = TKeyObject<IDSPrivateKey, m, &NewECSignature<m>>;
  using Sizes = TDstu4145Sizes<m>;
  using Affine = TAffineECPoint<m, TBigPoly<m>>;

  TDSTU4145Signer(SigAlgorithmId id, IRNG* rng, TUASystemParamsPtr<m> params) noexcept
      : Base(id), rng_(rng), params_(std::move(params)) {
    if (params_) pre_.order_ = params_->GetOrderField();
  }
  ~TDSTU4145Signer() override;

  // d = 0 (or a multiple of n) is never a key; check 1 requires 1 <= d <= n - 1.
  // Only the string's low W words form the key, bytes above them are left
  // out; without the check the key is their value reduced modulo n, so that
  // signing, key derivation and export use one d. A refused value
  // leaves the object without a key and d wiped; a null or over-long string
  // leaves the key as it was.
  [[nodiscard]] Status ImportKey(const uint8_t* bytes, uint32_t len, uint8_t check,
                                 uint32_t format) noexcept override;
  [[nodiscard]] Status ExportKey(uint8_t* out, uint32_t* len, uint32_t format) const noexcept override;
  [[nodiscard]] Status GenerateKey() noexcept override;
  [[nodiscard]] Status CreatePublicKey(IDSPublicKey** out) const noexcept override;
  [[nodiscard]] Status DerivePublicKey(IDSPublicKey** out) const noexcept override;
  [[nodiscard]] Status PrepareSign() noexcept override;
  [[nodiscard]] IPreSignature* GetPreSignature() noexcept override { return &pre_; }
  // kOutOfRange for a signature value of another class.
  [[nodiscard]] Status Sign(const uint8_t* hash, uint32_t hashLen, ISignature* sig) noexcept override;
  [[nodiscard]] Status GetParam(uint32_t index, uint8_t* out, uint32_t* len,
                                uint32_t format) const noexcept override;
  // A new random base point for the shared parameters; a failure changes
  // nothing.
  [[nodiscard]] Status GenerateParam(uint32_t index) noexcept override;
  // The base point that key derivation, signing and verification use, after
  // ValidatePublicPoint; a refused point changes nothing.
  [[nodiscard]] Status SetParam(uint32_t index, const uint8_t* bytes, uint32_t len,
                                uint32_t format) noexcept override;
  [[nodiscard]] Status Clone(IDSPrivateKey** out) const noexcept override;

  [[nodiscard]] const TUASystemParams<m>& Params() const noexcept { return *params_; }

 private:
  // Fills e and Fe from the generator, or Fe from a stored e when Fe is
  // clear. The generator's failure is passed on; kEntropyFailed when it
  // gives no usable nonce within the bounded draws.
  [[nodiscard]] Status ComputePreSignature() noexcept;
  // fe := x(e*G) by the secret path, for an e below n.
  void NonceX(const TBigNum<m>& e, TBigPoly<m>& fe) const noexcept;

  using Base::id_;
  TBigNum<m> d_;
  TPreSignature<m> pre_;
  IRNG* rng_;
  uint8_t hasKey_ = 0;
  TUASystemParamsPtr<m> params_;
  uint8_t ready_ = 0;
};

// The verification key: one public point Q.
template <unsigned m>
class TDSTU4145Verifier final : public TKeyObject<IDSPublicKey, 2 * m, &NewECSignature<m>> {
 public:
  using Base = TKeyObject<IDSPublicKey, 2 * m, &NewECSignature<m>>;
  using Sizes = TDstu4145Sizes<m>;
  using Affine = TAffineECPoint<m, TBigPoly<m>>;

  TDSTU4145Verifier(SigAlgorithmId id, TUASystemParamsPtr<m> params) noexcept
      : Base(id), params_(std::move(params)) {}
  ~TDSTU4145Verifier() override = default;

  // validate 1 runs ValidatePublicPoint (canonical, finite, on the curve, of
  // order n); validate 0 the checks without a full multiplication
  // (ScreenPublicPoint: canonical, on the curve, no order dividing h). A
  // refused point leaves the object without a key.
  [[nodiscard]] Status ImportKey(const uint8_t* bytes, uint32_t len, uint8_t validate,
                                 uint32_t format) noexcept override;
  [[nodiscard]] Status ExportKey(uint8_t* out, uint32_t* len, uint32_t format) const noexcept override;
  [[nodiscard]] Status PrepareVerify() noexcept override { return kOk; }
  // kOutOfRange for a signature value of another class. Every length and
  // range is checked before any multiplication.
  [[nodiscard]] Status Verify(const uint8_t* hash, uint32_t hashLen, const ISignature* sig) noexcept override;
  [[nodiscard]] Status Clone(IDSPublicKey** out) const noexcept override;

 private:
  using Base::id_;
  uint8_t hasKey_ = 0;
  Affine q_;
  TUASystemParamsPtr<m> params_;
};

// The makers: null when memory runs out.
template <unsigned m>
[[nodiscard]] TDSTU4145Signer<m>* NewDSTU4145Signer(SigAlgorithmId id, IRNG* rng,
                                                    TUASystemParamsPtr<m> params) noexcept {
  return new TDSTU4145Signer<m>(id, rng, std::move(params));
}
template <unsigned m>
[[nodiscard]] TDSTU4145Verifier<m>* NewDSTU4145Verifier(SigAlgorithmId id,
                                                        TUASystemParamsPtr<m> params) noexcept {
  return new TDSTU4145Verifier<m>(id, std::move(params));
}

#define LUMVARIN_DSTU4145_EXTERN(M)                \
  extern template class TUASystemParams<M>;        \
  extern template class TPreSignature<M>;          \
  extern template class TDSTU4145Signer<M>;        \
  extern template class TDSTU4145Verifier<M>;
LUMVARIN_DSTU4145_DEGREES(LUMVARIN_DSTU4145_EXTERN)
#undef LUMVARIN_DSTU4145_EXTERN

}  // namespace lumvarin
