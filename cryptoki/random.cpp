// Random data.
#include "cryptoki/random_data.h"
#include "pkcs11/pkcs11.h"

extern "C" {

CK_RV C_GenerateRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR p, CK_ULONG n) { return lumvarin::GenerateRandom(h, p, n); }

}  // extern "C"
