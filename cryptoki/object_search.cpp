/*
 * Decides which objects a session may see and runs its object search. The search state lives in
 * the session: FindObjectsInit stores the template and sets the kFind bit, FindObjects moves a
 * cursor along the registry, and FindObjectsFinal clears the bit so that another search can start.
 * LookUpObject accepts only handles in the session's objects-seen map, which FindObjects fills.
 * The registry is read without taking a lock here, so callers must hold the module lock.
 */
#include "cryptoki/object_search.h"

namespace lumvarin {

bool IsUserSession(const Session& session) {
  return session.state == CKS_RO_USER_FUNCTIONS || session.state == CKS_RW_USER_FUNCTIONS;
}

bool IsVisibleTo(const TokenObject& object, const Session& session) {
  return !object.IsTrue(CKA_PRIVATE) || IsUserSession(session);
}

CK_RV LookUpObject(Session& session, CK_OBJECT_HANDLE handle,
                   std::shared_ptr<TokenObject>* out) {
  auto it = session.FindSeen(handle);
  // Visibility is tested at each lookup: a private object found during a user login is refused
  // once the session leaves the user states, with the same code as an unknown handle.
  if (it == session.objects_seen.end() || !IsVisibleTo(*it->second, session)) {
    return CKR_OBJECT_HANDLE_INVALID;
  }
  *out = it->second;
  return CKR_OK;
}

CK_RV FindObjectsInit(Session& session, const CK_ATTRIBUTE* entries, CK_ULONG count) {
  if (session.operations & Session::kFind) return CKR_OPERATION_ACTIVE;
  std::vector<TemplateEntry> copy;
  copy.reserve(count);
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& e = entries[i];
    // The session is changed only after the whole template is copied, so a bad entry leaves no
    // search open.
    if (e.pValue == nullptr && e.ulValueLen != 0) return CKR_ATTRIBUTE_VALUE_INVALID;
    const auto* bytes = static_cast<const uint8_t*>(e.pValue);
    copy.push_back({e.type, e.ulValueLen == 0 ? Bytes{} : Bytes(bytes, bytes + e.ulValueLen)});
  }
  session.find_template = std::move(copy);
  session.find_cursor = 0;
  session.operations |= Session::kFind;
  return CKR_OK;
}

namespace {

bool MatchesFindTemplate(const TokenObject& object, const std::vector<TemplateEntry>& entries) {
  for (const TemplateEntry& e : entries) {
    if (!object.HasAttributeValue(e.type, e.value.data(), e.value.size())) return false;
  }
  return true;
}

}  // namespace

CK_RV FindObjects(Session& session, CK_OBJECT_HANDLE* handles, CK_ULONG max_count,
                  CK_ULONG* found) {
  *found = 0;
  if (handles == nullptr || max_count == 0) return CKR_ARGUMENTS_BAD;
  if (!(session.operations & Session::kFind)) return CKR_OPERATION_NOT_INITIALIZED;
  const TokenObjectList& objects = State().registry.objects();
  const size_t end = objects.size();
  // The cursor also passes objects that do not match. With 5 objects, matches at 0, 3 and 4 and
  // max_count 2, the first call returns 0 and 3 and leaves the cursor at 4; the second returns 4,
  // the third none.
  while (session.find_cursor < end && *found < max_count) {
    const auto& object = objects[session.find_cursor++];
    if (object->slot_id != session.slot_id || !IsVisibleTo(*object, session)) continue;
    if (!MatchesFindTemplate(*object, session.find_template)) continue;
    handles[(*found)++] = session.AddObject(object);
  }
  return CKR_OK;
}

CK_RV FindObjectsFinal(Session& session) {
  if (!(session.operations & Session::kFind)) return CKR_OPERATION_NOT_INITIALIZED;
  session.find_template.clear();
  session.operations &= ~Session::kFind;
  return CKR_OK;
}

CK_RV FindKeyObjectsById(CK_SESSION_HANDLE session_handle, const CK_ATTRIBUTE* entries,
                         CK_ULONG count, const CK_ATTRIBUTE (&key)[2], CK_OBJECT_HANDLE* out) {
  *out = 0;
  std::shared_ptr<Session> session;
  if (CK_RV rv = FindSession(session_handle, &session); rv != CKR_OK) return rv;
  // On CKR_OPERATION_ACTIVE the open search is the application's, so it must not be ended here.
  if (CK_RV rv = FindObjectsInit(*session, entries, count); rv != CKR_OK) return rv;
  for (;;) {
    CK_OBJECT_HANDLE handle = 0;
    CK_ULONG found = 0;
    if (CK_RV rv = FindObjects(*session, &handle, 1, &found); rv != CKR_OK) {
      (void)FindObjectsFinal(*session);
      return rv;
    }
    if (found == 0) {
      (void)FindObjectsFinal(*session);
      return CKR_ARGUMENTS_BAD;
    }
    // FindObjects has just added this handle to the map, so at() finds it.
    if (session->objects_seen.at(handle)->MatchTemplate(key, 2)) {
      if (CK_RV rv = FindObjectsFinal(*session); rv != CKR_OK) return rv;
      *out = handle;
      return CKR_OK;
    }
  }
}

// The result is scratch itself, so a caller must copy it before reusing scratch for another class.
TokenObjectList& CollectStoreObjects(CK_SLOT_ID slot_id, CK_OBJECT_CLASS object_class,
                                     TokenObjectList& scratch) {
  scratch.clear();
  for (const auto& object : State().registry.objects()) {
    if (object->slot_id == slot_id && object->ObjectClass() == object_class) {
      scratch.push_back(object);
    }
  }
  return scratch;
}

}  // namespace lumvarin
