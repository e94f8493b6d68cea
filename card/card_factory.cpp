/*
 * Builds the ordered device list from one process-wide factory and lets a fork child start with an
 * empty one.
 */
#include "card/card_factory.h"

namespace lumvarin {

DeviceList CardFactory::Create() {
  devices_.clear();
  auto brevanta = std::make_shared<CardBrevanta>();
  brevanta->SetRecogniser(chain_head_);
  devices_.push_back(std::move(brevanta));
  devices_.push_back(std::make_shared<CardDevice>());
  return devices_;
}

CardFactory& ProcessCardFactory() {
  // Built before the factory that points to it, so it is destroyed after it.
  static CardBrevanta recogniser;
  static CardFactory factory(&recogniser);
  return factory;
}

void ForgetDevicesAfterFork(bool whole) noexcept {
  if (whole) return;  // the child's C_Initialize replaces them as usual
  ProcessCardFactory().AbandonDevices();
  new (&ProcessReaderTypes()) ReaderTypeMap;
}

}  // namespace lumvarin
