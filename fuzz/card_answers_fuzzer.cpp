// Every card answer of recognition, the public and private listings, login,
// signing, key generation, regeneration and key agreement, drawn from the input and
// handed over by the simulated PC/SC service. No crash, no hang, and every
// object built has a class.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "card/key_application.h"
#include "card/token_object.h"
#include "fuzz/fuzz_card.h"
#include "pkcs11/vendor.h"

using namespace lumvarin;

namespace {

void Check(const TokenObjectList& objects) {
  for (const auto& o : objects) {
    if (!o || !o->ObjectClass()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  size_t answered = 0;
  fuzz::ConnectedCard card([&](const fuzz::Apdu&) {
    // A bounded conversation: a card that answers for ever is not the case
    // under test.
    if (++answered > 400 || input.remaining_bytes() == 0) return fuzz::Apdu{0x6F, 0x00};
    return fuzz::DrawAnswer(input);
  });
  SlotRecord& record = card.record;
  (void)card.device.Recognise(record);
  record.device_type = kDeviceTypeBrevanta;
  const TokenObjectList listed = card.device.ListPublicObjects(0, 0x101, record);
  Check(listed);
  const uint8_t pin[] = {'1', '2', '3', '4', '5', '6', '7', '8'};
  (void)card.device.Login(CKU_USER, pin, record);
  record.pin_length = 8;
  std::memcpy(record.pin, "12345678", 8);
  const TokenObjectList keys = card.device.ListPrivateObjects(0, 0x101, record, listed);
  Check(keys);

  // A signature by every signing key: a successful one has the length the
  // operation announced.
  for (const auto& key : keys) {
    if (key->ObjectClass() != CKO_PRIVATE_KEY || !key->IsTrue(CKA_SIGN)) continue;
    const CK_MECHANISM sign{CKM_LUMVARIN_DSTU4145, nullptr, 0};
    std::unique_ptr<SignOperation> operation;
    if (card.device.SignInit(&sign, card.slot, key->key_application, operation) != CKR_OK) continue;
    const std::vector<uint8_t> hash(32, 0x5A);
    if (operation->Update(hash) != CKR_OK) continue;
    CK_BYTE signature[256];
    CK_ULONG length = sizeof signature;
    if (operation->Final(signature, &length) == CKR_OK && length != operation->SignatureLength()) {
      std::abort();
    }
  }

  const CK_MECHANISM generate{CKM_LUMVARIN_DSTU4145_KEY_PAIR_GEN, nullptr, 0};
  std::shared_ptr<TokenObject> public_key, private_key;
  (void)card.device.GenerateKeyPair(&generate, record, EcParams(kKeyTypeAgreement431), public_key,
                                    private_key);
  const auto tag = SlotDataTagBytes(MakeKeyApplicationAid(0x04));
  std::vector<uint8_t> point, key_id;
  (void)card.device.RegenerateKeyPair(&generate, record, tag, point, key_id);
  if (point.size() > 64 || key_id.size() > 32) std::abort();

  // Key agreement with a point of the group, so that the card is asked.
  for (const auto& key : keys) {
    if (!key->IsTrue(CKA_DERIVE)) continue;
    const Bytes* ec_point = nullptr;
    for (const auto& pub : keys) {
      if (pub->ObjectClass() == CKO_PUBLIC_KEY && pub->key_application == key->key_application) {
        ec_point = pub->FindAttribute(CKA_EC_POINT);
      }
    }
    if (ec_point == nullptr) continue;
    std::vector<uint8_t> peer = *ec_point;
    CK_ECDH1_DERIVE_PARAMS params{CKD_LUMVARIN_GOST34311_KDF, 0, nullptr, peer.size(), peer.data()};
    const CK_MECHANISM derive{CKM_LUMVARIN_DSTU4145_DERIVE, &params, sizeof params};
    CK_ULONG value = 0;
    std::vector<CK_ATTRIBUTE> key_template = {{CKA_CLASS, &value, sizeof value},
                                              {CKA_KEY_TYPE, &value, sizeof value},
                                              {CKA_WRAP, &value, 1},
                                              {CKA_UNWRAP, &value, 1}};
    std::shared_ptr<TokenObject> derived;
    if (card.device.DeriveKey(&derive, record, key, key_template, derived) == CKR_OK &&
        (!derived || derived->FindAttribute(CKA_VALUE) == nullptr ||
         derived->FindAttribute(CKA_VALUE)->size() != 32)) {
      std::abort();
    }
    break;
  }
  return 0;
}
