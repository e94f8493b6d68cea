// Slots, tokens and mechanisms.
#include "cryptoki/pkcs11.h"

// Not offered yet: these answer CKR_FUNCTION_NOT_SUPPORTED until the slot
// registry is built on the device layer.
extern "C" {

CK_RV C_GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR, CK_ULONG_PTR) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV C_GetSlotInfo(CK_SLOT_ID, CK_SLOT_INFO_PTR) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV C_GetTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO_PTR) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV C_GetMechanismList(CK_SLOT_ID, CK_MECHANISM_TYPE_PTR, CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID, CK_MECHANISM_TYPE, CK_MECHANISM_INFO_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

}  // extern "C"
