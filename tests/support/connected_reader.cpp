#include "tests/support/connected_reader.h"

#include <gtest/gtest.h>

#include <cstring>

namespace lumvarin::test {

ShimCard* ConnectReader(PcscShim& shim, CardDevice& device, SlotRecord& record) {
  shim.readers = {{"Reader A", nullptr, std::nullopt, false}};
  ShimCard* card = &shim.InsertCard(0);
  if (!device.EstablishContext()) {
    ADD_FAILURE() << "no PC/SC context";
    return nullptr;
  }
  PcscContext& pcsc = ProcessPcsc();
  pcsc.readers = {"Reader A"};
  DWORD protocol = 0;
  const LONG connected = shim.Connect(pcsc.context, "Reader A", SCARD_SHARE_SHARED,
                                      SCARD_PROTOCOL_T1, &record.card_handle, &protocol);
  if (connected != SCARD_S_SUCCESS) {
    ADD_FAILURE() << "connection to the card failed: " << connected;
    return nullptr;
  }
  record.reader_index = 1;
  record.protocol_pci = SCARD_PCI_T1;
  return card;
}

void CacheTestPin(SlotRecord& record) {
  record.pin_length = 8;
  std::memcpy(record.pin, "12345678", 8);
}

}  // namespace lumvarin::test
