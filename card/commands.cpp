/*
 * Encodes card commands into an ApduBuffer, one function per command; nothing here sends them or
 * reads an answer. Each function passes the header bytes, any data and any expected length to
 * SetCommand and returns its result. Functions with variable-size input check it first and return
 * CKR_ARGUMENTS_BAD with the buffer untouched. Binary reads and updates name no file, so the
 * matching file must have been selected before they are sent.
 */
#include "card/commands.h"

#include <algorithm>

#include "crypto/core/wipe.h"

namespace lumvarin::command {
namespace {

constexpr uint8_t kCardManagerAid[] = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00};
constexpr uint8_t kTokenFlagsPath[] = {0x3F, 0x00, 0xDF, 0x01, 0xEF, 0x01};
constexpr uint8_t kObjectStorePath[] = {0x3F, 0x00, 0xDF, 0x01, 0xEF, 0x0A};
constexpr uint8_t kTokenFlagsOffset = 0x62;

constexpr uint8_t kClaIso = 0x00;
constexpr uint8_t kClaProprietary = 0xD0;
constexpr uint8_t kInsSelect = 0xA4;
constexpr uint8_t kInsGetData = 0xCA;
constexpr uint8_t kInsReadBinary = 0xB0;
constexpr uint8_t kInsUpdateBinary = 0xD6;
constexpr uint8_t kInsVerify = 0x20;
constexpr uint8_t kInsChangeReferenceData = 0x24;
constexpr uint8_t kInsKeyPair = 0x46;
constexpr uint8_t kInsPerformSecurityOperation = 0x2A;

constexpr uint8_t kSelectByName = 0x04;
constexpr uint8_t kSelectByPath = 0x08;
constexpr uint8_t kPinReference = 0x01;

// Two coordinates, each rounded up to whole bytes, with no format byte in front: 257 bits take 33
// bytes, so 66; 431 bits take 54, so 108.
constexpr size_t kPointLength257 = 66;
constexpr size_t kPointLength431 = 108;

}  // namespace

CK_RV SelectCardManager(ApduBuffer& apdu) {
  return apdu.SetCommand(kClaIso, kInsSelect, kSelectByName, 0x00, kCardManagerAid);
}

CK_RV GetSerialNumber(ApduBuffer& apdu) {
  // In a short APDU a length byte of 00 asks for up to 256 bytes, so the answer's size need not be
  // known.
  return apdu.SetCommand(kClaProprietary, kInsGetData, 0x00, 0x01, {}, 0x00);
}

CK_RV SelectKeyApplication(ApduBuffer& apdu, std::span<const uint8_t> aid) {
  if (aid.empty() || aid.size() > 16) return CKR_ARGUMENTS_BAD;
  return apdu.SetCommand(kClaIso, kInsSelect, kSelectByName, 0x00, aid);
}

CK_RV SelectTokenFlagsFile(ApduBuffer& apdu) {
  return apdu.SetCommand(kClaIso, kInsSelect, kSelectByPath, 0x00, kTokenFlagsPath);
}

CK_RV SelectObjectStoreFile(ApduBuffer& apdu) {
  return apdu.SetCommand(kClaIso, kInsSelect, kSelectByPath, 0x00, kObjectStorePath);
}

CK_RV ReadTokenFlags(ApduBuffer& apdu) {
  return apdu.SetCommand(kClaIso, kInsReadBinary, 0x00, kTokenFlagsOffset, {}, 0x01);
}

CK_RV UpdateTokenFlags(ApduBuffer& apdu, uint8_t flags) {
  const uint8_t data[] = {flags};
  return apdu.SetCommand(kClaIso, kInsUpdateBinary, 0x00, kTokenFlagsOffset, data);
}

CK_RV ReadStore(ApduBuffer& apdu, uint16_t offset, size_t count) {
  if (offset > kStoreOffsetMax || count == 0 || count > kStoreChunkMax) return CKR_ARGUMENTS_BAD;
  // The offset travels in P1 and P2, high byte first: 0x0123 is sent as 01 23.
  return apdu.SetCommand(kClaIso, kInsReadBinary, static_cast<uint8_t>(offset >> 8),
                         static_cast<uint8_t>(offset), {}, static_cast<int>(count));
}

CK_RV UpdateStore(ApduBuffer& apdu, uint16_t offset, std::span<const uint8_t> bytes) {
  if (offset > kStoreOffsetMax || bytes.empty() || bytes.size() > kStoreChunkMax) {
    return CKR_ARGUMENTS_BAD;
  }
  return apdu.SetCommand(kClaIso, kInsUpdateBinary, static_cast<uint8_t>(offset >> 8),
                         static_cast<uint8_t>(offset), bytes);
}

CK_RV ReadStoreRemainderWord(ApduBuffer& apdu) {
  return apdu.SetCommand(kClaIso, kInsReadBinary, 0x80, 0x00, {}, 0x04);
}

CK_RV UpdateStoreRemainderWord(ApduBuffer& apdu, std::span<const uint8_t, 4> word) {
  return apdu.SetCommand(kClaIso, kInsUpdateBinary, 0x80, 0x00, word);
}

CK_RV Verify(ApduBuffer& apdu, std::span<const uint8_t, 8> pin) {
  return apdu.SetCommand(kClaIso, kInsVerify, 0x00, kPinReference, pin);
}

CK_RV ChangeReferenceData(ApduBuffer& apdu, std::span<const uint8_t, 8> old_pin,
                          std::span<const uint8_t, 8> new_pin) {
  // Old PIN in bytes 0 to 7, new PIN in bytes 8 to 15; nothing in the data marks where one ends,
  // so both must fill their eight bytes.
  uint8_t data[16];
  std::copy(old_pin.begin(), old_pin.end(), data);
  std::copy(new_pin.begin(), new_pin.end(), data + 8);
  CK_RV rv = apdu.SetCommand(kClaIso, kInsChangeReferenceData, 0x00, kPinReference, data);
  // Wiped even when SetCommand failed, since both PINs lie here in the clear. This does not reach
  // the bytes already placed in apdu.
  Wipe(data, sizeof data);
  return rv;
}

CK_RV ReadPublicKey(ApduBuffer& apdu) {
  // Shares its instruction with GenerateKeyPair; P1 alone separates them, 01 for reading the
  // existing key and 00 for making a new pair.
  return apdu.SetCommand(kClaIso, kInsKeyPair, 0x01, 0x00, {}, 0x00);
}

CK_RV GenerateKeyPair(ApduBuffer& apdu) {
  return apdu.SetCommand(kClaIso, kInsKeyPair, 0x00, 0x00, {}, 0x00);
}

CK_RV ComputeDigitalSignature(ApduBuffer& apdu, std::span<const uint8_t, 32> hash) {
  // By ISO 7816, 9E asks for a signature and 9A says the data field is its input.
  return apdu.SetCommand(kClaIso, kInsPerformSecurityOperation, 0x9E, 0x9A, hash);
}

CK_RV KeyAgreement(ApduBuffer& apdu, std::span<const uint8_t> peer_point) {
  if (peer_point.size() != kPointLength257 && peer_point.size() != kPointLength431) {
    return CKR_ARGUMENTS_BAD;
  }
  return apdu.SetCommand(kClaIso, kInsPerformSecurityOperation, 0x80, 0x84, peer_point);
}

}  // namespace lumvarin::command
