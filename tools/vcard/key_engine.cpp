/*
 * Makes key pairs, signatures and shared secrets for the card's key applications. The DSTU engine
 * keeps no state of its own: KeyOf builds a new library key object for each operation, and the low
 * nibble of the type byte picks the curve. The card's values are big-endian and the library's
 * little-endian, so Reversed is applied wherever a number crosses between them. FillRandom
 * supplies the randomness, directly for placeholder keys and through OsRng for the library.
 */
#include "tools/vcard/key_engine.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "crypto/core/released.h"
#include "crypto/core/wipe.h"
#include "crypto/rng/byte_source.h"
#include "crypto/sig/dstu4145.h"
#include "crypto/sig/factory.h"

namespace lumvarin::vcard {

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
// continues from the bytes already filled. An empty span succeeds without a system call.
bool FillRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool PlaceholderKeyEngine::Generate(uint8_t type_byte, Bytes* public_point, Bytes* private_key) {
  const size_t n = FieldLength(type_byte);
  if (n == 0) return false;
  Bytes pub(2 * n);
  Bytes priv(n);
  // Both buffers are filled before either output is assigned, so a failure leaves the caller's
  // values as they were.
  if (!FillRandom(pub) || !FillRandom(priv)) return false;
  *public_point = std::move(pub);
  *private_key = std::move(priv);
  return true;
}


// --- DSTU 4145 ------------------------------------------------------------------------

namespace {

// The operating system's generator behind the library's generator interface.
class OsRng final : public CByteSource {
 public:
  [[nodiscard]] Status Generate(uint8_t* out, uint32_t length) override {
    if (out == nullptr || length == 0) return kNullPointer;
    return FillRandom(std::span<uint8_t>(out, length)) ? kOk : kEntropyFailed;
  }
  int GetStrength() const override { return 256; }
};

using PrivateKey = Released<IDSPrivateKey>;
using PublicKey = Released<IDSPublicKey>;

constexpr uint8_t kTypeSignature = 2;
constexpr uint8_t kTypeAgreement = 4;

// The high nibble does not matter here: 0x12 & 0x0F = 2 gives the 257-bit curve, 0x34 & 0x0F = 4
// the 431-bit one. 0 marks a type without a curve, which callers must test for.
int CurveBits(uint8_t type_byte) {
  switch (type_byte & 0x0F) {
    case kTypeSignature: return 257;
    case kTypeAgreement: return 431;
    default: return 0;
  }
}

Bytes Reversed(std::span<const uint8_t> in) { return Bytes(in.rbegin(), in.rend()); }

// A signing key of the type's curve holding the application's private key.
PrivateKey KeyOf(IRNG* rng, uint8_t type_byte, std::span<const uint8_t> private_big_endian) {
  IDSPrivateKey* raw = nullptr;
  if (CreateSigner(kAlgDstu4145, rng, CurveBits(type_byte), 0, 0, &raw) != kOk) return nullptr;
  PrivateKey key(raw);
  // An empty private key leaves the object without one, which is what Generate wants before it
  // calls GenerateKey.
  if (!private_big_endian.empty()) {
    const Bytes d = Reversed(private_big_endian);
    if (key->ImportKey(d.data(), static_cast<uint32_t>(d.size()), 1, 0) != kOk) return nullptr;
  }
  return key;
}

// The caller must pass a peer point of at least 2 * n bytes, X before Y. For m = 431, n = (431 +
// 7) / 8 = 54, so the point takes 108 bytes.
template <unsigned m>
std::optional<Bytes> AgreeOn(const IDSPrivateKey& key, std::span<const uint8_t> d_big_endian,
                             std::span<const uint8_t> peer) {
  // The curve parameters are reached through the concrete signer type, so a key of another field
  // size ends here with no result.
  const auto* signer = dynamic_cast<const TDSTU4145Signer<m>*>(&key);
  if (signer == nullptr) return std::nullopt;
  const TUASystemParams<m>& params = signer->Params();
  constexpr size_t n = (m + 7) / 8;
  TAffineECPoint<m, TBigPoly<m>> p;
  const Bytes x = Reversed(peer.first(n)), y = Reversed(peer.subspan(n, n));
  if (p.ImportXY(x.data(), n, y.data(), n) != kOk) return std::nullopt;
  // Both tests come before the multiplication by the private key: a point off the curve or of
  // small order would give a result that reveals something about d.
  if (params.GetCurve()->CheckOnCurve(p) != kOk || !params.GetGroup()->IsOfOrder(p)) return std::nullopt;
  // k = h*d mod n, then h*d*P.
  TBigNum<m> k;
  const Bytes d = Reversed(d_big_endian);
  std::memcpy(k.words, d.data(), d.size());
  // Reducing h*d modulo the group order does not change the result, because p was just shown to
  // have that order.
  params.GetOrderField()->MulWord(k, static_cast<uint32_t>(params.GetCofactor()), k);
  TAffineECPoint<m, TBigPoly<m>> shared;
  params.GetCurve()->Mul(p, k, shared);
  Wipe(k.words, sizeof k.words);
  // The point at infinity has no x coordinate to return.
  if (shared.IsInfinity()) return std::nullopt;
  // Reads the words as bytes, which gives the little-endian number on a little-endian host. Taking
  // n bytes drops any unused high bytes of the last word.
  return Reversed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(shared.x.words), n));
}

}  // namespace

