// The set-up of card-layer tests that talk to one card: the simulated PC/SC
// service holds the reader "Reader A" with a new card, the process's context
// is made through a device, and a slot record is connected to the card the
// way enumeration connects it.
#pragma once

#include "card/card_device.h"
#include "card/slot.h"
#include "tests/support/pcsc_shim.h"

namespace lumvarin::test {

// Replaces shim's readers by "Reader A" holding a new card, has device
// establish the process's PC/SC context and connects record to the card
// (shared, T=1; reader index 1 and the T=1 PCI, as enumeration leaves it).
// Returns the card, which answers nothing until the test gives it a script
// or a responder; null after a test failure.
ShimCard* ConnectReader(PcscShim& shim, CardDevice& device, SlotRecord& record);

// record as a login with the PIN "12345678" leaves it.
void CacheTestPin(SlotRecord& record);

}  // namespace lumvarin::test
