// Sessions and login.
#include <span>

#include "cryptoki/entry.h"
#include "cryptoki/module_state.h"
#include "cryptoki/object_search.h"
#include "cryptoki/session.h"
#include "cryptoki/slots.h"

using namespace lumvarin;

namespace {

// Four sessions per slot, read-only and read-write alike.
constexpr size_t kMaxSessionsPerSlot = 4;

std::span<const uint8_t> PinBytes(CK_UTF8CHAR_PTR pin, CK_ULONG length) {
  return pin == nullptr ? std::span<const uint8_t>{} : std::span<const uint8_t>{pin, length};
}

// The certificates and public keys of the slot, refilled into the login
// scratch list. Module lock held.
TokenObjectList CollectSlotObjects(CK_SLOT_ID slot_id) {
  TokenObjectList& scratch = State().registry.login_objects;
  scratch.clear();
  for (const auto& object : State().registry.objects()) {
    if (object->slot_id != slot_id) continue;
    const auto object_class = object->ObjectClass();
    if (object_class == CKO_CERTIFICATE || object_class == CKO_PUBLIC_KEY) {
      scratch.push_back(object);
    }
  }
  return scratch;
}

// The state a successful user login moves the session to, or the error of
// the login state table.
CK_RV NextLoginState(CK_STATE state, CK_STATE* next) {
  switch (state) {
    case CKS_RO_PUBLIC_SESSION:
      *next = CKS_RO_USER_FUNCTIONS;
      return CKR_OK;
    case CKS_RW_PUBLIC_SESSION:
      *next = CKS_RW_USER_FUNCTIONS;
      return CKR_OK;
    case CKS_RW_SO_FUNCTIONS:
      return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    default:
      return CKR_USER_ALREADY_LOGGED_IN;
  }
}

}  // namespace

extern "C" {

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                    CK_SESSION_HANDLE_PTR phSession) {
  if (phSession == nullptr) return CKR_ARGUMENTS_BAD;
  *phSession = 0;
  return SerialisedOnSlots([&]() -> CK_RV {
    ModuleState& state = State();
    // A session opened outside an initialisation would outlive it and
    // refuse every later C_Initialize.
    if (state.init_count == 0) return CKR_CRYPTOKI_NOT_INITIALIZED;
    auto it = state.slots.find(slotID);
    if (it == state.slots.end()) return CKR_SLOT_ID_INVALID;
    if ((slotID & 0xFF) == 0 || it->second->removed.load()) return CKR_TOKEN_NOT_PRESENT;
    size_t open = 0;
    for (const auto& [handle, session] : state.sessions) open += session->slot_id == slotID;
    if (open >= kMaxSessionsPerSlot) return CKR_SESSION_COUNT;
    auto session = std::make_shared<Session>();
    if (CK_RV rv = NewSessionHandle(&session->handle); rv != CKR_OK) return rv;
    session->device = FindDeviceByType(it->second->device_type);
    if (!session->device) return CKR_FUNCTION_FAILED;
    if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    session->slot = it->second;
    session->slot_id = slotID;
    session->notify = Notify;
    session->flags = flags;
    session->application = pApplication;
    // The login is the token's: a session opened while the application is
    // logged in to it starts in the user state and sees the private objects.
    session->state = SessionStateOnSlot(flags, SlotHasLoggedInSession(session->slot));
    state.sessions.emplace(session->handle, session);
    *phSession = session->handle;
    return CKR_OK;
  });
}

CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
  return Guarded([&]() -> CK_RV {
    std::shared_ptr<Slot> idle;
    {
      RegistryLock registry(ModuleLock());
      // A session whose card went away closes like any other.
      auto it = State().sessions.find(hSession);
      if (hSession == 0 || it == State().sessions.end()) return CKR_SESSION_HANDLE_INVALID;
      const std::shared_ptr<Session> session = it->second;
      idle = CloseSessionRecord(session);
    }
    ForgetIdlePin(idle);
    return CKR_OK;
  });
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  return Guarded([&]() -> CK_RV {
    (void)ListSlotsIfUnlisted();
    std::vector<std::shared_ptr<Slot>> idle;
    {
      RegistryLock registry(ModuleLock());
      if (State().slots.count(slotID) == 0) return CKR_SLOT_ID_INVALID;
      idle = CloseSessionsOfSlot(slotID);
    }
    ForgetIdlePins(idle);
    return CKR_OK;
  });
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  return Serialised([&]() -> CK_RV {
    std::shared_ptr<Session> session;
    if (CK_RV rv = FindSession(hSession, &session); rv != CKR_OK) return rv;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    pInfo->slotID = session->slot_id;
    pInfo->state = session->state;
    pInfo->flags = session->flags;
    pInfo->ulDeviceError = 0;
    return CKR_OK;
  });
}

CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
              CK_ULONG ulPinLen) {
  if (pPin == nullptr && ulPinLen != 0) return CKR_ARGUMENTS_BAD;
  return Guarded([&]() -> CK_RV {
    ModuleState& state = State();
    std::shared_ptr<Session> session;
    std::shared_ptr<Slot> slot;
    std::shared_ptr<Device> device;
    {
      RegistryLock registry(ModuleLock());
      if (CK_RV rv = FindSession(hSession, &session); rv != CKR_OK) return rv;
      if (state.slots.count(session->slot_id) == 0 || !session->slot) return CKR_TOKEN_NOT_PRESENT;
      if (userType == CKU_CONTEXT_SPECIFIC) return CKR_OPERATION_NOT_INITIALIZED;
      // The card holds the user PIN only; there is no security officer to
      // log in as.
      if (userType != CKU_USER) return CKR_USER_TYPE_INVALID;
      CK_STATE next;
      if (CK_RV rv = NextLoginState(session->state, &next); rv != CKR_OK) return rv;
      slot = session->slot;
      device = session->device;
    }

    // One login of the slot at a time: the card checks the PIN, and the
    // login lists the token's private objects, all under the card lock and
    // without the module lock.
    std::unique_lock<std::mutex> card(slot->card_lock);
    // Another session of the slot may have logged the token in while this
    // call waited for the card. This call's PIN is still the card's to
    // judge: a login the card accepts answers CKR_OK, one it refuses answers
    // as the card does, and neither changes the other session's login.
    CK_RV rv = device->Login(userType, PinBytes(pPin, ulPinLen), slot->record);
    if (rv != CKR_OK) return NoteCardResult(session, rv);

    // The card is verified now; a call that ends here without a logged-in
    // session of the slot leaves no PIN behind.
    const auto give_up = [&](CK_RV result) {
      card.unlock();
      ForgetIdlePin(slot);
      return result;
    };
    TokenObjectList given;
    bool closed = false;
    {
      RegistryLock registry(ModuleLock());
      closed = session->handle == 0;
      if (!closed && slot->private_listed) {
        // The token is logged in already and its private objects are filed.
        SetSlotLoginState(slot, true);
        return CKR_OK;
      }
      if (!closed) given = CollectSlotObjects(session->slot_id);
    }
    if (closed) return give_up(CKR_SESSION_HANDLE_INVALID);
    const TokenObjectList listed =
        device->ListPrivateObjects(SlotLoginOwner(slot->slot_id), slot->slot_id, slot->record,
                                   std::move(given));
    {
      RegistryLock registry(ModuleLock());
      if (slot->removed.load()) return NoteCardResult(session, CKR_DEVICE_REMOVED);
      if (session->handle == 0) {
        rv = CKR_SESSION_HANDLE_INVALID;
      } else {
        // The token's login and its private objects appear in one registry
        // step, so a session that sees the token logged in also finds them.
        for (const auto& object : listed) {
          if (!object) continue;
          object->slot_id = slot->slot_id;
          if (rv = FileObject(object, SlotLoginOwner(slot->slot_id)); rv != CKR_OK) break;
        }
        if (rv != CKR_OK) State().registry.RemoveOwnedBy(SlotLoginOwner(slot->slot_id));
      }
      if (rv == CKR_OK) {
        slot->private_listed = true;
        // Every session of the application on this token is now logged in.
        SetSlotLoginState(slot, true);
        return CKR_OK;
      }
    }
    return give_up(rv);
  });
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  return Guarded([&]() -> CK_RV {
    std::shared_ptr<Slot> idle;
    {
      RegistryLock registry(ModuleLock());
      std::shared_ptr<Session> session;
      if (CK_RV rv = FindSession(hSession, &session); rv != CKR_OK) return rv;
      if (State().slots.count(session->slot_id) == 0) return CKR_TOKEN_NOT_PRESENT;
      if (session->state == CKS_RO_PUBLIC_SESSION || session->state == CKS_RW_PUBLIC_SESSION) {
        return CKR_USER_NOT_LOGGED_IN;
      }
      // The logout is the token's too: every session of the slot leaves the
      // user state with this one.
      if (session->slot) {
        SetSlotLoginState(session->slot, false);
      } else {
        State().registry.RemoveOwnedBy(session->handle);
        session->state = SessionStateOnSlot(session->flags, false);
      }
      idle = EndSlotLoginIfIdle(session->slot);
    }
    ForgetIdlePin(idle);
    return CKR_OK;
  });
}

CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
               CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
  if ((pOldPin == nullptr && ulOldLen != 0) || (pNewPin == nullptr && ulNewLen != 0)) {
    return CKR_ARGUMENTS_BAD;
  }
  return Guarded([&]() -> CK_RV {
    std::shared_ptr<Session> session;
    {
      RegistryLock registry(ModuleLock());
      if (CK_RV rv = FindSession(hSession, &session); rv != CKR_OK) return rv;
      if (State().slots.count(session->slot_id) == 0 || !session->slot) {
        return CKR_TOKEN_NOT_PRESENT;
      }
      if (session->state != CKS_RW_PUBLIC_SESSION && session->state != CKS_RW_USER_FUNCTIONS &&
          session->state != CKS_RW_SO_FUNCTIONS) {
        return CKR_SESSION_READ_ONLY;
      }
    }
    CK_RV rv;
    {
      std::lock_guard<std::mutex> card(session->slot->card_lock);
      rv = session->device->SetPin(PinBytes(pOldPin, ulOldLen), PinBytes(pNewPin, ulNewLen),
                                   session->slot->record);
    }
    rv = NoteCardResult(session, rv);
    // A change made without a logged-in session leaves no PIN behind.
    ForgetIdlePin(session->slot);
    return rv;
  });
}

}  // extern "C"
