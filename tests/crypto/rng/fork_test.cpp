// Generators in a fork child: parent and child start from one copied state
// (the bytes produced ahead, the entropy drawn ahead, the deterministic
// state), and neither may serve the other's bytes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "crypto/core/cpu_features.h"
#include "crypto/rng/factory.h"
#include "crypto/rng/irng.h"

namespace lumvarin {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kDraw = 64;

// What a fork child of this process draws from rng: its Generate status in
// the first byte, then its bytes.
Bytes DrawInChild(IRNG& rng) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    uint8_t out[1 + kDraw] = {};
    out[0] = rng.Generate(out + 1, kDraw) == kOk ? 1 : 0;
    _exit(write(fds[1], out, sizeof out) == static_cast<ssize_t>(sizeof out) ? 0 : 1);
  }
  close(fds[1]);
  Bytes got(1 + kDraw);
  size_t have = 0;
  while (pid > 0 && have < got.size()) {
    const ssize_t n = read(fds[0], got.data() + have, got.size() - have);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  if (have != got.size() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return got;
}

TEST(ForkChild, GeneratorsServeParentAndChildrenBytesOfTheirOwn) {
  std::vector<RngAlgorithmId> ids = {
      MakeRngId(kRngHmacDrbg, 0x14),          // HMAC_DRBG, SHA-256
      MakeRngId(kRngHashChain, 0x10),         // GOST 34.311-95 chain
      MakeRngId(kRngDstu4145, kDrbgGost28147),  // the module's own generator
      MakeRngId(kRngDstu4145, kDrbgAes128),
      MakeRngId(kRngDstu4145, kDrbgDstu7624_128_128),
  };
  if (HasRdrand()) ids.push_back(MakeRngId(kRngRdrand, 0));
  for (const RngAlgorithmId id : ids) {
    SCOPED_TRACE(::testing::Message() << std::hex << id);
    IRNG* raw = nullptr;
    ASSERT_EQ(CreateRng(id, &raw), kOk);
    RngPtr rng(raw);
    ASSERT_EQ(rng->Init(nullptr, 0), kOk);
    // Bytes produced ahead and entropy drawn ahead sit in the copied state.
    uint8_t first[3];
    ASSERT_EQ(rng->Generate(first, sizeof first), kOk);

    const Bytes child1 = DrawInChild(*rng);
    const Bytes child2 = DrawInChild(*rng);
    ASSERT_EQ(child1.size(), 1 + kDraw);
    ASSERT_EQ(child2.size(), 1 + kDraw);
    EXPECT_EQ(child1[0], 1) << "the first child's Generate failed";
    EXPECT_EQ(child2[0], 1) << "the second child's Generate failed";
    Bytes parent(1 + kDraw, 1);
    ASSERT_EQ(rng->Generate(parent.data() + 1, kDraw), kOk);
    EXPECT_NE(child1, parent) << "a child served its parent's bytes";
    EXPECT_NE(child2, parent) << "a child served its parent's bytes";
    EXPECT_NE(child1, child2) << "two children served the same bytes";
  }
}

}  // namespace
}  // namespace lumvarin
