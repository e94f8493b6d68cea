#include "cryptoki/session.h"

#include "cryptoki/slots.h"

namespace lumvarin {

CK_RV FindSession(CK_SESSION_HANDLE handle, std::shared_ptr<Session>* out) {
  if (handle == 0) return CKR_SESSION_HANDLE_INVALID;
  auto it = State().sessions.find(handle);
  if (it == State().sessions.end()) return CKR_SESSION_CLOSED;
  *out = it->second;
  return CKR_OK;
}

void CloseSessionRecord(const std::shared_ptr<Session>& session) {
  const CK_SESSION_HANDLE handle = session->handle;
  if (handle == 0) return;  // already closed; owner 0 would name the token-wide objects
  session->operations = 0;
  session->find_template.clear();
  session->handle = 0;
  session->notify = nullptr;
  session->flags = CKF_SERIAL_SESSION;
  session->state = CKS_RO_PUBLIC_SESSION;
  session->objects_seen.clear();
  session->sign_key.reset();
  session->verify_key.reset();
  State().registry.RemoveOwnedBy(handle);
  State().sessions.erase(handle);
}

void EndSession(const std::shared_ptr<Session>& session) {
  const CK_SLOT_ID slot_id = session->slot_id;
  const auto slot = session->slot;
  CloseSessionRecord(session);
  ForgetPinUnlessLoggedIn(slot_id, slot);
}

void CloseSessionsOfSlot(CK_SLOT_ID slot_id) {
  auto& sessions = State().sessions;
  for (auto it = sessions.begin(); it != sessions.end();) {
    auto session = (it++)->second;  // ending it erases this entry
    if (session->slot_id == slot_id) EndSession(session);
  }
}

void CloseEverySession() {
  auto& sessions = State().sessions;
  while (!sessions.empty()) EndSession(sessions.begin()->second);
}

}  // namespace lumvarin
