// The slot registry as the Cryptoki layer keeps it: rebuilt from the devices
// at every slot listing, and the device that serves each slot.
#pragma once

#include <memory>

#include "card/device.h"
#include "card/slot.h"
#include "pkcs11/pkcs11.h"

namespace lumvarin {

// The first device of the device list whose type is the given one.
std::shared_ptr<Device> FindDeviceByType(DeviceTypeCode type);

// Rebuilds the slot registry from the devices and lists the public objects
// of every slot afresh. CKR_HOST_MEMORY when the objects no longer get
// handles.
[[nodiscard]] CK_RV RefreshSlots();

// When no session of the slot is logged in any more, the card layer forgets
// the slot's PIN and the card its verified state.
void ForgetPinUnlessLoggedIn(CK_SLOT_ID slot_id, const std::shared_ptr<Slot>& slot);

// Forgets the PIN of every slot in the registry (the module is finalised).
void ForgetEveryPin();

}  // namespace lumvarin
