// The interfaces through which every signature scheme of the library is used
// (DSTU 4145, ECDSA, EC-GDSA, RSA): the signing key, the verification key, the
// signature value and the DSTU 4145 pre-signature.
//
// A factory returns a signing key; public keys, signature values and clones
// made from it are separate objects that belong to the caller, each released
// through its own Release. Elliptic-curve keys share one domain-parameter
// object by reference count; signature values hold no parameters.
//
// Output buffers: the caller passes a buffer and a pointer to its capacity;
// on success the length receives the number of bytes written; a null buffer
// reports the needed size with kNullPointer, a short one with kOutOfRange.
// Numbers in byte strings are little-endian unless an option says otherwise.
// Sign and Verify take the hash value, never the message.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "crypto/core/mem_aligner.h"
#include "crypto/core/status.h"

namespace lumvarin {

class IRNG;

// Identifier of a signature system: byte 3 the family, byte 2 the
// sub-family (the scheme factory), byte 0 the scheme; byte 1 is kept but
// not examined.
using SigAlgorithmId = uint32_t;

inline constexpr uint32_t kSigFamily = 0x04;
inline constexpr uint32_t kSigSubFamilyRsa = 0x00;
inline constexpr uint32_t kSigSubFamilyDstu4145 = 0x11;
inline constexpr uint32_t kSigSubFamilyFips1863Binary = 0x13;
inline constexpr uint32_t kSigSubFamilyFips1863Prime = 0x14;
inline constexpr uint32_t kSigSubFamilyRfc5639 = 0x15;
inline constexpr uint32_t kSigSchemeDstu4145 = 0x20;
inline constexpr uint32_t kSigSchemeEcdsa = 0x21;
inline constexpr uint32_t kSigSchemeEcgdsa = 0x22;

// DSTU 4145 on the DSTU 4145 curves: the identifier the Cryptoki layer uses.
inline constexpr SigAlgorithmId kAlgDstu4145 = 0x04110020;

[[nodiscard]] constexpr uint32_t SigFamilyOf(SigAlgorithmId id) noexcept { return id >> 24; }
[[nodiscard]] constexpr uint32_t SigSubFamilyOf(SigAlgorithmId id) noexcept { return (id >> 16) & 0xFF; }
[[nodiscard]] constexpr uint32_t SigSchemeOf(SigAlgorithmId id) noexcept { return id & 0xFF; }

// Thread modes of the elliptic-curve factories: 0 serial; 1 and 4 the
// parallel curve and group classes.
inline constexpr int kThreadSerial = 0;
inline constexpr int kThreadParallel = 1;
inline constexpr int kThreadParallelLoops = 4;

// Point formats of the public-key export: X||Y, 0x04||X||Y, the DSTU 4145
// compressed value, and the prefix byte 2/3 followed by x.
enum PointFormat : uint32_t {
  kPointXY = 0,
  kPointPrefixedXY = 1,
  kPointCompressed = 2,
  kPointPrefixedCompressed = 3,
};

// A signature value (r, s) or its RSA counterpart.
class ISignature {
 public:
  // Destroys the object; always kOk.
  [[nodiscard]] virtual Status Release() noexcept {
    delete this;
    return kOk;
  }
  // The value from a byte string: halves r and s (s first when swap is 1),
  // big-endian halves when bigEndian is not 0.
  [[nodiscard]] virtual Status Import(const uint8_t* bytes, uint32_t len, uint8_t swap,
                                      uint8_t bigEndian) noexcept = 0;
  // Writes the value; the big-endian form only when bigEndian is exactly 1.
  [[nodiscard]] virtual Status Export(uint8_t* out, uint32_t* len, uint8_t swap,
                                      uint8_t bigEndian) const noexcept = 0;
  // Size of the exported form in bytes.
  [[nodiscard]] virtual int GetSize() const noexcept = 0;
  // Destroy.
  virtual ~ISignature() = default;

 protected:
  ISignature() = default;
  ISignature(const ISignature&) = delete;
  ISignature& operator=(const ISignature&) = delete;
};

// The DSTU 4145 pre-signature (e, Fe): a random scalar and the x coordinate
// of e*G. It lives inside its signing key.
class IPreSignature {
 public:
  // Does nothing: the object belongs to its signing key.
  [[nodiscard]] virtual Status Release() noexcept { return kOk; }
  // Both parts from one string of two equal halves, e first.
  [[nodiscard]] virtual Status Import(const uint8_t* bytes, uint32_t len) noexcept = 0;
  [[nodiscard]] virtual Status Export(uint8_t* out, uint32_t* len) const noexcept = 0;
  [[nodiscard]] virtual int GetPartCount() const noexcept = 0;
  // Part 0 is e, part 1 is Fe.
  [[nodiscard]] virtual Status ExportPart(uint32_t part, uint8_t* out, uint32_t* len,
                                          uint32_t reserved) const noexcept = 0;
  [[nodiscard]] virtual Status ImportPart(uint32_t part, const uint8_t* bytes, uint32_t len,
                                          uint32_t reserved) noexcept = 0;

