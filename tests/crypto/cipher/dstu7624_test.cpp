/*
 * Checks the five block and key size combinations of the DSTU 7624 cipher against recorded
 * examples and, where Java and the library are installed, against Bouncy Castle. The two Encrypt
 * overloads carry most tests: one uses an object that is already keyed, the other keys a new one.
 * SetKey does more than expand the key, because it also rebuilds the lookup tables when
 * tablesReady is 0. Changed S-boxes or matrix values therefore need the flag cleared and a new
 * SetKey call, in that order, before they affect encryption.
 */
#include "crypto/cipher/dstu7624.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/cipher/ecb.h"
#include "tests/support/vectors.h"

namespace lumvarin {
namespace {

using Bytes = std::vector<uint8_t>;
using test::LoadVectors;
using test::ToHex;

using Dstu128_128 = TDSTU76242014<128, 128, 10>;
using Dstu128_256 = TDSTU76242014<128, 256, 14>;
using Dstu256_256 = TDSTU76242014<256, 256, 14>;
using Dstu256_512 = TDSTU76242014<256, 512, 18>;
using Dstu512_512 = TDSTU76242014<512, 512, 18>;

Bytes RandomBytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Leaves the key alone, so a test can encrypt again after a refused key or a parameter change and
// see whether the object's behaviour moved.
template <class C>
Bytes Encrypt(T_ECB<C>& ecb, const Bytes& pt) {
  Bytes ct(pt.size());
  ecb.EncryptBlocks(ct.data(), pt.data(), static_cast<unsigned>(pt.size() / C::kBlockBytes));
  return ct;
}

// C cannot be deduced from these arguments and must be named by the caller, which keeps the two
// overloads apart.
template <class C>
Bytes Encrypt(const Bytes& key, const Bytes& pt) {
  T_ECB<C> ecb;
  EXPECT_EQ(ecb.SetKey(key.data(), static_cast<int>(8 * key.size())), kOk);
  return Encrypt(ecb, pt);
}

// Runs one instance by its block and key sizes.
Bytes EncryptBySize(int block_bits, const Bytes& key, const Bytes& pt) {
  const int key_bits = static_cast<int>(8 * key.size());
  if (block_bits == 128 && key_bits == 128) return Encrypt<Dstu128_128>(key, pt);
  if (block_bits == 128 && key_bits == 256) return Encrypt<Dstu128_256>(key, pt);
  if (block_bits == 256 && key_bits == 256) return Encrypt<Dstu256_256>(key, pt);
  if (block_bits == 256 && key_bits == 512) return Encrypt<Dstu256_512>(key, pt);
  if (block_bits == 512 && key_bits == 512) return Encrypt<Dstu512_512>(key, pt);
  // A size without an instance fails the test here and returns an empty result instead of running
  // some other instance.
  ADD_FAILURE() << "no instance " << block_bits << "/" << key_bits;
  return {};
}

TEST(Dstu7624, StandardExamplesForAllFiveSizes) {
  int counts[5] = {};
  for (const auto& r : LoadVectors("dstu7624-ecb.txt")) {
    const int block = static_cast<int>(r.Number("BLOCKBITS")), key = static_cast<int>(r.Number("KEYBITS"));
    SCOPED_TRACE(std::to_string(block) + "/" + std::to_string(key) + " #" + r.Text("COUNT"));
    EXPECT_EQ(ToHex(EncryptBySize(block, r.Bytes("KEY"), r.Bytes("PT"))), r.Text("CT"));
    // The block size gives the base index 0, 2 or 4, and a key longer than the block adds 1. For
    // example 128/256 lands in slot 1, 256/512 in slot 3 and 512/512 in slot 4.
    ++counts[(block == 128 ? 0 : block == 256 ? 2 : 4) + (key > block ? 1 : 0)];
  }
  for (int i = 0; i < 5; ++i) EXPECT_GE(counts[i], 5) << "size " << i;
}

// Bouncy Castle's engine through the JDK, on random keys and blocks.
TEST(Dstu7624, MatchesBouncyCastle) {
  const char* jar = "/usr/share/java/bcprov.jar";
  // Missing tools skip the test instead of failing it, since the recorded examples still run
  // without them.
  if (std::system("command -v java >/dev/null 2>&1") != 0) GTEST_SKIP() << "java not installed: no Bouncy Castle oracle";
  if (access(jar, R_OK) != 0) GTEST_SKIP() << jar << " missing (Debian libbcprov-java): no Bouncy Castle oracle";

  struct Case {
    int block;
    Bytes key, pt;
  };
  std::mt19937 rng(7624);
  std::vector<Case> cases;
  // Pairs of block bits and key bits. Eight cases per pair make 40, with three blocks in each.
  const int sizes[5][2] = {{128, 128}, {128, 256}, {256, 256}, {256, 512}, {512, 512}};
  for (const auto& s : sizes)
    for (int i = 0; i < 8; ++i)
      cases.push_back({s[0], RandomBytes(rng, s[1] / 8), RandomBytes(rng, 3 * s[0] / 8)});

  // mkstemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char input[] = "/tmp/lumvarin-dstu7624-XXXXXX";
  const int fd = mkstemp(input);
  ASSERT_GE(fd, 0);
  {
    // The inner scope closes the stream, which flushes the cases to disk before the Java process
    // reads them.
    std::ofstream out(input);
    for (const auto& c : cases) out << c.block << " " << ToHex(c.key) << " " << ToHex(c.pt) << "\n";
  }
  close(fd);
  const std::string command = std::string("java -cp ") + jar + " " + LUMVARIN_SOURCE_DIR +
                              "/tests/crypto/cipher/Dstu7624Oracle.java < " + input;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  // Reads to end of file before pclose, so the child is not left blocked on a full pipe.
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
  const int status = pclose(pipe);
  // Removed before the status is asserted, because a failing ASSERT returns at once and would
  // leave the file behind.
  unlink(input);
  ASSERT_EQ(status, 0) << "Bouncy Castle oracle failed: " << command;

  std::istringstream lines(output);
  std::string line;
  size_t i = 0;
  for (; std::getline(lines, line) && i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(ToHex(EncryptBySize(c.block, c.key, c.pt)), line)
        << c.block << "/" << 8 * c.key.size() << " key " << ToHex(c.key);
  }
  // Catches an oracle that stopped early, which the loop alone would take as the normal end of
  // input.
  EXPECT_EQ(i, cases.size()) << "oracle answered " << i << " of " << cases.size() << " cases";
}

template <class C>
void CheckWrongKeySizeKeepsOldKey() {
  std::mt19937 rng(C::kKeyBytes);
  // 64 bytes cover the longest key, 512 bits. The 1024-bit attempt below claims more than other
  // holds, so SetKey has to refuse the size before it reads key bytes.
  const Bytes key = RandomBytes(rng, 64), other = RandomBytes(rng, 64), pt = RandomBytes(rng, C::kBlockBytes);
  T_ECB<C> ecb;
  ASSERT_EQ(ecb.SetKey(key.data(), C::kKeyBytes * 8), kOk);
  const Bytes before = Encrypt(ecb, pt);
  for (int bits : {0, 64, 128, 256, 512, 1024}) {
    if (bits == static_cast<int>(C::kKeyBytes * 8)) continue;
    EXPECT_EQ(ecb.SetKey(other.data(), bits), kOutOfRange) << bits;
  }
  EXPECT_EQ(Encrypt(ecb, pt), before);
}

TEST(Dstu7624, KeyOfTheWrongSizeIsRefusedAndOldKeyStays) {
  CheckWrongKeySizeKeepsOldKey<Dstu128_128>();
  CheckWrongKeySizeKeepsOldKey<Dstu128_256>();
  CheckWrongKeySizeKeepsOldKey<Dstu256_256>();
  CheckWrongKeySizeKeepsOldKey<Dstu256_512>();
  CheckWrongKeySizeKeepsOldKey<Dstu512_512>();
}

template <class C>
void CheckParameterChanges() {
  std::mt19937 rng(C::kBlockBytes + C::kKeyBytes);
  const Bytes key = RandomBytes(rng, C::kKeyBytes), key2 = RandomBytes(rng, C::kKeyBytes),
              pt = RandomBytes(rng, 2 * C::kBlockBytes);
  T_ECB<C> standard;
  ASSERT_EQ(standard.SetKey(key.data(), C::kKeyBytes * 8), kOk);
  const Bytes expected = Encrypt(standard, pt);
  EXPECT_EQ(standard.activeTables, kDstuTables.data());  // never built its own

  // The standard values written as parameters: own tables, same ciphertexts.
  T_ECB<C> explicit_params;
  std::memcpy(explicit_params.sBoxes, kDstuSboxes, sizeof explicit_params.sBoxes);
  std::memcpy(explicit_params.mixMatrix, kDstuMixMatrix, sizeof explicit_params.mixMatrix);
  // Zero marks the tables as out of date. The next SetKey then builds them from sBoxes and
  // mixMatrix into ownTables and points activeTables there.
  explicit_params.tablesReady = 0;
  ASSERT_EQ(explicit_params.SetKey(key.data(), C::kKeyBytes * 8), kOk);
  EXPECT_EQ(explicit_params.activeTables, explicit_params.ownTables);
  EXPECT_EQ(Encrypt(explicit_params, pt), expected);

  // Other parameters take effect only at the next key setting.
  T_ECB<C> changed;
  ASSERT_EQ(changed.SetKey(key.data(), C::kKeyBytes * 8), kOk);
  for (int i = 0; i < 256; ++i) std::swap(changed.sBoxes[i], changed.sBoxes[256 + i]);  // S0 <-> S1
  changed.mixMatrix[3] ^= 0x01;  // row 0 becomes 01 01 05 00 ...
  changed.tablesReady = 0;
  // The flag is already cleared, yet encryption still uses the old tables and round keys, because
  // only SetKey acts on it.
  EXPECT_EQ(Encrypt(changed, pt), expected);
  ASSERT_EQ(changed.SetKey(key.data(), C::kKeyBytes * 8), kOk);
  const Bytes after = Encrypt(changed, pt);
  EXPECT_NE(after, expected);
  // The same parameters set before the first key give the same cipher, and a
  // second key replaces the first completely under them too.
  T_ECB<C> fresh;
  std::memcpy(fresh.sBoxes, changed.sBoxes, sizeof fresh.sBoxes);
  std::memcpy(fresh.mixMatrix, changed.mixMatrix, sizeof fresh.mixMatrix);
  fresh.tablesReady = 0;
  // The first SetKey builds the tables and the second finds them ready, so this also covers
  // rekeying with tables that were built earlier.
  ASSERT_EQ(fresh.SetKey(key2.data(), C::kKeyBytes * 8), kOk);
  ASSERT_EQ(fresh.SetKey(key.data(), C::kKeyBytes * 8), kOk);
  EXPECT_EQ(Encrypt(fresh, pt), after);
  EXPECT_EQ(0, std::memcmp(fresh.roundKeys, changed.roundKeys, sizeof fresh.roundKeys));
}

TEST(Dstu7624, ParameterChangesTakeEffectAtTheNextKey) {
  CheckParameterChanges<Dstu128_128>();
  CheckParameterChanges<Dstu128_256>();
  CheckParameterChanges<Dstu256_256>();
  CheckParameterChanges<Dstu256_512>();
  CheckParameterChanges<Dstu512_512>();
}

TEST(Dstu7624, SecondKeyReplacesTheFirst) {
  std::mt19937 rng(2);
  const Bytes a = RandomBytes(rng, 64), b = RandomBytes(rng, 64);
  Dstu256_512 once, twice;
  ASSERT_EQ(once.SetKey(b.data(), 512), kOk);
  ASSERT_EQ(twice.SetKey(a.data(), 512), kOk);
  ASSERT_EQ(twice.SetKey(b.data(), 512), kOk);
  EXPECT_EQ(0, std::memcmp(once.roundKeys, twice.roundKeys, sizeof once.roundKeys));
  // Setting the same key again must give the same round keys, which shows that expansion does not
  // build on the previous schedule.
  ASSERT_EQ(twice.SetKey(b.data(), 512), kOk);
  EXPECT_EQ(0, std::memcmp(once.roundKeys, twice.roundKeys, sizeof once.roundKeys));
}

TEST(Dstu7624, DestructorWipesBlockAndRoundKeys) {
  std::mt19937 rng(3);
  const Bytes key = RandomBytes(rng, 64);
  alignas(16) unsigned char storage[sizeof(Dstu512_512)];
  auto* c = ::new (storage) Dstu512_512;
  ASSERT_EQ(c->SetKey(key.data(), 512), kOk);
  c->LoadBlock(key.data());
  c->EncryptBlock();
  const size_t begin = reinterpret_cast<unsigned char*>(c->block) - storage;
  // 18 rounds use 19 round keys, so roundKeys + 19 is the end of the schedule. The scan relies on
  // block lying before it.
  const size_t end = reinterpret_cast<unsigned char*>(c->roundKeys + 19) - storage;
  c->~TDSTU76242014();
  for (size_t i = begin; i < end; ++i) ASSERT_EQ(storage[i], 0) << "byte " << i;
}

}  // namespace
}  // namespace lumvarin
