// The slot registry as the Cryptoki layer keeps it: rebuilt from the devices
// at every slot listing, and the device that serves each slot.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "card/device.h"
#include "card/slot.h"
#include "cryptoki/entry.h"
#include "pkcs11/pkcs11.h"

namespace lumvarin {

// The first device of the device list whose type is the given one. Module
// lock held.
std::shared_ptr<Device> FindDeviceByType(DeviceTypeCode type);

// Serialises the enumerations and filings of slot refreshes with each other,
// with the card-event check and with the calls that build or release the
// devices and their PC/SC context (C_Initialize, C_Finalize). No one holds
// it while waiting for a card. Taken before any other lock, never while
// holding one.
std::timed_mutex& RefreshLock();

// How long a slot listing waits for a refresh lock that another thread
// holds, or for a card that another listing is connecting, before it
// reports the registry as it stands: a card that stops answering in
// another listing must not hold up the listings of every thread.
inline constexpr std::chrono::milliseconds kRefreshWait{100};

// Sets up the devices' contexts (the context flag) and rebuilds the slot
// registry from the devices, listing the public objects of every slot
// afresh. The readers are enumerated under the refresh lock without asking
// any card; then each card is connected and listed under its own card lock
// only, with the refresh lock let go, so that listings of other threads
// run beside this one; the registries change under both locks at the end.
// A slot whose card is busy with another call's command (or another
// listing's) is not listed again: it keeps the objects it has, and a slot
// still being connected by another listing is waited for at most
// kRefreshWait, then left out until that listing files it. A slot that the
// rebuild replaces is marked removed, so the sessions still on it learn
// that their card is gone. CKR_DEVICE_ERROR when no device has a context;
// CKR_HOST_MEMORY when the objects no longer get handles. refresh holds
// RefreshLock at the call; it is let go when the call returns.
[[nodiscard]] CK_RV RefreshSlots(std::unique_lock<std::timed_mutex>& refresh);

// Builds the slot registry when it was not built since the last
// C_Initialize: a call that names a slot finds the slots even when the
// application listed none in this initialisation (it may keep the ids of an
// earlier one). Takes RefreshLock: call without any other lock.
[[nodiscard]] CK_RV ListSlotsIfUnlisted();

// Asks the devices what became of the slots' readers and cards (at most
// once per card_event_interval): a token whose card is gone leaves the
// token slots, keeping its id, and its sessions end; a card that came into a
// reader, changed readers or a restarted PC/SC service rebuild the registry
// as a slot-list query does. So applications that never ask for the list
// length still see cards come and go. Skipped while another thread holds
// the refresh lock (a refresh enumerating or filing, which answers the same
// question). Call without any lock.
void CheckCardEvents();

// The frame of a body that looks a slot id up in the registry: the slots are
// listed first when they were not yet, and card events are noted
// (CheckCardEvents); then the body runs under the module lock (Serialised).
template <class Body>
CK_RV SerialisedOnSlots(Body&& body) noexcept {
  return Guarded([&]() -> CK_RV {
    (void)ListSlotsIfUnlisted();
    CheckCardEvents();
    RegistryLock registry(ModuleLock());
    return body();
  });
}

// Forgets the PIN of a slot no session of which is logged in (the card
// layer wipes it and unverifies the card). Takes the slot's card lock; call
// without the module lock.
void ForgetIdlePin(const std::shared_ptr<Slot>& slot);
void ForgetIdlePins(const std::vector<std::shared_ptr<Slot>>& slots);

}  // namespace lumvarin
