// ECDSA (FIPS 186-3) and EC-GDSA (BSI TR-03111) on the FIPS 186-3 prime and
// binary curves and the RFC 5639 twisted curves: the domain parameters, the
// signing keys and the verification keys. One class per curve size N; the
// prime curves of one size (FIPS 186-3 and RFC 5639) share their classes,
// only the parameter object behind them differs.
//
// The library's conventions, not the standards' byte forms: the hash value
// is a little-endian number reduced modulo n as a whole, scalars and
// coordinates travel least significant byte first, and a signature is the
// two halves r and s (no ASN.1).
//
// Sizes per N: W = ceil(N/32) + 1 words per number, L = ceil(N/8) bytes per
// exported scalar or coordinate, B = 8*ceil(N/32) bytes for the longest
// private key or hash value.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>

#include "crypto/core/mem_aligner.h"
#include "crypto/core/status.h"
#include "crypto/ec/additive_group.h"
#include "crypto/ec/curve_equation.h"
#include "crypto/ec/ec_point.h"
#include "crypto/field/ifield.h"
#include "crypto/mp/number.h"
#include "crypto/sig/byte_loading.h"
#include "crypto/sig/curve_params.h"
#include "crypto/sig/ec_params.h"
#include "crypto/sig/ec_signature.h"
#include "crypto/sig/signature.h"

namespace lumvarin {

template <unsigned N>
struct TEcdsaSizes : TECKeySizes<N> {
  // The single-number compressed form 2x + ybit.
  static constexpr uint32_t kCompressedBytes = (N + 8) / 8;
};

// Which table a parameter object reads and how it builds its coordinate
// field: the word-sum reduction of the NIST primes, Barrett reduction for the
// RFC 5639 primes, the polynomial fields for the binary curves.
enum class ECCurveFamily : uint8_t {
  kFips1863Prime,
  kFips1863Binary,
  kRfc5639,
};

// The domain parameters of one table curve with the fields, the curve and
// the group built from them; shared by a signing key and every object made
// from it. The base point reported by GetBasePoint is always the generator
// of the group that signing, derivation and verification use.
template <unsigned N, class Num>
class TECSystemParams final : public TMemAligner<16>, public IECSystemParams<N, Num> {
 public:
  using Interface = IECSystemParams<N, Num>;
  using typename Interface::Affine;
  using typename Interface::Curve;
  using typename Interface::Group;
  static constexpr bool kBinary = !std::is_same_v<Num, TBigNum<N>>;

  // Builds everything from one row of the family's table. Allocation
  // failures, a thread mode other than 0, 1 and 4 and a precompute flag other
  // than 0 and 1 leave IsComplete false; nothing throws. The FIPS 186-3
  // families switch the process's nested OpenMP parallelism on for the
  // parallel thread modes (EnableNestedParallelism); the RFC 5639 family
  // leaves it as it is. clmul selects the carry-less binary field where the
  // processor runs it.
  TECSystemParams(ECCurveFamily family, int row, uint8_t precompute, int threadMode, bool clmul) noexcept;
  ~TECSystemParams() override;

  [[nodiscard]] bool IsComplete() const noexcept {
    return field_ != nullptr && orderField_ != nullptr && curve_ != nullptr && group_ != nullptr;
  }
  [[nodiscard]] ECCurveFamily Family() const noexcept { return family_; }

  [[nodiscard]] unsigned GetBits() const noexcept override { return bits_; }
  [[nodiscard]] uint8_t GetPrecompute() const noexcept override { return precompute_; }
  [[nodiscard]] int GetThreadMode() const noexcept override { return threadMode_; }
  [[nodiscard]] bool HasClmul() const noexcept override { return clmul_ != 0; }
  [[nodiscard]] const IField<N>* GetField() const noexcept override { return field_.get(); }
  [[nodiscard]] const IField<N>* GetOrderField() const noexcept override { return orderField_.get(); }
  // Writable for the interface's sake; SetBasePoint is the way to change it.
  [[nodiscard]] Affine* GetBasePoint() noexcept override { return &g_; }
  // A random point of order n becomes the base point and the group's
  // generator (the comb table follows). kNotInitialised without a ready
  // generator, the group's status when no point comes out; on failure
  // nothing changes.
  [[nodiscard]] Status GenerateBasePoint(IRNG* rng) noexcept override;
  [[nodiscard]] const Curve* GetCurve() const noexcept override { return curve_.get(); }
  [[nodiscard]] int GetA() const noexcept override { return a_; }
  [[nodiscard]] const Num* GetB() const noexcept override { return &b_; }
  [[nodiscard]] int GetCofactor() const noexcept override { return h_; }
  [[nodiscard]] const Num* GetModulus() const noexcept override { return &modulus_; }
  [[nodiscard]] const TBigNum<N>* GetOrder() const noexcept override { return &n_; }
  [[nodiscard]] Group* GetGroup() const noexcept override { return group_.get(); }

