// Digest, sign and verify. This layer keeps which of the three operations
// each session runs and the keys of its signature and verification; the
// session's device does the hashing, has the card sign and verifies.
#include <span>

#include "cryptoki/entry.h"
#include "cryptoki/object_search.h"
#include "cryptoki/session.h"

using namespace lumvarin;

namespace {

const CK_BBOOL kTrue = CK_TRUE;
const CK_BBOOL kFalse = CK_FALSE;

std::span<const uint8_t> DataOf(const CK_BYTE* data, CK_ULONG length) {
  return {data, static_cast<size_t>(length)};
}

// Runs body on the session's device once the session is found.
template <class Body>
CK_RV WithSession(CK_SESSION_HANDLE handle, Body&& body) {
  return Serialised([&]() -> CK_RV {
    std::shared_ptr<Session> session;
    if (CK_RV rv = FindSession(handle, &session); rv != CKR_OK) return rv;
    if (!session->device || !session->slot) return CKR_DEVICE_REMOVED;
    return body(*session, *session->device);
  });
}

// The length steps shared by the one-part and the final calls: a null
// output asks for the length, a short one is refused with the length
// needed; both leave the operation running. CKR_OK means "go on".
CK_RV CheckOutput(CK_BYTE* out, CK_ULONG* length, CK_ULONG needed, bool* answered) {
  *answered = true;
  if (out == nullptr) {
    *length = needed;
    return CKR_OK;
  }
  if (*length < needed) {
    *length = needed;
    return CKR_BUFFER_TOO_SMALL;
  }
  *answered = false;
  return CKR_OK;
}

CK_RV DigestFinish(Session& session, Device& device, CK_BYTE* digest, CK_ULONG* length) {
  session.operations &= ~Session::kDigest;
  const CK_RV rv = device.DigestFinal(length, digest);
  if (rv != CKR_OK) *length = 0;
  return rv;
}

CK_ULONG SignatureLength(const Session& session) {
  return session.sign_key ? 2 * static_cast<CK_ULONG>(session.sign_key->size) : 0;
}

CK_RV SignFinish(Session& session, Device& device, CK_BYTE* signature, CK_ULONG* length) {
  *length = 0;
  session.operations &= ~Session::kSign;
  return device.SignFinal(signature, length);
}

}  // namespace

extern "C" {

CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  return WithSession(hSession, [&](Session& session, Device& device) -> CK_RV {
    if (session.operations & Session::kDigest) return CKR_OPERATION_ACTIVE;
    const CK_RV rv = device.DigestInit(pMechanism);
    if (rv == CKR_OK) session.operations |= Session::kDigest;
    return rv;
  });
}

CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
               CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  if (pulDigestLen == nullptr) return CKR_ARGUMENTS_BAD;
  return WithSession(hSession, [&](Session& session, Device& device) -> CK_RV {
    if (!(session.operations & Session::kDigest)) return CKR_OPERATION_NOT_INITIALIZED;
    bool answered = false;
    CK_RV rv = CheckOutput(pDigest, pulDigestLen, device.GetDigestLength(), &answered);
    if (answered) return rv;
    if (pData != nullptr && ulDataLen != 0) {
      rv = device.DigestUpdate(DataOf(pData, ulDataLen));
      if (rv != CKR_OK) return rv;
    }
    return DigestFinish(session, device, pDigest, pulDigestLen);
  });
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return WithSession(hSession, [&](Session& session, Device& device) -> CK_RV {
    if (!(session.operations & Session::kDigest)) return CKR_OPERATION_NOT_INITIALIZED;
    if (pPart == nullptr || ulPartLen == 0) return CKR_OK;
    return device.DigestUpdate(DataOf(pPart, ulPartLen));
  });
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  if (pulDigestLen == nullptr) return CKR_ARGUMENTS_BAD;
  return WithSession(hSession, [&](Session& session, Device& device) -> CK_RV {
    if (!(session.operations & Session::kDigest)) return CKR_OPERATION_NOT_INITIALIZED;
    bool answered = false;
    const CK_RV rv = CheckOutput(pDigest, pulDigestLen, device.GetDigestLength(), &answered);
    if (answered) return rv;
    return DigestFinish(session, device, pDigest, pulDigestLen);
  });
}

CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  return WithSession(hSession, [&](Session& session, Device& device) -> CK_RV {
    auto it = session.objects_seen.find(hKey);
    if (it == session.objects_seen.end()) return CKR_KEY_HANDLE_INVALID;
    if (session.operations & Session::kSign) return CKR_OPERATION_ACTIVE;
    const std::shared_ptr<TokenObject> key = it->second;
    if (!key->HasAttributeValue(CKA_SIGN, &kTrue, 1)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    if (key->IsTrue(CKA_PRIVATE) && !IsUserSession(session)) return CKR_USER_NOT_LOGGED_IN;
    session.sign_key = key;
    const CK_RV rv = device.SignInit(pMechanism, session.slot->record, key->key_application);
    if (rv == CKR_OK) session.operations |= Session::kSign;
    return rv;
  });
}

CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
             CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  if (pulSignatureLen == nullptr) return CKR_ARGUMENTS_BAD;
  return WithSession(hSession, [&](Session& session, Device& device) -> CK_RV {
    if (!(session.operations & Session::kSign)) return CKR_OPERATION_NOT_INITIALIZED;
    bool answered = false;
    CK_RV rv = CheckOutput(pSignature, pulSignatureLen, SignatureLength(session), &answered);
    if (answered) return rv;
    if (pData != nullptr && ulDataLen != 0) {
      rv = device.SignUpdate(DataOf(pData, ulDataLen));
      if (rv != CKR_OK) return rv;
    }
    return SignFinish(session, device, pSignature, pulSignatureLen);
  });
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return WithSession(hSession, [&](Session& session, Device& device) -> CK_RV {
    if (!(session.operations & Session::kSign)) return CKR_OPERATION_NOT_INITIALIZED;
    if (pPart == nullptr || ulPartLen == 0) return CKR_OK;
    return device.SignUpdate(DataOf(pPart, ulPartLen));
  });
}

CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                  CK_ULONG_PTR pulSignatureLen) {
  if (pulSignatureLen == nullptr) return CKR_ARGUMENTS_BAD;
  return WithSession(hSession, [&](Session& session, Device& device) -> CK_RV {
    if (!(session.operations & Session::kSign)) return CKR_OPERATION_NOT_INITIALIZED;
    bool answered = false;
    const CK_RV rv = CheckOutput(pSignature, pulSignatureLen, SignatureLength(session), &answered);
    if (answered) return rv;
    return SignFinish(session, device, pSignature, pulSignatureLen);
  });
}

CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                   CK_OBJECT_HANDLE hKey) {
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  return WithSession(hSession, [&](Session& session, Device& device) -> CK_RV {
    auto it = session.objects_seen.find(hKey);
    if (it == session.objects_seen.end()) return CKR_KEY_HANDLE_INVALID;
    if (session.operations & Session::kVerify) return CKR_OPERATION_ACTIVE;
    const std::shared_ptr<TokenObject> key = it->second;
    if (!key->IsTrue(CKA_VERIFY)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    if (!key->HasAttributeValue(CKA_PRIVATE, &kFalse, 1)) return CKR_KEY_TYPE_INCONSISTENT;
    session.verify_key = key;
    const CK_RV rv = device.VerifyInit(pMechanism, key);
    if (rv == CKR_OK) session.operations |= Session::kVerify;
    return rv;
  });
}

CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return WithSession(hSession, [&](Session& session, Device& device) -> CK_RV {
    if (!(session.operations & Session::kVerify)) return CKR_OPERATION_NOT_INITIALIZED;
    if (pPart == nullptr || ulPartLen == 0) return CKR_OK;
    return device.VerifyUpdate(DataOf(pPart, ulPartLen));
  });
}

CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  return WithSession(hSession, [&](Session& session, Device& device) -> CK_RV {
    if (!(session.operations & Session::kVerify)) return CKR_OPERATION_NOT_INITIALIZED;
    if (pSignature == nullptr || ulSignatureLen == 0) return CKR_ARGUMENTS_BAD;
    session.operations &= ~Session::kVerify;
    return device.VerifyFinal(DataOf(pSignature, ulSignatureLen));
  });
}

CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
               CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  return WithSession(hSession, [&](Session& session, Device& device) -> CK_RV {
    const bool active = session.operations & Session::kVerify;
    if (ulDataLen != 0) {
      if (!active) return CKR_OPERATION_NOT_INITIALIZED;
      if (pData != nullptr) {
        if (CK_RV rv = device.VerifyUpdate(DataOf(pData, ulDataLen)); rv != CKR_OK) return rv;
      }
    }
    if (!active) return CKR_OPERATION_NOT_INITIALIZED;
    if (pSignature == nullptr || ulSignatureLen == 0) return CKR_ARGUMENTS_BAD;
    session.operations &= ~Session::kVerify;
    return device.VerifyFinal(DataOf(pSignature, ulSignatureLen));
  });
}

}  // extern "C"
