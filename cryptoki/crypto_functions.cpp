// Digest, sign and verify. Each session owns the operation objects its
// device handed out at *Init; the calls that feed and finish them hold the
// session's own lock and not the module lock, so that sessions hash, verify
// and sign side by side. An error inside an operation ends it.
#include <span>

#include "cryptoki/entry.h"
#include "cryptoki/object_search.h"
#include "cryptoki/session.h"

using namespace lumvarin;

namespace {

// kTrue and kFalse are named constants because HasAttributeValue takes the address of a value and
// its length, here the one byte of a CK_BBOOL.
const CK_BBOOL kTrue = CK_TRUE;
const CK_BBOOL kFalse = CK_FALSE;

// A null pointer gives an empty span whatever length came with it, so no span claims bytes behind
// a null pointer.
std::span<const uint8_t> DataOf(const CK_BYTE* data, CK_ULONG length) {
  return {data, data == nullptr ? 0 : static_cast<size_t>(length)};
}

// Data the application says it has but does not pass.
bool MissingData(const CK_BYTE* data, CK_ULONG length) { return data == nullptr && length != 0; }

// Runs body on the session, held for an operation call.
template <class Body>
CK_RV WithOperation(CK_SESSION_HANDLE handle, Body&& body) {
  // The SessionCall is a local of this lambda, so it lasts until body has returned. If body
  // throws, it is destroyed before Guarded turns the exception into a return code.
  return Guarded([&]() -> CK_RV {
    SessionCall session;
    if (CK_RV rv = session.Open(handle); rv != CKR_OK) return rv;
    // Tested once here, so the bodies may use session.device without a test of their own.
    if (!session->device) return CKR_DEVICE_REMOVED;
    return body(*session);
  });
}

// The length steps shared by the one-part and the final calls: a null
// output asks for the length, a short one is refused with the length
// needed; both leave the operation running. answered false means "go on".
CK_RV CheckOutput(CK_BYTE* out, CK_ULONG* length, CK_ULONG needed, bool* answered) {
  *answered = true;
  // A null output is answered before *length is read, so the caller may leave that value unset for
  // a length query.
  if (out == nullptr) {
    *length = needed;
    return CKR_OK;
  }
  // With needed 32 and *length 20, *length becomes 32 and the caller can retry with a larger
  // buffer. With *length 32 or more, answered turns false and *length is left for Final.
  if (*length < needed) {
    *length = needed;
    return CKR_BUFFER_TOO_SMALL;
  }
  *answered = false;
  return CKR_OK;
}

// Feeds an operation; an error ends it.
template <class Operation>
CK_RV Feed(std::unique_ptr<Operation>& operation, const CK_BYTE* data, CK_ULONG length) {
  // A null pointer with length 0 is not missing data: it passes this test and counts as an empty
  // part.
  if (MissingData(data, length)) {
    operation.reset();
    return CKR_ARGUMENTS_BAD;
  }
  // An empty part succeeds without reaching Update, and the operation stays open.
  if (length == 0) return CKR_OK;
  const CK_RV rv = operation->Update(DataOf(data, length));
  // The session's own pointer is cleared, so the next feeding or finishing call finds no operation
  // and returns CKR_OPERATION_NOT_INITIALIZED.
  if (rv != CKR_OK) operation.reset();
  return rv;
}

// Needs a running digest and an output that CheckOutput has let through. The operation is dropped
// before the result is looked at, so success and failure both leave the session ready for a new
// C_DigestInit.
CK_RV DigestFinish(Session& session, CK_BYTE* digest, CK_ULONG* length) {
  const CK_RV rv = session.digest->Final(digest, length);
  session.digest.reset();
  // Zeroed so that a caller who overlooks the error does not take the old buffer size for a count
  // of digest bytes.
  if (rv != CKR_OK) *length = 0;
  return rv;
}

// Takes the shared pointer rather than a Session reference because NoteCardResult needs it. What
// that call returns for the result of Final is what the application gets.
CK_RV SignFinish(const std::shared_ptr<Session>& session, CK_BYTE* signature, CK_ULONG* length) {
  const CK_RV rv = session->sign->Final(signature, length);
  session->sign.reset();
  if (rv != CKR_OK) *length = 0;
  return NoteCardResult(session, rv);
}

// There is no output and so no length query: every path through here ends the verification,
// whether the signature matched or not.
CK_RV VerifyFinish(Session& session, const CK_BYTE* signature, CK_ULONG length) {
  if (MissingData(signature, length)) {
    session.verify.reset();
    return CKR_ARGUMENTS_BAD;
  }
  const CK_RV rv = session.verify->Final(DataOf(signature, length));
  session.verify.reset();
  return rv;
}

}  // namespace