bool DstuKeyEngine::Generate(uint8_t type_byte, Bytes* public_point, Bytes* private_key) {
  const size_t n = FieldLength(type_byte);
  if (n == 0 || CurveBits(type_byte) == 0) return false;
  OsRng rng;
  PrivateKey key = KeyOf(&rng, type_byte, {});
  if (!key || key->GenerateKey() != kOk) return false;
  Bytes d(n);
  uint32_t len = static_cast<uint32_t>(n);
  IDSPublicKey* raw = nullptr;
  if (key->ExportKey(d.data(), &len, 0) != kOk || key->DerivePublicKey(&raw) != kOk) return false;
  PublicKey pub(raw);
  Bytes xy(2 * n);
  len = static_cast<uint32_t>(xy.size());
  if (pub->ExportKey(xy.data(), &len, kPointXY) != kOk || len != 2 * n) return false;
  // X and Y are reversed one by one. Reversing the whole buffer would also swap them and give Y ||
  // X.
  Bytes point = Reversed(std::span<const uint8_t>(xy).first(n));
  const Bytes y = Reversed(std::span<const uint8_t>(xy).subspan(n));
  point.insert(point.end(), y.begin(), y.end());
  *public_point = std::move(point);
  *private_key = Reversed(d);
  Wipe(d.data(), d.size());
  return true;
}

std::optional<Bytes> DstuKeyEngine::Sign(const KeyApplication& key, std::span<const uint8_t> hash) {
  // Both key types sign: the key-agreement keys carry CKA_SIGN as well.
  if (CurveBits(key.type_byte) == 0 || hash.size() != 32) return std::nullopt;
  OsRng rng;
  PrivateKey signer = KeyOf(&rng, key.type_byte, key.private_key);
  if (!signer) return std::nullopt;
  ISignature* raw = nullptr;
  if (signer->CreateSignature(&raw) != kOk || raw == nullptr) return std::nullopt;
  Released<ISignature> sig(raw);
  const Bytes h = Reversed(hash);  // the card's hash is big-endian
  // Starting with this status lets the loop run the first time. It goes on only while a
  // pre-signature is lacking, for at most 8 attempts; success or another error ends it.
  Status st = kPreSignatureMissing;
  // A zero r or s uses up the pre-signature; a fresh one is drawn.
  for (int attempt = 0; attempt < 8 && st == kPreSignatureMissing; ++attempt) {
    st = signer->PrepareSign();
    if (st == kOk) st = signer->Sign(h.data(), static_cast<uint32_t>(h.size()), sig.get());
  }
  if (st != kOk) return std::nullopt;
  Bytes rs(static_cast<size_t>(sig->GetSize()));
  uint32_t len = static_cast<uint32_t>(rs.size());
  if (sig->Export(rs.data(), &len, 0, 0) != kOk) return std::nullopt;
  return Reversed(rs);  // s || r, big-endian
}

std::optional<Bytes> DstuKeyEngine::Agree(const KeyApplication& key, std::span<const uint8_t> peer_point) {
  if ((key.type_byte & 0x0F) != kTypeAgreement || peer_point.size() != 2 * FieldLength(key.type_byte)) {
    return std::nullopt;
  }
  // No generator is passed, since agreement only imports the stored key and multiplies; nothing
  // random is drawn.
  PrivateKey agreement = KeyOf(nullptr, key.type_byte, key.private_key);
  if (!agreement) return std::nullopt;
  return AgreeOn<431>(*agreement, key.private_key, peer_point);
}

}  // namespace lumvarin::vcard
