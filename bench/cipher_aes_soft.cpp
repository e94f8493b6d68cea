// Table-driven AES ECB beside OpenSSL's AES-ECB with AES-NI masked off.
//
// OpenSSL reads OPENSSL_ia32cap once, when libcrypto is loaded, so the
// process re-executes itself with the mask set. Before that it times
// OpenSSL's AES-NI path; the masked run times OpenSSL again and refuses to
// report when the mask made no difference.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/support/cipher_bench.h"
#include "crypto/cipher/ecb.h"

namespace {

using namespace lumvarin;

constexpr const char* kMaskVar = "OPENSSL_ia32cap";
constexpr const char* kMask = "~0x200000000000000";  // CPUID.1:ECX bit 25, AES-NI
constexpr const char* kUnmaskedVar = "LUMVARIN_BENCH_OPENSSL_AESNI_BPS";

double OpensslAes128EcbBytesPerSecond() {
  std::vector<uint8_t> key(16, 0x42), buf(1 << 16, 0x17);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  int n = 0;
  const auto start = std::chrono::steady_clock::now();
  constexpr int kRounds = 64;
  for (int i = 0; i < kRounds; ++i)
    EVP_EncryptUpdate(ctx, buf.data(), &n, buf.data(), static_cast<int>(buf.size()));
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  EVP_CIPHER_CTX_free(ctx);
  return kRounds * static_cast<double>(buf.size()) / elapsed.count();
}

// Runs before main: in the unmasked process, measure and re-execute masked.
const bool kMasked = [] {
  if (std::getenv(kMaskVar) != nullptr) return true;
  const std::string bps = std::to_string(OpensslAes128EcbBytesPerSecond());
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t start = 0; start < cmdline.size();) {
    const size_t end = cmdline.find('\0', start);
    args.push_back(cmdline.substr(start, end - start));
    start = end == std::string::npos ? cmdline.size() : end + 1;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  setenv(kMaskVar, kMask, 1);
  setenv(kUnmaskedVar, bps.c_str(), 1);
  execv("/proc/self/exe", argv.data());
  std::perror("re-executing with OPENSSL_ia32cap");
  return false;
}();

// Whether OpenSSL really left its AES-NI code: the masked throughput must be
// well below the unmasked one measured before the re-execution.
bool MaskTookEffect(std::string* why) {
  const char* unmasked = std::getenv(kUnmaskedVar);
  if (!kMasked || unmasked == nullptr) {
    *why = "OPENSSL_ia32cap mask not applied";
    return false;
  }
  const double before = std::atof(unmasked), after = OpensslAes128EcbBytesPerSecond();
  if (after > 0.5 * before) {
    *why = "OPENSSL_ia32cap did not take effect (OpenSSL still at " + std::to_string(after / 1e9) + " GB/s)";
    return false;
  }
  return true;
}

template <class C>
void Ours(benchmark::State& state) {
  const std::vector<uint8_t> key(C::kKeyBytes, 0x42);
  T_ECB<C> ecb;
  ecb.ExpandKey(key.data());
  bench::TimeEcb(state, ecb);
}

void Openssl(benchmark::State& state, const EVP_CIPHER* cipher, size_t key_bytes) {
  std::string why;
  if (!MaskTookEffect(&why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  const std::vector<uint8_t> key(key_bytes, 0x42);
  bench::TimeEvp(state, cipher, key.data());
}

BENCHMARK(Ours<CAes128>)->Name("aes128_ecb_soft/ours/4096");
BENCHMARK_CAPTURE(Openssl, aes128, EVP_aes_128_ecb(), 16)->Name("aes128_ecb_soft/openssl/4096");
BENCHMARK(Ours<CAes256>)->Name("aes256_ecb_soft/ours/4096");
BENCHMARK_CAPTURE(Openssl, aes256, EVP_aes_256_ecb(), 32)->Name("aes256_ecb_soft/openssl/4096");

}  // namespace
