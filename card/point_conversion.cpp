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
PublicKeyPtr MakePublicKey(size_t n, Status* status) {
  IDSPrivateKey* raw = nullptr;
  *status = CreateSigner(kAlgDstu4145, nullptr, CurveBitsForFieldLength(n), 0, 0, &raw);
  PrivateKeyPtr signer(raw);
  if (*status != kOk || !signer) return nullptr;
  IDSPublicKey* public_raw = nullptr;
  *status = signer->CreatePublicKey(&public_raw);
  PublicKeyPtr key(public_raw);
  if (*status != kOk) return nullptr;
  return key;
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
  Status status = kOk;
  PublicKeyPtr key = MakePublicKey(card_point.size() / 2, &status);
  if (!key) return CKR_FUNCTION_FAILED;
  const std::vector<uint8_t> blob = ReversedHalves(card_point);
  if (key->ImportKey(blob.data(), static_cast<uint32_t>(blob.size()), 1, 0) != kOk) {
    return CKR_FUNCTION_FAILED;
  }
  uint8_t out[kExportCapacity];
  uint32_t length = sizeof out;
  if (key->ExportKey(out, &length, kPointCompressed) != kOk || length > sizeof out) {
    return CKR_FUNCTION_FAILED;
  }
  compressed.assign(out, out + length);
  return CKR_OK;
}

CK_RV CompressedToCardPoint(std::span<const uint8_t> compressed,
                            std::vector<uint8_t>& card_point) {
  card_point.clear();
  if (compressed.empty()) return CKR_ARGUMENTS_BAD;
  Status status = kOk;
  PublicKeyPtr key = MakePublicKey(compressed.size(), &status);
  if (!key) return CKR_FUNCTION_FAILED;
  if (key->ImportKey(compressed.data(), static_cast<uint32_t>(compressed.size()), 1, 0) != kOk) {
    return CKR_FUNCTION_FAILED;
  }
  uint8_t out[kExportCapacity];
  uint32_t length = sizeof out;
  if (key->ExportKey(out, &length, kPointXY) != kOk || length != 2 * compressed.size()) {
    return CKR_FUNCTION_FAILED;
  }
  card_point = ReversedHalves({out, length});
  return CKR_OK;
}

bool IsPeerPointOfGroup(std::span<const uint8_t> ec_point, size_t n) {
  if (n == 0 || ec_point.size() != n + 2 || ec_point[0] != 0x04 || ec_point[1] != n) return false;
  const auto compressed = ec_point.subspan(2);
  Status status = kOk;
  PublicKeyPtr key = MakePublicKey(compressed.size(), &status);
  if (!key) return false;
  // Option 1: the library checks that the point is on the curve and of the
  // group's order.
  if (key->ImportKey(compressed.data(), static_cast<uint32_t>(compressed.size()), 1, 0) != kOk) {
    return false;
  }
  uint8_t out[kExportCapacity];
  uint32_t length = sizeof out;
  if (key->ExportKey(out, &length, kPointXY) != kOk || length != 2 * n) return false;
  // The point with x = 0 has order 2; a shared secret with it would reveal
  // a bit of the card's key.
  return !std::all_of(out, out + n, [](uint8_t b) { return b == 0; });
}

std::vector<uint8_t> EcPointValue(std::span<const uint8_t> compressed) {
  std::vector<uint8_t> value(EncodedTlvSize(kTagOctetString, compressed.size()));
  EncodeTlv(value, 0, kTagOctetString, compressed);
  return value;
}

}  // namespace lumvarin