  // kOk when p is a full point with canonical coordinates, not infinity, on
  // the curve and of order n (ValidatePublicPoint): kPointInvalid or
  // kNotOnCurve otherwise.
  [[nodiscard]] Status ValidatePoint(const Affine& p) const noexcept;
  // p, validated, becomes the base point and the group's generator (its comb
  // table rebuilt from p). On failure nothing changes and ValidatePoint's
  // status is returned.
  [[nodiscard]] Status SetBasePoint(const Affine& p) noexcept;

 private:
  ECCurveFamily family_;
  uint32_t bits_ = N;
  uint8_t precompute_;
  uint8_t clmul_ = 0;
  int32_t threadMode_;
  int32_t h_ = 0;
  int32_t a_ = 0;
  Num b_;
  Num modulus_;
  TBigNum<N> n_;
  // Declared so that destruction gives up the group, then the curve, then
  // the order field and the coordinate field the curve refers to.
  std::shared_ptr<IField<N>> field_;
  std::shared_ptr<IField<N>> orderField_;
  Affine g_;
  std::shared_ptr<Curve> curve_;
  std::shared_ptr<Group> group_;
};

// The parameter classes by the tables they read. The FIPS 186-3 and RFC 5639
// prime curves of one size share one class; the family is a member.
template <unsigned N>
using TFIPS1863FpSystemParams = TECSystemParams<N, TBigNum<N>>;
template <unsigned m>
using TFIPS1863F2mSystemParams = TECSystemParams<m, TBigPoly<m>>;
template <unsigned N>
using TRFC5639FpSystemParams = TECSystemParams<N, TBigNum<N>>;

template <unsigned N, class Num>
using TECSystemParamsPtr = std::shared_ptr<TECSystemParams<N, Num>>;

// The two schemes differ in their equations, their public point and whether
// SetParam changes the base point; everything else is one body.
enum class ECScheme : uint8_t { kEcdsa, kEcgdsa };

template <unsigned N, class Num, ECScheme S>
class TECVerifier;

// The signing key: the private scalar d.
template <unsigned N, class Num, ECScheme S>
class TECSigner final : public TKeyObject<IDSPrivateKey, N, &NewECSignature<N>> {
 public:
  using Base = TKeyObject<IDSPrivateKey, N, &NewECSignature<N>>;
  using Sizes = TEcdsaSizes<N>;
  using Affine = TAffineECPoint<N, Num>;
  using Params = TECSystemParams<N, Num>;
  using ParamsPtr = TECSystemParamsPtr<N, Num>;
  static_assert(S == ECScheme::kEcdsa || !Params::kBinary, "EC-GDSA is served on prime curves only");

  TECSigner(SigAlgorithmId id, IRNG* rng, ParamsPtr params) noexcept
      : Base(id), rng_(rng), params_(std::move(params)) {}
  // Wipes d.
  ~TECSigner() override;

  // d from a little-endian string of at most B bytes (bytes past the first
  // 4W take no part). A key of 0 modulo n is refused with
  // kPrivateKeyInvalid, and so is d >= n when check is 1; a refused key
  // leaves the object without a key and d wiped.
  [[nodiscard]] Status ImportKey(const uint8_t* bytes, uint32_t len, uint8_t check,
                                 uint32_t format) noexcept override;
  [[nodiscard]] Status ExportKey(uint8_t* out, uint32_t* len, uint32_t format) const noexcept override;
  // d = x^-1 mod n for the first non-zero draw x. kNotInitialised without a
  // generator, the generator's status when it fails or is not ready; the old
  // key stays then.
  [[nodiscard]] Status GenerateKey() noexcept override;
  [[nodiscard]] Status CreatePublicKey(IDSPublicKey** out) const noexcept override;
  // Q = d·G (ECDSA) or Q = (d^-1 mod n)·G (EC-GDSA).
  [[nodiscard]] Status DerivePublicKey(IDSPublicKey** out) const noexcept override;
  // kOk with a ready generator, kNotInitialised without one.
  [[nodiscard]] Status PrepareSign() noexcept override;
  [[nodiscard]] IPreSignature* GetPreSignature() noexcept override { return nullptr; }
  // Each attempt draws a fresh nonce k that is wiped after use. kNullPointer
  // for a null hash or signature, kNoKey, kNotInitialised without a
  // generator, kOutOfRange for a signature value of another class or a hash
  // longer than B bytes, the generator's status when a draw fails; the
  // signature value is written only on success.
  [[nodiscard]] Status Sign(const uint8_t* hash, uint32_t hashLen, ISignature* sig) noexcept override;
  [[nodiscard]] Status GetParam(uint32_t index, uint8_t* out, uint32_t* len,
                                uint32_t format) const noexcept override;
  [[nodiscard]] Status GenerateParam(uint32_t index) noexcept override;
  // ECDSA: a new base point (format 0 without prefix, 1 with), validated and
  // made the generator; EC-GDSA: kNotSupported.
  [[nodiscard]] Status SetParam(uint32_t index, const uint8_t* bytes, uint32_t len,
                                uint32_t format) noexcept override;
  [[nodiscard]] Status Clone(IDSPrivateKey** out) const noexcept override;

