// Object attributes and object search.
#include "cryptoki/entry.h"
#include "cryptoki/object_search.h"
#include "cryptoki/session.h"

using namespace lumvarin;

namespace {

// Hands the object hObject, as the session hSession sees it, to use under
// the module lock.
template <class Use>
CK_RV WithObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, Use use) {
  // Each step runs only while rv is still CKR_OK, so use never gets an object that LookUpObject
  // refused, and its own result is passed back unchanged. The two shared pointers keep the session
  // and the object alive until use returns.
  return Serialised([&]() -> CK_RV {
    std::shared_ptr<Session> session;
    std::shared_ptr<TokenObject> object;
    CK_RV rv = FindSession(hSession, &session);
    if (rv == CKR_OK) rv = LookUpObject(*session, hObject, &object);
    if (rv == CKR_OK) rv = use(*object);
    return rv;
  });
}

}  // namespace

extern "C" {

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  // A null template is accepted only with a count of 0. The test comes before the handle lookups,
  // so it wins over a bad session handle.
  if (pTemplate == nullptr && ulCount != 0) return CKR_ARGUMENTS_BAD;
  return WithObject(hSession, hObject, [&](TokenObject& object) {
    return object.GetAttributeValue(pTemplate, ulCount);
  });
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  if (pTemplate == nullptr && ulCount != 0) return CKR_ARGUMENTS_BAD;
  return WithObject(hSession, hObject, [&](TokenObject& object) {
    return object.SetAttributeValue(pTemplate, ulCount);
  });
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  if (pTemplate == nullptr && ulCount != 0) return CKR_ARGUMENTS_BAD;
  return Serialised([&]() -> CK_RV {
    std::shared_ptr<Session> session;
    CK_RV rv = FindSession(hSession, &session);
    // The template's values are copied into the session here, so the application may reuse its
    // buffers before it calls C_FindObjects.
    if (rv == CKR_OK) rv = FindObjectsInit(*session, pTemplate, ulCount);
    return rv;
  });
}

CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                    CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
  if (pulObjectCount == nullptr) return CKR_ARGUMENTS_BAD;
  *pulObjectCount = 0;
  // The count is already 0 here, so a call that fails on an unknown session handle reports no
  // objects. A null phObject is refused later, in FindObjects, once the session is found.
  return Serialised([&]() -> CK_RV {
    std::shared_ptr<Session> session;
    CK_RV rv = FindSession(hSession, &session);
    if (rv == CKR_OK) rv = FindObjects(*session, phObject, ulMaxObjectCount, pulObjectCount);
    return rv;
  });
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  return Serialised([&]() -> CK_RV {
    std::shared_ptr<Session> session;
    CK_RV rv = FindSession(hSession, &session);
    if (rv == CKR_OK) rv = FindObjectsFinal(*session);
    return rv;
  });
}

}  // extern "C"
