// What the fuzz targets share: a card reached through the simulated PC/SC
// service, connected and recognised as a Brevanta card, whose answers come
// from a responder; and answers drawn from the fuzzer's input.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "card/card_brevanta.h"
#include "card/pcsc.h"
#include "card/slot.h"
#include "tests/support/pcsc_shim.h"

namespace lumvarin::fuzz {

using test::Apdu;

struct ConnectedCard {
  test::PcscShim shim;
  CardBrevanta device;
  std::shared_ptr<Slot> slot = std::make_shared<Slot>();
  SlotRecord& record = slot->record;

  explicit ConnectedCard(std::function<Apdu(const Apdu&)> responder) {
    shim.readers = {{"Reader A", nullptr, std::nullopt, false}};
    shim.InsertCard(0).responder = std::move(responder);
    (void)device.EstablishContext();
    PcscContext& pcsc = ProcessPcsc();
    pcsc.readers = {"Reader A"};
    DWORD protocol = 0;
    (void)shim.Connect(pcsc.context, "Reader A", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1,
                       &record.card_handle, &protocol);
    record.reader_index = 1;
    record.protocol_pci = SCARD_PCI_T1;
    record.device_type = kDeviceTypeBrevanta;
    slot->slot_id = 0x101;
    slot->device_type = kDeviceTypeBrevanta;
  }
};

// One card answer from the input: mostly data followed by 90 00, sometimes
// another status word, the procedure bytes 61xx and 6Cxx, or nothing.
inline Apdu DrawAnswer(FuzzedDataProvider& input) {
  Apdu answer = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 300));
  switch (input.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: break;  // the bytes as they are, status word included or not
    case 1: answer.insert(answer.end(), {0x61, input.ConsumeIntegral<uint8_t>()}); break;
    case 2: answer.insert(answer.end(), {0x6C, input.ConsumeIntegral<uint8_t>()}); break;
    case 3: answer.insert(answer.end(), {0x63, input.ConsumeIntegral<uint8_t>()}); break;
    default: answer.insert(answer.end(), {0x90, 0x00}); break;
  }
  return answer;
}

}  // namespace lumvarin::fuzz