extern "C" {

CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  return WithOperation(hSession, [&](Session& session) -> CK_RV {
    // Refusing here leaves the digest already running untouched, so its caller can still finish
    // it.
    if (session.digest) return CKR_OPERATION_ACTIVE;
    // The device fills session.digest, the pointer the other digest calls test to see whether an
    // operation is running.
    return session.device->DigestInit(pMechanism, session.digest);
  });
}

CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
               CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  if (pulDigestLen == nullptr) return CKR_ARGUMENTS_BAD;
  return WithOperation(hSession, [&](Session& session) -> CK_RV {
    if (!session.digest) return CKR_OPERATION_NOT_INITIALIZED;
    // Comes before the length step, so missing data ends the digest even when the call only asks
    // for the length.
    if (MissingData(pData, ulDataLen)) {
      session.digest.reset();
      return CKR_ARGUMENTS_BAD;
    }
    bool answered = false;
    // Must come before Feed. An application usually calls twice with the same data, first with a
    // null pDigest; feeding first would hash that data twice.
    CK_RV rv = CheckOutput(pDigest, pulDigestLen, session.digest->Length(), &answered);
    if (answered) return rv;
    // On failure Feed has already cleared session.digest, so DigestFinish, which dereferences it,
    // must not run.
    if (rv = Feed(session.digest, pData, ulDataLen); rv != CKR_OK) return rv;
    return DigestFinish(session, pDigest, pulDigestLen);
  });
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return WithOperation(hSession, [&](Session& session) -> CK_RV {
    if (!session.digest) return CKR_OPERATION_NOT_INITIALIZED;
    return Feed(session.digest, pPart, ulPartLen);
  });
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  if (pulDigestLen == nullptr) return CKR_ARGUMENTS_BAD;
  return WithOperation(hSession, [&](Session& session) -> CK_RV {
    if (!session.digest) return CKR_OPERATION_NOT_INITIALIZED;
    bool answered = false;
    const CK_RV rv = CheckOutput(pDigest, pulDigestLen, session.digest->Length(), &answered);
    if (answered) return rv;
    return DigestFinish(session, pDigest, pulDigestLen);
  });
}

CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  return WithOperation(hSession, [&](Session& session) -> CK_RV {
    // Taken after the session is open and held to the end of the body, since the lookup and the
    // key's attributes are registry state that other calls change under this lock.
    RegistryLock registry(ModuleLock());
    auto it = session.FindSeen(hKey);
    if (it == session.objects_seen.end()) return CKR_KEY_HANDLE_INVALID;
    // The handle is looked up first, so an unknown key during a running signature gives
    // CKR_KEY_HANDLE_INVALID, not CKR_OPERATION_ACTIVE.
    if (session.sign) return CKR_OPERATION_ACTIVE;
    const std::shared_ptr<TokenObject> key = it->second;
    if (!key->HasAttributeValue(CKA_SIGN, &kTrue, 1)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    if (key->IsTrue(CKA_PRIVATE) && !IsUserSession(session)) return CKR_USER_NOT_LOGGED_IN;
    // No card command here: the key is selected when the signature is made.
    return session.device->SignInit(pMechanism, session.slot, key->key_application, session.sign);
  });
}

CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
             CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  if (pulSignatureLen == nullptr) return CKR_ARGUMENTS_BAD;
  // Opens the session itself instead of using WithOperation, whose body gets only a Session
  // reference, while SignFinish needs the shared pointer from session.get().
  return Guarded([&]() -> CK_RV {
    SessionCall session;
    if (CK_RV rv = session.Open(hSession); rv != CKR_OK) return rv;
    if (!session->sign) return CKR_OPERATION_NOT_INITIALIZED;
    if (MissingData(pData, ulDataLen)) {
      session->sign.reset();
      return CKR_ARGUMENTS_BAD;
    }
    bool answered = false;
    // A length query or a short buffer returns here, before any data is fed and before Final makes
    // a signature.
    CK_RV rv = CheckOutput(pSignature, pulSignatureLen, session->sign->SignatureLength(),
                           &answered);
    if (answered) return rv;
    if (rv = Feed(session->sign, pData, ulDataLen); rv != CKR_OK) return rv;
    return SignFinish(session.get(), pSignature, pulSignatureLen);
  });
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return WithOperation(hSession, [&](Session& session) -> CK_RV {
    if (!session.sign) return CKR_OPERATION_NOT_INITIALIZED;
    return Feed(session.sign, pPart, ulPartLen);
  });
}

CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                  CK_ULONG_PTR pulSignatureLen) {
  if (pulSignatureLen == nullptr) return CKR_ARGUMENTS_BAD;
  return Guarded([&]() -> CK_RV {
    SessionCall session;
    if (CK_RV rv = session.Open(hSession); rv != CKR_OK) return rv;
    if (!session->sign) return CKR_OPERATION_NOT_INITIALIZED;
    bool answered = false;
    const CK_RV rv = CheckOutput(pSignature, pulSignatureLen, session->sign->SignatureLength(),
                                 &answered);
    if (answered) return rv;
    return SignFinish(session.get(), pSignature, pulSignatureLen);
  });
}

CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                   CK_OBJECT_HANDLE hKey) {
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  return WithOperation(hSession, [&](Session& session) -> CK_RV {
    RegistryLock registry(ModuleLock());
    auto it = session.FindSeen(hKey);
    if (it == session.objects_seen.end()) return CKR_KEY_HANDLE_INVALID;
    if (session.verify) return CKR_OPERATION_ACTIVE;
    const std::shared_ptr<TokenObject> key = it->second;
    if (!key->IsTrue(CKA_VERIFY)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    // Only a key whose CKA_PRIVATE is false gets past this line, which is why no login test
    // follows as it does in C_SignInit.
    if (!key->HasAttributeValue(CKA_PRIVATE, &kFalse, 1)) return CKR_KEY_TYPE_INCONSISTENT;
    return session.device->VerifyInit(pMechanism, key, session.verify);
  });
}

CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return WithOperation(hSession, [&](Session& session) -> CK_RV {
    if (!session.verify) return CKR_OPERATION_NOT_INITIALIZED;
    return Feed(session.verify, pPart, ulPartLen);
  });
}

CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  return WithOperation(hSession, [&](Session& session) -> CK_RV {
    if (!session.verify) return CKR_OPERATION_NOT_INITIALIZED;
    return VerifyFinish(session, pSignature, ulSignatureLen);
  });
}

CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
               CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  return WithOperation(hSession, [&](Session& session) -> CK_RV {
    if (!session.verify) return CKR_OPERATION_NOT_INITIALIZED;
    // Empty data passes Feed and goes on to the signature check. After an error session.verify is
    // null, so VerifyFinish must not be reached.
    if (CK_RV rv = Feed(session.verify, pData, ulDataLen); rv != CKR_OK) return rv;
    return VerifyFinish(session, pSignature, ulSignatureLen);
  });
}

}  // extern "C"
