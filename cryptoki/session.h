// One Cryptoki session: the slot and device it works on, its login state, the
// operations it runs and the objects it has been handed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "card/token_object.h"
#include "cryptoki/entry.h"
#include "cryptoki/module_state.h"
#include "pkcs11/pkcs11.h"

namespace lumvarin {

// One entry of a search template, with its own copy of the value.
struct TemplateEntry {
  CK_ATTRIBUTE_TYPE type = 0;
  Bytes value;
};

// The fields up to device are guarded by the module lock; the running
// operations by the session's own lock, so that a digest, signature or
// verification runs without the module lock and sessions run side by side.
struct Session {
  // Operation bits.
  static constexpr uint32_t kFind = 1;

  uint32_t operations = 0;
  std::vector<TemplateEntry> find_template;
  // Next index into the registry's object list for the active search.
  size_t find_cursor = 0;
  // 0 marks a record already closed.
  CK_SESSION_HANDLE handle = 0;
  // The slot the session was opened on, kept across slot refreshes.
  std::shared_ptr<Slot> slot;
  CK_SLOT_ID slot_id = 0;
  CK_NOTIFY notify = nullptr;
  CK_FLAGS flags = CKF_SERIAL_SESSION;
  CK_STATE state = CKS_RO_PUBLIC_SESSION;
  void* application = nullptr;
  // The objects handed to this session; only these are usable through it.
  std::map<CK_OBJECT_HANDLE, std::shared_ptr<TokenObject>> objects_seen;
  std::shared_ptr<Device> device;

  // Taken by every call that runs or changes one of the operations below.
  std::mutex lock;
  std::unique_ptr<DigestOperation> digest;
  std::unique_ptr<SignOperation> sign;
  std::unique_ptr<VerifyOperation> verify;

  // Hands the object to the session under its handle and returns the
  // handle; a handle already present keeps its object.
  CK_OBJECT_HANDLE AddObject(const std::shared_ptr<TokenObject>& object) {
    objects_seen.emplace(object->handle, object);
    return object->handle;
  }

  // The entry of objects_seen for the handle, or its end. A handle names the
  // same object in every session of the application on its token: one the
  // session has not met yet (found through another session) is looked up
  // among the registry objects of the slot this session may see, and handed
  // to the session. Module lock held.
  std::map<CK_OBJECT_HANDLE, std::shared_ptr<TokenObject>>::iterator FindSeen(
      CK_OBJECT_HANDLE handle);
};

// Looks an application's session handle up under the module lock: a handle
// that is not open gives CKR_SESSION_HANDLE_INVALID. A session whose card
// was taken out is closed here and answers CKR_DEVICE_REMOVED.
[[nodiscard]] CK_RV FindSession(CK_SESSION_HANDLE handle, std::shared_ptr<Session>* out);

// A session held for one call that runs one of its operations: the session's
// own lock is taken and the module lock is not held, so the operation's
// hashing, verification or card work does not hold up other sessions.
class SessionCall {
 public:
  [[nodiscard]] CK_RV Open(CK_SESSION_HANDLE handle);
  Session* operator->() const { return session_.get(); }
  Session& operator*() const { return *session_; }
  const std::shared_ptr<Session>& get() const { return session_; }

