// A library preloaded (LD_PRELOAD) into a PC/SC client that fails one of its
// exchanges the way a reader can, while every other call goes to pcsc-lite:
//   TRANSMIT_FAULT_CODE    the PC/SC result the failed exchange answers
//                          (e.g. 0x80100068, SCARD_W_RESET_CARD)
//   TRANSMIT_FAULT_NTH     which exchange fails, 1 for the first (default 1)
//   TRANSMIT_FAULT_PREFIX  hex; only commands that begin with these bytes
//                          count (default: every command)
// Without TRANSMIT_FAULT_CODE nothing fails. The failed command never reaches
// the card, and the transaction around it stays as it was in pcscd.
#include <dlfcn.h>
#include <winscard.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Fault {
  LONG code = SCARD_S_SUCCESS;
  long nth = 1;
  std::vector<BYTE> prefix;

  Fault() {
    if (const char* code_text = std::getenv("TRANSMIT_FAULT_CODE")) {
      code = static_cast<LONG>(std::strtoul(code_text, nullptr, 0));
    }
    if (const char* nth_text = std::getenv("TRANSMIT_FAULT_NTH")) {
      nth = std::strtol(nth_text, nullptr, 0);
    }
    const char* hex = std::getenv("TRANSMIT_FAULT_PREFIX");
    for (size_t i = 0; hex != nullptr && hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
      const char pair[3] = {hex[i], hex[i + 1], '\0'};
      prefix.push_back(static_cast<BYTE>(std::strtoul(pair, nullptr, 16)));
    }
  }

  bool Counts(LPCBYTE command, DWORD length) const {
    return code != SCARD_S_SUCCESS && length >= prefix.size() &&
           std::memcmp(command, prefix.data(), prefix.size()) == 0;
  }
};

using TransmitFunction = LONG (*)(SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE, DWORD,
                                  SCARD_IO_REQUEST*, LPBYTE, LPDWORD);

}  // namespace

extern "C" LONG SCardTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST* send_pci,
                              LPCBYTE command, DWORD command_length,
                              SCARD_IO_REQUEST* receive_pci, LPBYTE response,
                              LPDWORD response_length) {
  static const Fault fault;
  static std::atomic<long> counted{0};
  static const auto next =
      reinterpret_cast<TransmitFunction>(dlsym(RTLD_NEXT, "SCardTransmit"));
  if (fault.Counts(command, command_length) && ++counted == fault.nth) return fault.code;
  if (next == nullptr) return SCARD_F_INTERNAL_ERROR;
  return next(card, send_pci, command, command_length, receive_pci, response, response_length);
}
