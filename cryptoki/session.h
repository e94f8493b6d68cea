// One Cryptoki session: the slot and device it works on, its login state, the
// operations it runs and the objects it has been handed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "card/token_object.h"
#include "cryptoki/module_state.h"
#include "pkcs11/pkcs11.h"

namespace lumvarin {

// One entry of a search template, with its own copy of the value.
struct TemplateEntry {
  CK_ATTRIBUTE_TYPE type = 0;
  Bytes value;
};

struct Session {
  // Operation bits.
  static constexpr uint32_t kFind = 1;
  static constexpr uint32_t kDigest = 2;
  static constexpr uint32_t kSign = 4;
  static constexpr uint32_t kVerify = 8;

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
  std::shared_ptr<TokenObject> sign_key;
  std::shared_ptr<TokenObject> verify_key;
  std::shared_ptr<Device> device;

  // Hands the object to the session under its handle and returns the
  // handle; a handle already present keeps its object.
  CK_OBJECT_HANDLE AddObject(const std::shared_ptr<TokenObject>& object) {
    objects_seen.emplace(object->handle, object);
    return object->handle;
  }
};

// Looks an application's session handle up: 0 gives
// CKR_SESSION_HANDLE_INVALID, a handle not open CKR_SESSION_CLOSED.
[[nodiscard]] CK_RV FindSession(CK_SESSION_HANDLE handle, std::shared_ptr<Session>* out);

// Ends a session: resets its record, drops the objects it owns from the
// registry and removes it from the session registry.
void CloseSessionRecord(const std::shared_ptr<Session>& session);

// Ends a session as C_CloseSession does; when it was the slot's last
// logged-in one, the slot's PIN is forgotten.
void EndSession(const std::shared_ptr<Session>& session);

// Ends every open session of the slot, in ascending handle order.
void CloseSessionsOfSlot(CK_SLOT_ID slot_id);

// Ends every open session.
void CloseEverySession();

}  // namespace lumvarin
