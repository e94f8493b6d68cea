#include "tools/vcard/vpcd_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "crypto/core/wipe.h"

namespace lumvarin::vcard {

namespace {

constexpr uint8_t kPowerOff = 0x00;
constexpr uint8_t kPowerOn = 0x01;
constexpr uint8_t kReset = 0x02;
constexpr uint8_t kAtrRequest = 0x04;

// Reads exactly n bytes; false on end of stream or error. The driver sends
// a frame's length and body in two writes and holds the second back until
// the first is acknowledged, so a delayed ACK here would cost about 40 ms
// per message; Linux clears TCP_QUICKACK after use, hence before every recv.
enum class ReadResult { kOk, kClosed, kFailed };

ReadResult ReadExactly(int fd, uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    ssize_t r = recv(fd, out + done, n - done, 0);
    if (r == 0) return ReadResult::kClosed;
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno == ECONNRESET ? ReadResult::kClosed : ReadResult::kFailed;
    }
    done += static_cast<size_t>(r);
  }
  return ReadResult::kOk;
}

// Length and body in one send, so the reader gets the frame in one segment.
bool WriteFrame(int fd, std::span<const uint8_t> body) {
  if (body.size() > 0xFFFF) return false;
  Bytes frame;
  frame.reserve(body.size() + 2);
  frame.push_back(static_cast<uint8_t>(body.size() >> 8));
  frame.push_back(static_cast<uint8_t>(body.size()));
  frame.insert(frame.end(), body.begin(), body.end());
  size_t done = 0;
  while (done < frame.size()) {
    ssize_t w = send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return true;
}

void Log(std::ofstream* log, const std::string& line) {
  if (log == nullptr || !log->is_open()) return;
  *log << line << '\n';
  log->flush();  // tests read the log while the card runs
}

}  // namespace

int ConnectToReader(const std::string& host, uint16_t port, int wait_ms) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    errno = EINVAL;
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    const int saved = errno;
    close(fd);
    if (saved != ECONNREFUSED || std::chrono::steady_clock::now() >= deadline) {
      errno = saved;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool ServeCard(int fd, BrevantaCard& card, std::ofstream* log, unsigned long remove_before) {
  unsigned long commands = 0;
  Bytes body;
  body.reserve(0x10000);  // the largest frame: never reallocated, so wiping covers every copy
  for (;;) {
    // Commands may carry PIN values: nothing of the last one stays behind.
    Wipe(body.data(), body.size());
    uint8_t header[2];
    if (ReadResult r = ReadExactly(fd, header, 2); r != ReadResult::kOk) return r == ReadResult::kClosed;
    const size_t n = size_t{header[0]} << 8 | header[1];
    body.resize(n);
    if (n != 0) {
      if (ReadResult r = ReadExactly(fd, body.data(), n); r != ReadResult::kOk) return r == ReadResult::kClosed;
    }
    if (n == 1) {
      switch (body[0]) {
        case kPowerOff:
          card.PowerOff();
          Log(log, "# power off");
          break;
        case kPowerOn:
          card.PowerOn();
          Log(log, "# power on");
          break;
        case kReset:
          card.Reset();
          Log(log, "# reset");
          break;
        case kAtrRequest:
          if (!WriteFrame(fd, BrevantaCard::Atr())) return false;
          break;
        default:
          break;  // unknown control codes get no answer, as with the driver's own cards
      }
      continue;
    }
    if (n == 0) continue;
    if (++commands == remove_before) {
      Log(log, "# removed");
      return true;
    }
    Exchange e = card.Transmit(body);
    Log(log, LogLine('>', body, e.command_secret_from, e.command_secret_to));
    Log(log, LogLine('<', e.response, 0, e.response_data_secret ? e.response.size() - 2 : 0));
    if (!WriteFrame(fd, e.response)) return false;
  }
}

}  // namespace lumvarin::vcard
