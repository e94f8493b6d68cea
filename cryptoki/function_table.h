// The module's Cryptoki 2.40 function table, handed out by C_GetFunctionList.
#pragma once

#include "pkcs11/pkcs11.h"

namespace lumvarin {

extern const CK_FUNCTION_LIST kFunctionList;

}  // namespace lumvarin
