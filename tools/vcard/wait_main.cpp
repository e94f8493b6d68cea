// vcard-wait: waits until PC/SC reports a card present in (or absent from) a
// reader, without connecting to the card, so a card's command log holds
// only what the tests send.
//   vcard-wait READER present|absent [TIMEOUT_MS]
// Exit status: 0 reached, 1 timed out, 2 usage or PC/SC error.

#include <winscard.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4 || (std::strcmp(argv[2], "present") != 0 && std::strcmp(argv[2], "absent") != 0)) {
    std::fputs("usage: vcard-wait READER present|absent [TIMEOUT_MS]\n", stderr);
    return 2;
  }
  const std::string reader = argv[1];
  const bool want_present = std::strcmp(argv[2], "present") == 0;
  const long timeout_ms = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 5000;

  SCARDCONTEXT ctx = 0;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
  if (rv != SCARD_S_SUCCESS) {
    std::fprintf(stderr, "vcard-wait: SCardEstablishContext: %s\n", pcsc_stringify_error(rv));
    return 2;
  }
  SCARD_READERSTATE state{};
  state.szReader = reader.c_str();
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int result = 1;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    rv = SCardGetStatusChange(ctx, left.count() > 0 ? static_cast<DWORD>(left.count()) : 0, &state, 1);
    if (rv == SCARD_E_TIMEOUT) break;
    if (rv != SCARD_S_SUCCESS) {
      std::fprintf(stderr, "vcard-wait: SCardGetStatusChange(%s): %s\n", reader.c_str(), pcsc_stringify_error(rv));
      result = 2;
      break;
    }
    if (state.dwEventState & SCARD_STATE_UNKNOWN) {
      std::fprintf(stderr, "vcard-wait: no reader named \"%s\"\n", reader.c_str());
      result = 2;
      break;
    }
    const bool present = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
    if (present == want_present) {
      result = 0;
      break;
    }
    // The high 16 bits carry pcsc-lite's event counter; keep them so the
    // next call waits for a real change.
    state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
  }
  SCardReleaseContext(ctx);
  if (result == 1) {
    std::fprintf(stderr, "vcard-wait: \"%s\" not %s after %ld ms\n", reader.c_str(), argv[2], timeout_ms);
  }
  return result;
}
