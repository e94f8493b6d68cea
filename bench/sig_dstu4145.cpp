// DSTU 4145 signing and verification at m = 257 (the cards' signature curve)
// and m = 431, beside Bouncy Castle's DSTU4145Signer measured in its own JVM
// (tests/support/BcDstu4145.java, Debian libbcprov-java): its measured rate
// is reported as the time per operation. Signing here is PrepareSign + Sign
// (the fresh pre-signature holds the scalar multiplication), as Bouncy
// Castle's generateSignature does in one call.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>

#include "crypto/rng/irng.h"
#include "crypto/sig/signature.h"
#include "crypto/sig/factory.h"

namespace {

using namespace lumvarin;

// A cheap deterministic generator so that the generator does not dominate.
class XorShiftRng final : public IRNG {
 public:
  Status Init(const uint8_t*, uint32_t) override { return kOk; }
  Status IsReady() const override { return kOk; }
  Status Release() override { return kOk; }
  uint8_t GetBit() override { return GetByte() & 1; }
  uint8_t GetByte() override {
    uint8_t b = 0;
    static_cast<void>(Generate(&b, 1));
    return b;
  }
  Status Generate(uint8_t* out, uint32_t length) override {
    for (uint32_t i = 0; i < length; ++i) {
      state_ ^= state_ >> 12;
      state_ ^= state_ << 25;
      state_ ^= state_ >> 27;
      out[i] = static_cast<uint8_t>((state_ * 0x2545F4914F6CDD1DULL) >> 56);
    }
    return kOk;
  }
  RngAlgorithmId GetAlgorithmId() const override { return RngAlgorithmId{}; }
  int GetStrength() const override { return 0; }
  int GetParamCount() const override { return 0; }
  Status SetParam(uint32_t, const uint8_t*, uint32_t, uint32_t) override { return kNotSupported; }

 private:
  uint64_t state_ = 0x9E3779B97F4A7C15ULL;
};

struct Setup {
  XorShiftRng rng;
  IDSPrivateKey* key = nullptr;
  IDSPublicKey* pub = nullptr;
  ISignature* sig = nullptr;
  uint8_t hash[32] = {};

