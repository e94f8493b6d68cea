/*
 * Finds and closes the records in State().sessions and moves them between login states.
 * FindSession turns a handle into a record; StillOpen and SessionCall::Open check again, after a
 * wait, that the record is still the live one. CloseSessionRecord does the closing, for the two
 * bulk closers as well, and passes the slot to EndSlotLoginIfIdle when a logged-in session ends. A
 * slot returned from there travels back to the caller, which forgets its PIN once the module lock
 * is released.
 */
#include "cryptoki/session.h"

#include "cryptoki/entry.h"
#include "cryptoki/object_search.h"
#include "cryptoki/slots.h"

namespace lumvarin {

namespace {

bool IsLoggedIn(CK_STATE state) {
  return state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS ||
         state == CKS_RW_SO_FUNCTIONS;
}

}  // namespace

std::map<CK_OBJECT_HANDLE, std::shared_ptr<TokenObject>>::iterator Session::FindSeen(
    CK_OBJECT_HANDLE object_handle) {
  auto it = objects_seen.find(object_handle);
  if (it != objects_seen.end() || object_handle == 0) return it;
  for (const auto& object : State().registry.objects()) {
    if (object->handle != object_handle || object->slot_id != slot_id) continue;
    // A match hidden from this session ends the search as not found, so the caller cannot tell it
    // from an unknown handle.
    if (!IsVisibleTo(*object, *this)) break;
    return objects_seen.emplace(object_handle, object).first;
  }
  return objects_seen.end();
}

// The bit lies above kMaxHandle, so the result cannot equal a session handle: slot 0x101 gives
// owner 0x10000000101.
CK_SESSION_HANDLE SlotLoginOwner(CK_SLOT_ID slot_id) { return kSlotLoginOwnerBit | slot_id; }

bool SlotHasLoggedInSession(const std::shared_ptr<Slot>& slot) {
  for (const auto& [handle, session] : State().sessions) {
    if (session->slot == slot && IsLoggedIn(session->state)) return true;
  }
  return false;
}

CK_STATE SessionStateOnSlot(CK_FLAGS flags, bool logged_in) {
  const bool rw = (flags & CKF_RW_SESSION) != 0;
  if (logged_in) return rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
  return rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
}

void SetSlotLoginState(const std::shared_ptr<Slot>& slot, bool logged_in) {
  if (!slot) return;
  for (const auto& [handle, session] : State().sessions) {
    if (session->slot != slot) continue;
    // Tested before the next line overwrites the state, which is the only record that this session
    // was logged in.
    if (!logged_in && IsLoggedIn(session->state)) State().registry.RemoveOwnedBy(handle);
    session->state = SessionStateOnSlot(session->flags, logged_in);
  }
}

std::shared_ptr<Slot> EndSlotLoginIfIdle(const std::shared_ptr<Slot>& slot) {
  if (!slot || SlotHasLoggedInSession(slot)) return nullptr;
  if (slot->private_listed) {
    State().registry.RemoveOwnedBy(SlotLoginOwner(slot->slot_id));
    slot->private_listed = false;
  }
  return slot;
}

CK_RV FindSession(CK_SESSION_HANDLE handle, std::shared_ptr<Session>* out) {
  auto it = State().sessions.find(handle);
  if (handle == 0 || it == State().sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  const std::shared_ptr<Session> session = it->second;
  if (session->slot && session->slot->removed.load()) {
    // The token is gone and with it every session on it.
    (void)CloseSessionRecord(session);
    return CKR_DEVICE_REMOVED;
  }
  *out = session;
  return CKR_OK;
}

CK_RV StillOpen(const std::shared_ptr<Session>& session, CK_SESSION_HANDLE handle,
                CK_RV closed_answer) {
  std::shared_ptr<Session> found;
  const CK_RV rv = FindSession(handle, &found);
  // The pointer comparison catches a handle that was closed and then given to a new session while
  // the caller was away.
  if (rv == CKR_SESSION_HANDLE_INVALID || (rv == CKR_OK && found != session)) {
    return closed_answer;
  }
  return rv;
}

CK_RV SessionCall::Open(CK_SESSION_HANDLE handle) {
  {
    RegistryLock registry(ModuleLock());
    if (CK_RV rv = FindSession(handle, &session_); rv != CKR_OK) return rv;
  }
  // The session lock is waited for with the module lock released, so a long operation on this
  // session does not block the others. The record can be closed during that wait, hence the second
  // look at its handle.
  lock_ = std::unique_lock<std::mutex>(session_->lock);
  RegistryLock registry(ModuleLock());
  if (session_->handle == 0) {  // closed while this call waited for it
    // The mutex lives inside the record, so it is released before the reference that may be the
    // last one.
    lock_.unlock();
    session_.reset();
    return CKR_SESSION_HANDLE_INVALID;
  }
  return CKR_OK;
}

CK_RV NoteCardResult(const std::shared_ptr<Session>& session, CK_RV rv) {
  if (rv != CKR_DEVICE_REMOVED && rv != CKR_TOKEN_NOT_PRESENT) return rv;
  // Marked before the close, so CloseSessionRecord sees the slot as removed and returns null: no
  // PIN is left to forget.
  if (session->slot) session->slot->removed = true;
  RegistryLock registry(ModuleLock());
  (void)CloseSessionRecord(session);
  return CKR_DEVICE_REMOVED;
}

std::shared_ptr<Slot> CloseSessionRecord(const std::shared_ptr<Session>& record) {
  // The caller's reference may be the registry entry this erases.
  const std::shared_ptr<Session> session = record;
  const CK_SESSION_HANDLE handle = session->handle;
  if (handle == 0) return nullptr;  // already closed; owner 0 would name the token-wide objects
  session->operations = 0;
  session->find_template.clear();
  session->handle = 0;
  session->notify = nullptr;
  session->flags = CKF_SERIAL_SESSION;
  // Read before the reset below. Only the end of a logged-in session can end the slot's login.
  const bool was_logged_in = IsLoggedIn(session->state);
  session->state = CKS_RO_PUBLIC_SESSION;
  session->objects_seen.clear();
  State().registry.RemoveOwnedBy(handle);
  State().sessions.erase(handle);
  // The running operations stay with the record: a call still inside one
  // finishes on it, and they end with the last reference.
  if (!was_logged_in || (session->slot && session->slot->removed.load())) return nullptr;
  return EndSlotLoginIfIdle(session->slot);
}

std::vector<std::shared_ptr<Slot>> CloseSessionsOfSlot(CK_SLOT_ID slot_id) {
  std::vector<std::shared_ptr<Slot>> idle;
  auto& sessions = State().sessions;
  for (auto it = sessions.begin(); it != sessions.end();) {
    auto session = (it++)->second;  // closing it erases this entry
    if (session->slot_id != slot_id) continue;
    // A slot comes back only when its last logged-in session closes: three logged-in sessions
    // closed in turn give null, null, then the slot, so it is listed once.
    if (auto slot = CloseSessionRecord(session)) idle.push_back(std::move(slot));
  }
  return idle;
}

std::vector<std::shared_ptr<Slot>> CloseEverySession() {
  std::vector<std::shared_ptr<Slot>> idle;
  auto& sessions = State().sessions;
  // Each close erases the first entry, so the loop ends. This relies on a listed record having a
  // nonzero handle equal to its map key.
  while (!sessions.empty()) {
    const std::shared_ptr<Session> session = sessions.begin()->second;
    if (auto slot = CloseSessionRecord(session)) idle.push_back(std::move(slot));
  }
  return idle;
}

}  // namespace lumvarin
