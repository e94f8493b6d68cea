// Builds the device list the Cryptoki layer works with.
#pragma once

#include "card/card_brevanta.h"
#include "card/device.h"

namespace lumvarin {

class CardFactory : public DeviceFactory {
 public:
  // chain_head: the first card recogniser of every CardBrevanta made here.
  explicit CardFactory(Handler* chain_head) : chain_head_(chain_head) {}

  // A new list: a CardBrevanta, then a generic CardDevice.
  DeviceList Create() override;

 private:
  DeviceList devices_;
  Handler* chain_head_;  // not owned
};

// The process factory; its recogniser chain is headed by a process-wide
// CardBrevanta. Neither touches PC/SC when built.
CardFactory& ProcessCardFactory();

}  // namespace lumvarin