 private:
  std::shared_ptr<Session> session_;
  std::unique_lock<std::mutex> lock_;
};

// A card operation of the session answered that the card is gone: the slot
// is marked, the session closed and CKR_DEVICE_REMOVED returned; any other
// result is returned as it is. Takes the module lock.
[[nodiscard]] CK_RV NoteCardResult(const std::shared_ptr<Session>& session, CK_RV rv);

// The private objects listed at a token login belong to the slot's login,
// not to the session that logged in first: they stay while any session of
// the slot is logged in. Their owner is this value, never a session handle.
inline constexpr CK_SESSION_HANDLE kSlotLoginOwnerBit = CK_SESSION_HANDLE{1} << 40;
static_assert(kSlotLoginOwnerBit > kMaxHandle);
CK_SESSION_HANDLE SlotLoginOwner(CK_SLOT_ID slot_id);

// Whether a session on this slot is logged in. Module lock held.
bool SlotHasLoggedInSession(const std::shared_ptr<Slot>& slot);

// The login belongs to the token, not to the session that made it: every
// session of the slot is in the user state or none is. The state a session
// with these flags has on this slot, logged in or not. Module lock held.
CK_STATE SessionStateOnSlot(CK_FLAGS flags, bool logged_in);

// Moves every open session of the slot to the user state (a login) or to
// the public one (a logout); a session logged out here loses the objects it
// owns, as its own logout would. Module lock held.
void SetSlotLoginState(const std::shared_ptr<Slot>& slot, bool logged_in);

// When no session of the slot is logged in any more, drops the objects of
// the slot's login and returns the slot, whose PIN is then to be forgotten
// (ForgetIdlePin, outside the module lock); otherwise null. Module lock held.
std::shared_ptr<Slot> EndSlotLoginIfIdle(const std::shared_ptr<Slot>& slot);

// Ends a session: resets its record, drops the objects it owns from the
// registry and removes it from the session registry. Module lock held.
// Returns the slot whose PIN is to be forgotten, as EndSlotLoginIfIdle.
std::shared_ptr<Slot> CloseSessionRecord(const std::shared_ptr<Session>& session);

// Ends every open session of the slot, in ascending handle order, and every
// open session; both return the slots whose PIN is to be forgotten.
std::vector<std::shared_ptr<Slot>> CloseSessionsOfSlot(CK_SLOT_ID slot_id);
std::vector<std::shared_ptr<Slot>> CloseEverySession();

// The session of a call that is running, looked up again under the module
// lock after the call left it: CKR_OK while the same record is open and its
// card present; the answer of FindSession when the slot's card went away;
// closed, or its handle given to another session meanwhile, closed_answer.
// Module lock held.
[[nodiscard]] CK_RV StillOpen(const std::shared_ptr<Session>& session, CK_SESSION_HANDLE handle,
                              CK_RV closed_answer);

// The frame of a call whose card commands write to the card (an object made,
// a key pair generated, a key derived, an object destroyed): the slot's card
// lock is taken first and held to the end, so that no other command reaches
// the card in between; then
//   prepare(session) checks and collects under the module lock,
//   card() runs the card commands under the card lock only, so other slots
//     and the registry are not held up while the card works, and
//   file(session) files what the card made under the module lock again, once
//     the session is found still open on a slot still present. A session
//     closed meanwhile gives CKR_SESSION_CLOSED and a card gone meanwhile
//     CKR_DEVICE_REMOVED; what the card made is then not filed.
// The card step's failure is the call's answer.
template <class Prepare, class CardStep, class File>
CK_RV OnSlotCard(CK_SESSION_HANDLE handle, Prepare&& prepare, CardStep&& card,
                 File&& file) noexcept {
  return Guarded([&]() -> CK_RV {
    std::shared_ptr<Session> session;
    {
      RegistryLock registry(ModuleLock());
      if (CK_RV rv = FindSession(handle, &session); rv != CKR_OK) return rv;
    }
    std::unique_lock<std::mutex> card_lock;
    if (session->slot) card_lock = std::unique_lock<std::mutex>(session->slot->card_lock);
    {
      RegistryLock registry(ModuleLock());
      if (CK_RV rv = StillOpen(session, handle, CKR_SESSION_HANDLE_INVALID); rv != CKR_OK) {
        return rv;
      }
      if (CK_RV rv = prepare(*session); rv != CKR_OK) return rv;
    }
    if (CK_RV rv = card(); rv != CKR_OK) return rv;
    RegistryLock registry(ModuleLock());
    if (CK_RV rv = StillOpen(session, handle, CKR_SESSION_CLOSED); rv != CKR_OK) return rv;
    return file(*session);
  });
}

}  // namespace lumvarin
