// The module's vendor-defined Cryptoki values.
#pragma once

// Digests.
#define CKM_LUMVARIN_GOST34311 0x80420021UL      // GOST 34.311-95
#define CKM_LUMVARIN_DSTU7564_256 0x80420022UL   // DSTU 7564, 256-bit digest
// DSTU 4145 signatures.
#define CKM_LUMVARIN_DSTU4145 0x80420031UL             // caller gives the 32-byte hash
#define CKM_LUMVARIN_DSTU4145_GOST34311 0x80420032UL   // host hashes with GOST 34.311-95
#define CKM_LUMVARIN_DSTU4145_DSTU7564 0x80420033UL    // host hashes with DSTU 7564-256
// Key pairs and key agreement.
#define CKM_LUMVARIN_DSTU4145_KEY_PAIR_GEN 0x80420042UL
#define CKM_LUMVARIN_DSTU4145_DERIVE 0x80420044UL
// Key type of DSTU 4145 keys.
#define CKK_LUMVARIN_DSTU4145 0x80420131UL
// Key-derivation function of the key agreement (GOST 34.311-95).
#define CKD_LUMVARIN_GOST34311_KDF 0x80420211UL
