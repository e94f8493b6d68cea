// Builds the device list the Cryptoki layer works with.
#pragma once

#include <new>

#include "card/card_brevanta.h"
#include "card/device.h"

namespace lumvarin {

class CardFactory : public DeviceFactory {
 public:
  // chain_head: the first card recogniser of every CardBrevanta made here.
  explicit CardFactory(Handler* chain_head) : chain_head_(chain_head) {}

  // A new list: a CardBrevanta, then a generic CardDevice.
  DeviceList Create() override;

  // The list of the last Create, as ForgetDevicesAfterFork leaves it.
  void AbandonDevices() noexcept { new (&devices_) DeviceList; }

 private:
  DeviceList devices_;
  Handler* chain_head_;  // not owned
};

// In a fork child, with no other thread: whole is false when a thread of the
// parent may have been changing the factory's device list or the reader
// types (building devices, listing readers) at the fork; both are then left
// unread and never freed, and the child starts them empty.
void ForgetDevicesAfterFork(bool whole) noexcept;

// The process factory; its recogniser chain is headed by a process-wide
// CardBrevanta. Neither touches PC/SC when built.
CardFactory& ProcessCardFactory();

}  // namespace lumvarin
