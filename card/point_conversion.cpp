#include "card/point_conversion.h"

#include <algorithm>

#include "card/tlv.h"
#include "crypto/core/released.h"
#include "crypto/sig/factory.h"

namespace lumvarin {

namespace {

using PrivateKeyPtr = Released<IDSPrivateKey>;
using PublicKeyPtr = Released<IDSPublicKey>;

// The library asks for more room than the compressed point takes.
constexpr uint32_t kExportCapacity = 128;

// An empty DSTU 4145 verification key on the curve of field length n, or
// null.
PublicKeyPtr MakePublicKey(size_t n) {
  IDSPrivateKey* raw = nullptr;
  const Status status = CreateSigner(kAlgDstu4145, nullptr, CurveBitsForFieldLength(n), 0, 0, &raw);
  PrivateKeyPtr signer(raw);
  if (status != kOk || !signer) return nullptr;
  IDSPublicKey* public_raw = nullptr;
  const Status created = signer->CreatePublicKey(&public_raw);
  PublicKeyPtr key(public_raw);
  if (created != kOk) return nullptr;
  return key;
}

// The public key `blob` of the curve of field length n, imported with the
// library's check (option 1: on the curve and of the group's order) and
// exported in `format`; empty when the curve is unknown, the point is refused
// or the export fails.
std::vector<uint8_t> ReencodePoint(size_t n, std::span<const uint8_t> blob, uint32_t format) {
  PublicKeyPtr key = MakePublicKey(n);
  if (!key || key->ImportKey(blob.data(), static_cast<uint32_t>(blob.size()), 1, 0) != kOk) return {};
  uint8_t out[kExportCapacity];
  uint32_t length = sizeof out;
  if (key->ExportKey(out, &length, format) != kOk || length > sizeof out) return {};
  return {out, out + length};
}

std::vector<uint8_t> ReversedHalves(std::span<const uint8_t> point) {
  const size_t n = point.size() / 2;
  std::vector<uint8_t> out(point.size());
  std::reverse_copy(point.begin(), point.begin() + n, out.begin());
  std::reverse_copy(point.begin() + n, point.end(), out.begin() + n);
  return out;
}

}  // namespace

int CurveBitsForFieldLength(size_t n) {
  switch (n) {
    case kCoordinateLength257: return 257;
    case kCoordinateLength431: return 431;
    default: return 0;
  }
}

CK_RV CardPointToCompressed(std::span<const uint8_t> card_point,
                            std::vector<uint8_t>& compressed) {
  compressed.clear();
  if (card_point.empty()) return CKR_ARGUMENTS_BAD;
  compressed = ReencodePoint(card_point.size() / 2, ReversedHalves(card_point), kPointCompressed);
  return compressed.empty() ? CKR_FUNCTION_FAILED : CKR_OK;
}

CK_RV CompressedToCardPoint(std::span<const uint8_t> compressed,
                            std::vector<uint8_t>& card_point) {
  card_point.clear();
  if (compressed.empty()) return CKR_ARGUMENTS_BAD;
  const std::vector<uint8_t> xy = ReencodePoint(compressed.size(), compressed, kPointXY);
  if (xy.size() != 2 * compressed.size()) return CKR_FUNCTION_FAILED;
  card_point = ReversedHalves(xy);
  return CKR_OK;
}

bool IsPeerPointOfGroup(std::span<const uint8_t> ec_point, size_t n) {
  if (n == 0 || ec_point.size() != n + 2 || ec_point[0] != 0x04 || ec_point[1] != n) return false;
  const std::vector<uint8_t> xy = ReencodePoint(n, ec_point.subspan(2), kPointXY);
  if (xy.size() != 2 * n) return false;
  // The point with x = 0 has order 2; a shared secret with it would reveal
  // a bit of the card's key.
  return !std::all_of(xy.begin(), xy.begin() + static_cast<std::ptrdiff_t>(n), [](uint8_t b) { return b == 0; });
}

std::vector<uint8_t> EcPointValue(std::span<const uint8_t> compressed) {
  std::vector<uint8_t> value(EncodedTlvSize(kTagOctetString, compressed.size()));
  EncodeTlv(value, 0, kTagOctetString, compressed);
  return value;
}

}  // namespace lumvarin
