// The card side of the vpcd socket protocol: the card connects to the
// reader driver, which sends 2-byte big-endian length-framed messages: one
// control byte (power off 00, power on 01, reset 02, ATR request 04) or a
// command APDU; the card answers ATR requests and APDUs framed the same way.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

#include "tools/vcard/brevanta_card.h"

namespace lumvarin::vcard {

// Connects to host:port, retrying for up to wait_ms while nobody listens.
// Returns the socket or -1 (with errno set).
int ConnectToReader(const std::string& host, uint16_t port, int wait_ms);

// Serves the card on a connected socket until the reader closes it (returns
// true) or the connection fails (false). Every command and response is
// appended to the log when it is open. With remove_before N > 0 the card
// leaves (true) when its N-th command arrives, before running it: a card
// pulled in the middle of what the host was doing.
bool ServeCard(int fd, BrevantaCard& card, std::ofstream* log, unsigned long remove_before = 0);

}  // namespace lumvarin::vcard
