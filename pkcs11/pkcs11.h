// PKCS#11 v2.40 types and functions as the module sees them. The standard
// header comes from p11-kit; the Cryptoki functions it declares get default
// visibility here, so they alone are exported from the module while the rest
// of the code is built hidden.
#pragma once

#pragma GCC visibility push(default)
#include <p11-kit/pkcs11.h>
#pragma GCC visibility pop

// 2.40 names that p11-kit's header lacks.
#ifndef CKF_EC_F_P
#define CKF_EC_F_P 0x00100000UL
#endif
#ifndef CKF_EC_F_2M
#define CKF_EC_F_2M 0x00200000UL
#endif
#ifndef CKF_EC_ECPARAMETERS
#define CKF_EC_ECPARAMETERS 0x00400000UL
#endif
#ifndef CKF_EC_NAMEDCURVE
#define CKF_EC_NAMEDCURVE 0x00800000UL
#endif
#ifndef CKF_EC_UNCOMPRESS
#define CKF_EC_UNCOMPRESS 0x01000000UL
#endif
#ifndef CKF_EC_COMPRESS
#define CKF_EC_COMPRESS 0x02000000UL
#endif

#include "pkcs11/vendor.h"
