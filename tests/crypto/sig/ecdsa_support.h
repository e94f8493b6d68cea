// Shared pieces of the ECDSA and EC-GDSA tests: the seventeen curves with
// their OpenSSL names, a generator that replays scripted bytes, and owning
// pointers for the library's objects.
#pragma once

#include <openssl/obj_mac.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "crypto/core/released.h"
#include "crypto/rng/byte_source.h"
#include "crypto/rng/irng.h"
#include "crypto/sig/factory.h"
#include "crypto/sig/signature.h"
#include "tests/support/xorshift_rng.h"

namespace lumvarin::test {

// One row per curve. The bits value sizes coordinates and hash limits and is passed to
// CreateSigner, nid opens OpenSSL's group of the same curve, and subFamily with binary selects the
// built-in table to compare against.
struct EcCurve {
  const char* name;
  uint32_t subFamily;
  int bits;
  int nid;
  bool binary;
};

// The brainpool rows are the twisted t1 forms, whose coefficient a is p - 3 as on the P curves.
inline constexpr EcCurve kEcCurves[] = {
    {"P-192", kSigSubFamilyFips1863Prime, 192, NID_X9_62_prime192v1, false},
    {"P-224", kSigSubFamilyFips1863Prime, 224, NID_secp224r1, false},
    {"P-256", kSigSubFamilyFips1863Prime, 256, NID_X9_62_prime256v1, false},
    {"P-384", kSigSubFamilyFips1863Prime, 384, NID_secp384r1, false},
    {"P-521", kSigSubFamilyFips1863Prime, 521, NID_secp521r1, false},
    {"B-163", kSigSubFamilyFips1863Binary, 163, NID_sect163r2, true},
    {"B-233", kSigSubFamilyFips1863Binary, 233, NID_sect233r1, true},
    {"B-283", kSigSubFamilyFips1863Binary, 283, NID_sect283r1, true},
    {"B-409", kSigSubFamilyFips1863Binary, 409, NID_sect409r1, true},
    {"B-571", kSigSubFamilyFips1863Binary, 571, NID_sect571r1, true},
    {"brainpoolP160t1", kSigSubFamilyRfc5639, 160, NID_brainpoolP160t1, false},
    {"brainpoolP192t1", kSigSubFamilyRfc5639, 192, NID_brainpoolP192t1, false},
    {"brainpoolP224t1", kSigSubFamilyRfc5639, 224, NID_brainpoolP224t1, false},
    {"brainpoolP256t1", kSigSubFamilyRfc5639, 256, NID_brainpoolP256t1, false},
    {"brainpoolP320t1", kSigSubFamilyRfc5639, 320, NID_brainpoolP320t1, false},
    {"brainpoolP384t1", kSigSubFamilyRfc5639, 384, NID_brainpoolP384t1, false},
    {"brainpoolP512t1", kSigSubFamilyRfc5639, 512, NID_brainpoolP512t1, false},
};

// GoogleTest finds this by argument-dependent lookup and prints the curve name for a parameter
// instead of its raw bytes.
inline void PrintTo(const EcCurve& c, std::ostream* os) { *os << c.name; }

// Matches the exact name and returns a pointer into the static table, so it stays valid throughout
// the run; an unknown name gives nullptr.
inline const EcCurve* FindEcCurve(const std::string& name) {
  for (const EcCurve& c : kEcCurves) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// The sub-family sits above the low 16 bits, which belong to the scheme: sub-family 2 with scheme
// 1 would give 0x04020001.
inline uint32_t EcId(const EcCurve& c, uint32_t scheme) { return 0x04000000u | (c.subFamily << 16) | scheme; }

// L = ceil(N/8) and the longest hash value, 8*ceil(N/32) bytes.
inline uint32_t CoordBytes(int bits) { return static_cast<uint32_t>((bits + 7) / 8); }
// Rounds up to whole 32-bit words, so it can exceed two coordinates: 163 bits make 6 words and 48
// bytes, against a CoordBytes of 21.
inline uint32_t HashLimit(int bits) { return static_cast<uint32_t>(8 * ((bits + 31) / 32)); }

// Replays the scripted blocks in order, then a xorshift stream. Counts the
// requests, and can be set to fail or to report "not ready".
class ScriptedRng final : public CByteSource {
 public:
  explicit ScriptedRng(uint64_t seed = kXorShiftSeed) : stream_(seed) {}

  // One block answers one Generate call, whatever its length, so push a nonce only after any key
  // generation that draws from the same generator.
  void Push(std::vector<uint8_t> block) { script_.push_back(std::move(block)); }
  void SetReady(bool ready) { ready_ = ready; }
  // Every Generate answers this status (kOk: normal).
  void SetFailure(Status st) { failure_ = st; }
  // Every byte from now on is this value (a stuck generator).
  void SetConstant(int value) { constant_ = value; }
  int Requests() const { return requests_; }

  [[nodiscard]] Status IsReady() const override { return ready_ ? kOk : kNotInitialised; }
  [[nodiscard]] Status Generate(uint8_t* out, uint32_t length) override {
    // Counted before the checks, so refused requests count as well.
    ++requests_;
    if (!ready_) return kNotInitialised;
    if (failure_ != kOk) return failure_;
    if (out == nullptr || length == 0) return kNullPointer;
    if (!script_.empty()) {
      std::vector<uint8_t> block = std::move(script_.front());
      script_.pop_front();
      // A longer block is cut and a shorter one padded with zeros at the end, which keeps the
      // value of a little-endian number.
      block.resize(length, 0);
      std::memcpy(out, block.data(), length);
      return kOk;
    }
    for (uint32_t i = 0; i < length; ++i) {
      // Reached only once the script is empty, so pushed blocks take precedence over a constant;
      // the stream does not advance while a constant is set.
      out[i] = constant_ >= 0 ? static_cast<uint8_t>(constant_) : stream_.Next();
    }
    return kOk;
  }

 private:
  std::deque<std::vector<uint8_t>> script_;
  XorShiftStream stream_;
  bool ready_ = true;
  Status failure_ = kOk;
  // Negative means no constant, which leaves 0 usable as a stuck byte.
  int constant_ = -1;
  int requests_ = 0;
};

using PrivateKey = Released<IDSPrivateKey>;
using PublicKey = Released<IDSPublicKey>;
using Signature = Released<ISignature>;

// Returns an empty pointer on failure. The key draws from rng in later calls, so rng must outlive
// it; tests that only import or verify pass nullptr.
inline PrivateKey MakeEcKey(const EcCurve& c, uint32_t scheme, IRNG* rng, uint8_t precompute = 0,
                            int threadMode = 0) {
  IDSPrivateKey* key = nullptr;
  if (CreateSigner(EcId(c, scheme), rng, c.bits, precompute, threadMode, &key) != kOk) return nullptr;
  return PrivateKey(key);
}

inline Signature MakeSignature(const IDSPrivateKey& key) {
  ISignature* sig = nullptr;
  if (key.CreateSignature(&sig) != kOk) return nullptr;
  return Signature(sig);
}

inline PublicKey Derive(const IDSPrivateKey& key) {
  IDSPublicKey* pub = nullptr;
  if (key.DerivePublicKey(&pub) != kOk) return nullptr;
  return PublicKey(pub);
}

// Failure gives an empty vector, which a comparison with the expected bytes then reports.
inline std::vector<uint8_t> ExportSignature(const ISignature& sig) {
  std::vector<uint8_t> out(static_cast<size_t>(sig.GetSize()));
  uint32_t len = static_cast<uint32_t>(out.size());
  if (sig.Export(out.data(), &len, 0, 0) != kOk) return {};
  out.resize(len);
  return out;
}

inline std::vector<uint8_t> ExportPublic(const IDSPublicKey& pub, uint32_t format) {
  // Ample for the longest form used: a prefix and two 72-byte coordinates on B-571 take 145 bytes.
  std::vector<uint8_t> out(300);
  uint32_t len = static_cast<uint32_t>(out.size());
  if (pub.ExportKey(out.data(), &len, format) != kOk) return {};
  out.resize(len);
  return out;
}

}  // namespace lumvarin::test
