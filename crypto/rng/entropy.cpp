/*
 * Refills the byte pools that the deterministic generators draw from, with getrandom or with
 * RDSEED words. Both Fill methods append at pool_ + count_ and raise count_ only for bytes already
 * stored, so a failure midway keeps what was gathered for the next draw.
 */
#include "crypto/rng/entropy.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>

#include "crypto/rng/hardware_steps.h"
#include "crypto/rng/pause.h"

namespace lumvarin {
namespace {

std::atomic<OsRandomReader> g_os_reader{nullptr};

ssize_t ReadOsRandom(void* buffer, size_t length) {
  const OsRandomReader reader = g_os_reader.load(std::memory_order_relaxed);
  return reader != nullptr ? reader(buffer, length, 0) : getrandom(buffer, length, 0);
}

void StoreLittleEndian(uint8_t* p, uint32_t w) noexcept {
  p[0] = static_cast<uint8_t>(w);
  p[1] = static_cast<uint8_t>(w >> 8);
  p[2] = static_cast<uint8_t>(w >> 16);
  p[3] = static_cast<uint8_t>(w >> 24);
}

}  // namespace

void SetOsRandomReaderForTesting(OsRandomReader reader) noexcept {
  g_os_reader.store(reader, std::memory_order_relaxed);
}

Status COSRandomize::Fill() {
  while (count_ < kCapacity) {
    const ssize_t got = ReadOsRandom(pool_ + count_, kCapacity - count_);
    if (got < 0 && errno == EINTR) continue;
    // Zero counts as failure too, since retrying without progress could loop forever.
    if (got <= 0) return kEntropyFailed;
    count_ += static_cast<uint32_t>(got);
  }
  return kOk;
}

Status CRdSeedRandomize::Fill() {
  // Rounding down, 1021 to 1020 say, makes the last four-byte store end exactly at kCapacity,
  // 1024, instead of running past the pool.
  count_ &= ~3u;  // whole words only; up to three leftover bytes are dropped
  while (count_ < kCapacity) {
    bool stored = false;
    for (int series = 0; series < kRdSeedSeries && !stored; ++series) {
      for (int attempt = 0; attempt < kRdSeedTries; ++attempt) {
        uint32_t word = 0;
        if (RdSeedWord(&word)) {
          StoreLittleEndian(pool_ + count_, word);
          Wipe(&word, sizeof word);
          count_ += 4;
          stored = true;
          break;
        }
        PauseAfterFailedTry();
      }
      PauseAfterWord();
    }
    // By now the word has had 16 series of 512 tries, 8192 in all.
    if (!stored) return kEntropyFailed;
  }
  return kOk;
}

}  // namespace lumvarin
