// brevanta-vcard: a virtual Brevanta card for the vpcd reader driver.
//   brevanta-vcard --image FILE [--port N] [--host ADDR] [--log FILE] [--connect-wait MS]
//                  [--remove-before N]
// Loads the card from the image, connects to the reader (one connection is
// one inserted card), saves every lasting change back to the image and ends
// when the reader closes the connection. Stopping the process removes the card.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "tools/vcard/brevanta_card.h"
#include "tools/vcard/card_image.h"
#include "tools/vcard/key_engine.h"
#include "tools/vcard/vpcd_link.h"

namespace {

constexpr const char kUsage[] =
    "usage: brevanta-vcard --image FILE [--port N] [--host ADDR] [--log FILE] [--connect-wait MS]\n"
    "  --image FILE        card image (loaded at start, rewritten after every lasting change)\n"
    "  --port N            vpcd port of the reader slot (default 35963)\n"
    "  --host ADDR         vpcd address (default 127.0.0.1)\n"
    "  --log FILE          append one hex line per command and response\n"
    "  --connect-wait MS   keep retrying a refused connection this long (default 5000)\n"
    "  --remove-before N   leave the reader when the N-th command arrives, before running it\n"
    "                      (a card pulled mid-write, for tests)\n";

// Accepts a decimal number only if it fills the whole text and is at most max. On failure *out is
// untouched, so a caller's default survives.
bool ParseNumber(const char* text, unsigned long max, unsigned long* out) {
  char* end = nullptr;
  // strtoul reports overflow through errno and does not clear it on success, so an old error would
  // otherwise look like a bad number.
  errno = 0;
  unsigned long v = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace lumvarin::vcard;
  std::string image_path, log_path, host = "127.0.0.1";
  unsigned long port = 35963, wait_ms = 5000, remove_before = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    // Help is handled before the test for a value because it is the one option that takes none.
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (value == nullptr) {
      std::fprintf(stderr, "brevanta-vcard: %s needs a value\n%s", arg.c_str(), kUsage);
      return 2;
    }
    // Steps over the value, so the loop's own increment lands on the next option. When an option
    // is repeated, the last value wins.
    ++i;
    if (arg == "--image") {
      image_path = value;
    } else if (arg == "--log") {
      log_path = value;
    } else if (arg == "--host") {
      host = value;
    } else if (arg == "--port") {
      if (!ParseNumber(value, 65535, &port) || port == 0) {
        std::fprintf(stderr, "brevanta-vcard: bad port %s\n", value);
        return 2;
      }
    } else if (arg == "--connect-wait") {
      if (!ParseNumber(value, 3600000, &wait_ms)) {
        std::fprintf(stderr, "brevanta-vcard: bad wait %s\n", value);
        return 2;
      }
    } else if (arg == "--remove-before") {
      // 0 is what remove_before holds when the option is absent, so it is refused as an explicit
      // command number; counting starts at 1.
      if (!ParseNumber(value, 1ul << 31, &remove_before) || remove_before == 0) {
        std::fprintf(stderr, "brevanta-vcard: bad command number %s\n", value);
        return 2;
      }
    } else {
      std::fprintf(stderr, "brevanta-vcard: unknown option %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  if (image_path.empty()) {
    // Exit status 2 marks a wrong command line. Failures after this point, in loading, logging or
    // the connection, end with 1.
    std::fputs(kUsage, stderr);
    return 2;
  }

  std::string error;
  auto image = LoadCardImage(image_path, &error);
  if (!image) {
    std::fprintf(stderr, "brevanta-vcard: %s\n", error.c_str());
    return 1;
  }
  std::ofstream log;
  if (!log_path.empty()) {
    // Append mode keeps the lines of earlier runs. Opening the log before connecting means a bad
    // path is reported before the reader sees a card.
    log.open(log_path, std::ios::app);
    if (!log) {
      std::fprintf(stderr, "brevanta-vcard: cannot open log %s\n", log_path.c_str());
      return 1;
    }
  }

  DstuKeyEngine engine;
  // The callback uses image_path by reference; both it and the engine are declared before the card
  // and so outlive it. Returning false tells the card that the change was not stored, which it
  // reports to the reader as status 6581. The image is moved from here and must not be used again.
  BrevantaCard card(std::move(*image), engine, [&](const CardImage& state) {
    std::string why;
    if (SaveCardImage(image_path, state, &why)) return true;
    std::fprintf(stderr, "brevanta-vcard: %s\n", why.c_str());
    return false;
  });

  // Both casts keep their values, because parsing limited the port to 65535 and the wait to
  // 3600000 ms.
  const int fd = ConnectToReader(host, static_cast<uint16_t>(port), static_cast<int>(wait_ms));
  if (fd < 0) {
    std::fprintf(stderr, "brevanta-vcard: cannot connect to %s:%lu: %s\n", host.c_str(), port, std::strerror(errno));
    return 1;
  }
  // The log stream is passed even when no path was given; it is then simply not open.
  const bool clean = ServeCard(fd, card, &log, remove_before);
  close(fd);
  if (!clean) {
    std::fprintf(stderr, "brevanta-vcard: connection to %s:%lu failed: %s\n", host.c_str(), port, std::strerror(errno));
    return 1;
  }
  return 0;
}
