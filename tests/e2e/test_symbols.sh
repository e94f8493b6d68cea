#!/usr/bin/env bash
# The module exports exactly the 68 Cryptoki 2.40 functions and nothing else,
# and a stock PKCS#11 client can load it and read its information.
set -euo pipefail
module="${LUMVARIN_MODULE:?path of the built module}"

expected="$(sort <<'NAMES'
C_Initialize
C_Finalize
C_GetInfo
C_GetFunctionList
C_GetSlotList
C_GetSlotInfo
C_GetTokenInfo
C_GetMechanismList
C_GetMechanismInfo
C_InitToken
C_InitPIN
C_SetPIN
C_OpenSession
C_CloseSession
C_CloseAllSessions
C_GetSessionInfo
C_GetOperationState
C_SetOperationState
C_Login
C_Logout
C_CreateObject
C_CopyObject
C_DestroyObject
C_GetObjectSize
C_GetAttributeValue
C_SetAttributeValue
C_FindObjectsInit
C_FindObjects
C_FindObjectsFinal
C_EncryptInit
C_Encrypt
C_EncryptUpdate
C_EncryptFinal
C_DecryptInit
C_Decrypt
C_DecryptUpdate
C_DecryptFinal
C_DigestInit
C_Digest
C_DigestUpdate
C_DigestKey
C_DigestFinal
C_SignInit
C_Sign
C_SignUpdate
C_SignFinal
C_SignRecoverInit
C_SignRecover
C_VerifyInit
C_Verify
C_VerifyUpdate
C_VerifyFinal
C_VerifyRecoverInit
C_VerifyRecover
C_DigestEncryptUpdate
C_DecryptDigestUpdate
C_SignEncryptUpdate
C_DecryptVerifyUpdate
C_GenerateKey
C_GenerateKeyPair
C_WrapKey
C_UnwrapKey
C_DeriveKey
C_SeedRandom
C_GenerateRandom
C_GetFunctionStatus
C_CancelFunction
C_WaitForSlotEvent
NAMES
)"
actual="$(nm -D --defined-only "$module" | awk '{print $NF}' | sort)"
if [[ "$actual" != "$expected" ]]; then
  echo "exported symbols differ from the 68 Cryptoki functions:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
[[ "$(wc -l <<<"$actual")" -eq 68 ]]

# pkcs11-tool prints the module information; it must not crash whatever the
# slot listing that follows it finds.
set +e
output="$(pkcs11-tool --module "$module" --show-info 2>&1)"
status=$?
set -e
echo "$output"
if ((status >= 128)); then
  echo "pkcs11-tool died with status $status"
  exit 1
fi
grep -qx 'Cryptoki version 2.40' <<<"$output"
grep -qx 'Manufacturer     Quolen Ltd. Lumvarin X.1.0' <<<"$output"
grep -qx 'Library          Smart card PKCS#11 Library (ver 1.2)' <<<"$output"
echo "ok"
