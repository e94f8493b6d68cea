/*
 * Brings a slot record to the connected state in a fixed order: the simulated reader and card
 * first, then the context, then the connection. A failure of either later step is reported to the
 * test and gives null.
 */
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
  const LONG connected = ConnectRecord(record, "Reader A");
  if (connected != SCARD_S_SUCCESS) {
    ADD_FAILURE() << "connection to the card failed: " << connected;
    return nullptr;
  }
  record.reader_index = 1;
  return card;
}

void CacheTestPin(SlotRecord& record) {
  // The eight digits are stored without a terminating zero, so the length marks their end.
  record.pin_length = 8;
  std::memcpy(record.pin, "12345678", 8);
}

}  // namespace lumvarin::test
