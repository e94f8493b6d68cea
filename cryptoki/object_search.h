// Objects as a session sees them: lookup through the session's objects-seen
// map, object search over the registry, and the collection of a slot's store
// objects before the card's object store is rewritten.
#pragma once

#include <memory>

#include "card/token_object.h"
#include "cryptoki/module_state.h"
#include "cryptoki/session.h"
#include "pkcs11/pkcs11.h"

namespace lumvarin {

// Logged in as the normal user (read-only or read-write).
bool IsUserSession(const Session& session);

// Private objects are visible only to a session logged in as the user.
bool IsVisibleTo(const TokenObject& object, const Session& session);

// An object the session was handed and may see; otherwise
// CKR_OBJECT_HANDLE_INVALID.
[[nodiscard]] CK_RV LookUpObject(Session& session, CK_OBJECT_HANDLE handle,
                                 std::shared_ptr<TokenObject>* out);

// The steps of C_FindObjectsInit, C_FindObjects and C_FindObjectsFinal on a
// session already looked up.
[[nodiscard]] CK_RV FindObjectsInit(Session& session, const CK_ATTRIBUTE* entries, CK_ULONG count);
[[nodiscard]] CK_RV FindObjects(Session& session, CK_OBJECT_HANDLE* handles, CK_ULONG max_count,
                                CK_ULONG* found);
[[nodiscard]] CK_RV FindObjectsFinal(Session& session);

// The first object that matches both templates, searched object by object
// through the session (every object met enters its objects-seen map).
// CKR_ARGUMENTS_BAD when none does; CKR_OPERATION_ACTIVE while the
// application's own search is open.
[[nodiscard]] CK_RV FindKeyObjectsById(CK_SESSION_HANDLE session_handle,
                                       const CK_ATTRIBUTE* entries, CK_ULONG count,
                                       const CK_ATTRIBUTE (&key)[2], CK_OBJECT_HANDLE* out);

// Refills the scratch list with the registry's objects of the slot and class,
// in registry order, and returns it.
TokenObjectList& CollectStoreObjects(CK_SLOT_ID slot_id, CK_OBJECT_CLASS object_class,
                                     TokenObjectList& scratch);

}  // namespace lumvarin