  Setup(int bits, uint8_t precompute) {
    for (int i = 0; i < 32; ++i) hash[i] = static_cast<uint8_t>(i * 37 + 11);
    if (CreateSigner(kAlgDstu4145, &rng, bits, precompute, 0, &key) != kOk || key->GenerateKey() != kOk ||
        key->DerivePublicKey(&pub) != kOk || key->CreateSignature(&sig) != kOk || sig == nullptr ||
        key->PrepareSign() != kOk || key->Sign(hash, 32, sig) != kOk) {
      Clear();
    }
  }
  ~Setup() { Clear(); }
  void Clear() {
    if (sig != nullptr) static_cast<void>(sig->Release());
    if (pub != nullptr) static_cast<void>(pub->Release());
    if (key != nullptr) static_cast<void>(key->Release());
    sig = nullptr;
    pub = nullptr;
    key = nullptr;
  }
};

void Verify(benchmark::State& state, int bits, uint8_t precompute) {
  Setup s(bits, precompute);
  if (s.key == nullptr) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    if (s.pub->Verify(s.hash, 32, s.sig) != kOk) state.SkipWithError("verification failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void Sign(benchmark::State& state, int bits, uint8_t precompute) {
  Setup s(bits, precompute);
  if (s.key == nullptr) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    if (s.key->PrepareSign() != kOk || s.key->Sign(s.hash, 32, s.sig) != kOk) {
      state.SkipWithError("signing failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The module's whole host verification: factory, public key, import of a
// compressed point and of r || s, Verify, release of everything.
void VerifyFromScratch(benchmark::State& state) {
  Setup s(257, 0);
  if (s.key == nullptr) {
    state.SkipWithError("set-up failed");
    return;
  }
  uint8_t point[33], rs[66];
  uint32_t len = sizeof point;
  static_cast<void>(s.pub->ExportKey(point, &len, kPointCompressed));
  len = sizeof rs;
  static_cast<void>(s.sig->Export(rs, &len, 0, 0));
  for (auto _ : state) {
    IDSPrivateKey* key = nullptr;
    IDSPublicKey* pub = nullptr;
    ISignature* sig = nullptr;
    Status st = CreateSigner(kAlgDstu4145, nullptr, 257, 0, 0, &key);
    if (st == kOk) st = key->CreatePublicKey(&pub);
    if (st == kOk) st = pub->ImportKey(point, sizeof point, 0, 0);
    if (st == kOk) st = pub->CreateSignature(&sig);
    if (st == kOk) st = sig->Import(rs, sizeof rs, 0, 0);
    if (st == kOk) st = pub->Verify(s.hash, 32, sig);
    if (sig != nullptr) static_cast<void>(sig->Release());
    if (pub != nullptr) static_cast<void>(pub->Release());
    if (key != nullptr) static_cast<void>(key->Release());
    if (st != kOk) state.SkipWithError("host verification failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// Operations per second of DSTU4145Signer for "verify" or "sign" on a table
// row, measured by the JVM for about a second; 0 when Java or Bouncy Castle
// is missing.
double BouncyCastleRate(const std::string& what, int row) {
  static std::map<std::pair<std::string, int>, double> cache;
  const auto key = std::make_pair(what, row);
  if (const auto it = cache.find(key); it != cache.end()) return it->second;
  std::string source = __FILE__;
  source = source.substr(0, source.rfind("/bench/")) + "/tests/support/BcDstu4145.java";
  const std::string jar = "/usr/share/java/bcprov.jar";
  char dir[] = "/tmp/lumvarin-bcsig-XXXXXX";
  double rate = 0;
  if (mkdtemp(dir) != nullptr &&
      std::system(("javac -nowarn -cp " + jar + " -d " + dir + " " + source + " >/dev/null 2>&1").c_str()) == 0) {
    const std::string command = "echo 'speed " + what + " " + std::to_string(row) + " 1500' | java -cp " + jar +
                                ":" + dir + " BcDstu4145 2>/dev/null";
    if (FILE* pipe = popen(command.c_str(), "r")) {
      if (std::fscanf(pipe, "%lf", &rate) != 1) rate = 0;
      pclose(pipe);
    }
  }
  std::system(("rm -rf " + std::string(dir)).c_str());
  cache[key] = rate;
  return rate;
}

void BouncyCastle(benchmark::State& state, const char* what, int row) {
  const double rate = BouncyCastleRate(what, row);
  if (rate <= 0) {
    state.SkipWithError("Bouncy Castle unavailable (default-jdk-headless, libbcprov-java)");
    return;
  }
  for (auto _ : state) state.SetIterationTime(1.0 / rate);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(Verify, 257, 257, 0)->Name("dstu4145-verify-257/ours");
BENCHMARK_CAPTURE(Verify, 257comb, 257, 1)->Name("dstu4145-verify-257-comb/ours");
BENCHMARK_CAPTURE(BouncyCastle, v257, "verify", 6)->Name("dstu4145-verify-257/bouncycastle")->UseManualTime();
BENCHMARK_CAPTURE(Sign, 257, 257, 0)->Name("dstu4145-sign-257/ours");
BENCHMARK_CAPTURE(Sign, 257comb, 257, 1)->Name("dstu4145-sign-257-comb/ours");
BENCHMARK_CAPTURE(BouncyCastle, s257, "sign", 6)->Name("dstu4145-sign-257/bouncycastle")->UseManualTime();
BENCHMARK_CAPTURE(Verify, 431, 431, 0)->Name("dstu4145-verify-431/ours");
BENCHMARK_CAPTURE(BouncyCastle, v431, "verify", 9)->Name("dstu4145-verify-431/bouncycastle")->UseManualTime();
BENCHMARK(VerifyFromScratch)->Name("dstu4145-host-verify-257/ours");

}  // namespace