  [[nodiscard]] const Params& GetParams() const noexcept { return *params_; }

 private:
  using Base::id_;
  TBigNum<N> d_;
  IRNG* rng_;
  uint8_t hasKey_ = 0;
  ParamsPtr params_;
};

// The verification key: one public point Q.
template <unsigned N, class Num, ECScheme S>
class TECVerifier final : public TKeyObject<IDSPublicKey, 2 * N, &NewECSignature<N>> {
 public:
  using Base = TKeyObject<IDSPublicKey, 2 * N, &NewECSignature<N>>;
  using Sizes = TEcdsaSizes<N>;
  using Affine = TAffineECPoint<N, Num>;
  using Params = TECSystemParams<N, Num>;
  using ParamsPtr = TECSystemParamsPtr<N, Num>;

  TECVerifier(SigAlgorithmId id, ParamsPtr params) noexcept : Base(id), params_(std::move(params)) {}
  ~TECVerifier() override = default;

  // Q from a point encoding (format 1 honours a prefix byte 2, 3 or 4);
  // compressed forms are decompressed. Every imported point is validated
  // (canonical, on the curve, of order n), whatever validate says; an empty
  // string is kOutOfRange; a failed import leaves no key.
  [[nodiscard]] Status ImportKey(const uint8_t* bytes, uint32_t len, uint8_t validate,
                                 uint32_t format) noexcept override;
  [[nodiscard]] Status ExportKey(uint8_t* out, uint32_t* len, uint32_t format) const noexcept override;
  [[nodiscard]] Status PrepareVerify() noexcept override {
    return S == ECScheme::kEcdsa ? kOk : kWrongFamily;
  }
  // kOk for a valid signature, kSignatureInvalid otherwise; kNullPointer for
  // a null hash or signature and kNoKey without a key (nothing computed);
  // kOutOfRange for a signature value of another class, r or s outside
  // [1, n - 1] or a hash longer than B bytes.
  [[nodiscard]] Status Verify(const uint8_t* hash, uint32_t hashLen, const ISignature* sig) noexcept override;
  [[nodiscard]] Status Clone(IDSPublicKey** out) const noexcept override;

 private:
  friend class TECSigner<N, Num, S>;

  using Base::id_;
  uint8_t hasKey_ = 0;
  Affine q_;
  ParamsPtr params_;
};

template <unsigned N, class Num>
using TECDSASigner = TECSigner<N, Num, ECScheme::kEcdsa>;
template <unsigned N, class Num>
using TECDSAVerifier = TECVerifier<N, Num, ECScheme::kEcdsa>;
template <unsigned N>
using TECGDSASigner = TECSigner<N, TBigNum<N>, ECScheme::kEcgdsa>;
template <unsigned N>
using TECGDSAVerifier = TECVerifier<N, TBigNum<N>, ECScheme::kEcgdsa>;

// The makers: null when memory runs out.
template <unsigned N, class Num>
[[nodiscard]] TECDSASigner<N, Num>* NewECDSASigner(SigAlgorithmId id, IRNG* rng,
                                                   TECSystemParamsPtr<N, Num> params) noexcept {
  return new TECDSASigner<N, Num>(id, rng, std::move(params));
}
template <unsigned N>
[[nodiscard]] TECGDSASigner<N>* NewECGDSASigner(SigAlgorithmId id, IRNG* rng,
                                                TECSystemParamsPtr<N, TBigNum<N>> params) noexcept {
  return new TECGDSASigner<N>(id, rng, std::move(params));
}
template <unsigned N, class Num, ECScheme S>
[[nodiscard]] TECVerifier<N, Num, S>* NewECVerifier(SigAlgorithmId id, TECSystemParamsPtr<N, Num> params) noexcept {
  return new TECVerifier<N, Num, S>(id, std::move(params));
}

#define LUMVARIN_ECDSA_PRIME_EXTERN(N)                                       \
  extern template class TECSystemParams<N, TBigNum<N>>;                      \
  extern template class TECSigner<N, TBigNum<N>, ECScheme::kEcdsa>;          \
  extern template class TECSigner<N, TBigNum<N>, ECScheme::kEcgdsa>;         \
  extern template class TECVerifier<N, TBigNum<N>, ECScheme::kEcdsa>;        \
  extern template class TECVerifier<N, TBigNum<N>, ECScheme::kEcgdsa>;
#define LUMVARIN_ECDSA_BINARY_EXTERN(M)                                      \
  extern template class TECSystemParams<M, TBigPoly<M>>;                     \
  extern template class TECSigner<M, TBigPoly<M>, ECScheme::kEcdsa>;         \
  extern template class TECVerifier<M, TBigPoly<M>, ECScheme::kEcdsa>;
LUMVARIN_PRIME_SIZES(LUMVARIN_ECDSA_PRIME_EXTERN)
LUMVARIN_FIPS_BINARY_DEGREES(LUMVARIN_ECDSA_BINARY_EXTERN)
#undef LUMVARIN_ECDSA_PRIME_EXTERN
#undef LUMVARIN_ECDSA_BINARY_EXTERN

}  // namespace lumvarin
