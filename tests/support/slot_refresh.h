// What the Cryptoki layer asks of the card layer on a slot-list refresh,
// without its own registry: every device makes the process's PC/SC context
// and forgets its reader types, then each enumerates its slots from the
// next free block of slot identifiers (256, 512, ...) and connects them.
#pragma once

#include <gtest/gtest.h>

#include <mutex>

#include "card/device.h"

namespace lumvarin::test {

// All slots, in device order; last_slots, when given, receives those of the
// last device (the plain reader device of the factory's list).
inline SlotList RefreshSlots(const DeviceList& devices, SlotList* last_slots = nullptr) {
  SlotList all;
  for (const auto& d : devices) EXPECT_TRUE(d->EstablishContext());
  for (const auto& d : devices) d->ClearReaderTypes();
  CK_SLOT_ID base = 256;
  for (const auto& d : devices) {
    SlotList slots = d->EnumerateSlots(base);
    base += 256 * slots.size();
    for (const auto& slot : slots) {
      std::lock_guard<std::mutex> card(slot->card_lock);
      d->ConnectSlot(*slot);
    }
    if (last_slots != nullptr && d == devices.back()) *last_slots = slots;
    all.insert(all.end(), slots.begin(), slots.end());
  }
  return all;
}

}  // namespace lumvarin::test