 protected:
  IPreSignature() = default;
  IPreSignature(const IPreSignature&) = default;
  IPreSignature& operator=(const IPreSignature&) = default;
  ~IPreSignature() = default;
};

// A verification key.
class IDSPublicKey {
 public:
  [[nodiscard]] virtual Status Release() noexcept {
    delete this;
    return kOk;
  }
  // Elliptic curves: a point encoding, compressed forms decompressed;
  // validate 1 also tests the point against the curve and the group order.
  [[nodiscard]] virtual Status ImportKey(const uint8_t* bytes, uint32_t len, uint8_t validate,
                                         uint32_t format) noexcept = 0;
  [[nodiscard]] virtual Status ExportKey(uint8_t* out, uint32_t* len, uint32_t format) const noexcept = 0;
  [[nodiscard]] virtual SigAlgorithmId GetAlgorithmId() const noexcept = 0;
  [[nodiscard]] virtual int GetKeyBits() const noexcept = 0;
  // A new, zeroed signature value of the matching class; kNoMemory with null
  // in *out when memory runs out.
  [[nodiscard]] virtual Status CreateSignature(ISignature** out) const noexcept = 0;
  [[nodiscard]] virtual Status PrepareVerify() noexcept = 0;
  // kOk for a valid signature of the hash, kSignatureInvalid otherwise.
  [[nodiscard]] virtual Status Verify(const uint8_t* hash, uint32_t hashLen, const ISignature* sig) noexcept = 0;
  [[nodiscard]] virtual Status Clone(IDSPublicKey** out) const noexcept = 0;
  virtual ~IDSPublicKey() = default;

 protected:
  IDSPublicKey() = default;
  IDSPublicKey(const IDSPublicKey&) = delete;
  IDSPublicKey& operator=(const IDSPublicKey&) = delete;
};

// A signing key: the root object of a signature system.
class IDSPrivateKey {
 public:
  [[nodiscard]] virtual Status Release() noexcept {
    delete this;
    return kOk;
  }
  [[nodiscard]] virtual Status ImportKey(const uint8_t* bytes, uint32_t len, uint8_t check,
                                         uint32_t format) noexcept = 0;
  [[nodiscard]] virtual Status ExportKey(uint8_t* out, uint32_t* len, uint32_t format) const noexcept = 0;
  [[nodiscard]] virtual SigAlgorithmId GetAlgorithmId() const noexcept = 0;
  // A new random key from the object's generator.
  [[nodiscard]] virtual Status GenerateKey() noexcept = 0;
  // A new public-key object without a key, sharing this key's parameters.
  [[nodiscard]] virtual Status CreatePublicKey(IDSPublicKey** out) const noexcept = 0;
  // A new public-key object holding this key's public key.
  [[nodiscard]] virtual Status DerivePublicKey(IDSPublicKey** out) const noexcept = 0;
  [[nodiscard]] virtual int GetKeyBits() const noexcept = 0;
  [[nodiscard]] virtual Status CreateSignature(ISignature** out) const noexcept = 0;
  [[nodiscard]] virtual Status PrepareSign() noexcept = 0;
  // The embedded pre-signature (DSTU 4145), null for other schemes.
  [[nodiscard]] virtual IPreSignature* GetPreSignature() noexcept = 0;
  [[nodiscard]] virtual Status Sign(const uint8_t* hash, uint32_t hashLen, ISignature* sig) noexcept = 0;
  [[nodiscard]] virtual Status GetParam(uint32_t index, uint8_t* out, uint32_t* len,
                                        uint32_t format) const noexcept = 0;
  [[nodiscard]] virtual int GetParamCount() const noexcept { return 1; }
  [[nodiscard]] virtual Status GenerateParam(uint32_t index) noexcept = 0;
  [[nodiscard]] virtual Status SetParam(uint32_t index, const uint8_t* bytes, uint32_t len,
                                        uint32_t format) noexcept = 0;
  [[nodiscard]] virtual Status Clone(IDSPrivateKey** out) const noexcept = 0;
  virtual ~IDSPrivateKey() = default;

 protected:
  IDSPrivateKey() = default;
  IDSPrivateKey(const IDSPrivateKey&) = delete;
  IDSPrivateKey& operator=(const IDSPrivateKey&) = delete;
};

// The owning pointer takes the new heap buffer and frees the one it held.
inline void ResetOwnedBuffer(uint8_t*& owner, uint8_t* buffer) noexcept {
  uint8_t* old = owner;
  owner = buffer;
  std::free(old);
}

// What every key object of a scheme shares: its identifier, its size in
// bits and the signature value it makes (kNewSignature). Interface is
// IDSPrivateKey or IDSPublicKey.
template <class Interface, int kKeyBits, Status (*kNewSignature)(ISignature**) noexcept>
class TKeyObject : public TMemAligner<16>, public Interface {
 public:
  [[nodiscard]] SigAlgorithmId GetAlgorithmId() const noexcept final { return id_; }
  [[nodiscard]] int GetKeyBits() const noexcept final { return kKeyBits; }
  [[nodiscard]] Status CreateSignature(ISignature** out) const noexcept final { return kNewSignature(out); }

 protected:
  explicit TKeyObject(SigAlgorithmId id) noexcept : id_(id) {}
  ~TKeyObject() override = default;

  SigAlgorithmId id_;
};

}  // namespace lumvarin
