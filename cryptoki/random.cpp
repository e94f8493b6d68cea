// Random data.
#include "cryptoki/pkcs11.h"

extern "C" {

// Not offered yet: answers CKR_FUNCTION_NOT_SUPPORTED until the random
// generator behind it is built.
CK_RV C_GenerateRandom(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return CKR_FUNCTION_NOT_SUPPORTED; }

}  // extern "C"
