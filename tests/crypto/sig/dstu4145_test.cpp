// DSTU 4145 signatures through the signature-system factory: known answers
// (signing with a fixed e, verification statuses, point encodings, the
// standard's example), sign-then-verify on every curve and the contracts of
// the key, pre-signature and signature objects.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/rng/irng.h"
#include "crypto/sig/signature.h"
#include "crypto/sig/factory.h"
#include "tests/support/vectors.h"

namespace lumvarin {
namespace {

using test::FromHex;
using test::LoadVectors;
using test::ToHex;
using Bytes = std::vector<uint8_t>;

constexpr int kDegrees[] = {163, 167, 173, 179, 191, 233, 257, 307, 367, 431};

// A deterministic generator (xorshift64*): reproducible keys and nonces.
class CountingRng final : public IRNG {
 public:
  explicit CountingRng(uint64_t seed) : state_(seed | 1) {}
  Status Init(const uint8_t*, uint32_t) override { return kOk; }
  Status IsReady() const override { return kOk; }
  Status Release() override { return kOk; }
  uint8_t GetBit() override { return GetByte() & 1; }
  uint8_t GetByte() override {
    uint8_t b;
    static_cast<void>(Generate(&b, 1));
    return b;
  }
  Status Generate(uint8_t* out, uint32_t length) override {
    if (out == nullptr || length == 0) return kNullPointer;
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
  uint64_t state_;
};

struct Releaser {
  template <class T>
  void operator()(T* p) const {
    static_cast<void>(p->Release());
  }
};
using PrivateKey = std::unique_ptr<IDSPrivateKey, Releaser>;
using PublicKey = std::unique_ptr<IDSPublicKey, Releaser>;
using Signature = std::unique_ptr<ISignature, Releaser>;

PrivateKey MakeKey(int bits, IRNG* rng, uint8_t precompute = 0, int threadMode = 0) {
  IDSPrivateKey* raw = nullptr;
  const Status st = CreateSigner(kAlgDstu4145, rng, bits, precompute, threadMode, &raw);
  EXPECT_EQ(st, kOk) << "m = " << bits;
  return PrivateKey(raw);
}

PublicKey PublicOf(const IDSPrivateKey& key) {
  IDSPublicKey* raw = nullptr;
  EXPECT_EQ(key.CreatePublicKey(&raw), kOk);
  return PublicKey(raw);
}

Signature SignatureOf(const IDSPublicKey& key) {
  ISignature* raw = nullptr;
  EXPECT_EQ(key.CreateSignature(&raw), kOk);
  return Signature(raw);
}

Bytes ExportPoint(const IDSPublicKey& key, uint32_t format) {
  Bytes out(128);
  uint32_t len = static_cast<uint32_t>(out.size());
  EXPECT_EQ(key.ExportKey(out.data(), &len, format), kOk);
  out.resize(len);
  return out;
}

Bytes ExportSig(const ISignature& sig, uint8_t swap = 0, uint8_t be = 0) {
  Bytes out(static_cast<size_t>(sig.GetSize()));
  uint32_t len = static_cast<uint32_t>(out.size());
  EXPECT_EQ(sig.Export(out.data(), &len, swap, be), kOk);
  return out;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

uint32_t Len(const Bytes& b) { return static_cast<uint32_t>(b.size()); }

// Signing with the fixed e of each record gives the recorded (r, s); the
// derived public key and its compressed form match; the signature verifies.
TEST(Dstu4145, SignKnownAnswers) {
  const auto records = LoadVectors("dstu4145-sign.txt");
  ASSERT_FALSE(records.empty());
  CountingRng rng(1);
  for (const auto& rec : records) {
    const int m = static_cast<int>(rec.Number("M"));
    SCOPED_TRACE("m = " + std::to_string(m) + " count " + rec.Text("COUNT"));
    PrivateKey key = MakeKey(m, &rng);
    ASSERT_TRUE(key);
    const Bytes d = rec.Bytes("D");
    ASSERT_EQ(key->ImportKey(d.data(), Len(d), 1, 0), kOk);

    IDSPublicKey* derived = nullptr;
    ASSERT_EQ(key->DerivePublicKey(&derived), kOk);
    PublicKey pub(derived);
    EXPECT_EQ(ToHex(ExportPoint(*pub, kPointXY)), ToHex(Concat(rec.Bytes("QX"), rec.Bytes("QY"))));
    EXPECT_EQ(ToHex(ExportPoint(*pub, kPointCompressed)), rec.Text("Q_COMPRESSED"));

    IPreSignature* pre = key->GetPreSignature();
    const Bytes e = rec.Bytes("E");
    ASSERT_EQ(pre->ImportPart(0, e.data(), Len(e), 0), kOk);
    ASSERT_EQ(pre->ImportPart(1, nullptr, 0, 0), kOk);
    ASSERT_EQ(key->PrepareSign(), kOk);
    Bytes fe(rec.Bytes("FE").size());
    uint32_t feLen = Len(fe);
    ASSERT_EQ(pre->ExportPart(1, fe.data(), &feLen, 0), kOk);
    EXPECT_EQ(ToHex(fe), rec.Text("FE"));

    Signature sig = SignatureOf(*pub);
    const Bytes hash = rec.Bytes("HASH");
    ASSERT_EQ(key->Sign(hash.data(), Len(hash), sig.get()), kOk);
    EXPECT_EQ(ToHex(ExportSig(*sig)), rec.Text("SIG"));
    EXPECT_EQ(pub->Verify(hash.data(), Len(hash), sig.get()), kOk);
  }
}

// The standard's own example: its e and x(e*P) with its private key give
// its (r, s). The example's base point is not the table's, so the
// pre-signature is imported whole.
TEST(Dstu4145, StandardExampleSigning) {
  const auto records = LoadVectors("dstu4145-example.txt");
  ASSERT_EQ(records.size(), 1u);
  const auto& rec = records[0];
  CountingRng rng(2);
  PrivateKey key = MakeKey(163, &rng);
  ASSERT_TRUE(key);
  const Bytes d = rec.Bytes("D_LE");
  ASSERT_EQ(key->ImportKey(d.data(), Len(d), 1, 0), kOk);
  ASSERT_EQ(key->PrepareSign(), kOk);
  const Bytes blob = Concat(rec.Bytes("E_LE"), rec.Bytes("FE_LE"));
  ASSERT_EQ(key->GetPreSignature()->Import(blob.data(), Len(blob)), kOk);
  ISignature* raw = nullptr;
  ASSERT_EQ(key->CreateSignature(&raw), kOk);
  Signature sig(raw);
  const Bytes hash = rec.Bytes("HASH_LE");
  ASSERT_EQ(key->Sign(hash.data(), Len(hash), sig.get()), kOk);
  EXPECT_EQ(ToHex(ExportSig(*sig)), ToHex(Concat(rec.Bytes("R_LE"), rec.Bytes("S_LE"))));
}

// Verification statuses: valid, out-of-range halves, over-long hashes, bad
// signatures.
TEST(Dstu4145, VerifyExpectedStatuses) {
  const auto records = LoadVectors("dstu4145-verify.txt");
  ASSERT_FALSE(records.empty());
  int lastM = 0;
  PrivateKey key;
  for (const auto& rec : records) {
    const int m = static_cast<int>(rec.Number("M"));
    SCOPED_TRACE("m = " + std::to_string(m) + " count " + rec.Text("COUNT") + ": " + rec.Text("NOTE"));
    if (m != lastM) {
      key = MakeKey(m, nullptr);
      lastM = m;
    }
    ASSERT_TRUE(key);
    PublicKey pub = PublicOf(*key);
    const Bytes q = Concat(rec.Bytes("QX"), rec.Bytes("QY"));
    ASSERT_EQ(pub->ImportKey(q.data(), Len(q), 0, 0), kOk);
    Signature sig = SignatureOf(*pub);
    const Bytes rs = Concat(rec.Bytes("R"), rec.Bytes("S"));
    ASSERT_EQ(sig->Import(rs.data(), Len(rs), 0, 0), kOk);
    const Bytes hash = rec.Bytes("HASH");
    const int expect = std::stoi(rec.Text("EXPECT"));
    EXPECT_EQ(pub->Verify(hash.data(), Len(hash), sig.get()), expect);
  }
}

// Point encodings: X||Y in, compressed and prefixed forms out, and back.
TEST(Dstu4145, PointEncodings) {
  const auto records = LoadVectors("dstu4145-points.txt");
  ASSERT_FALSE(records.empty());
  int lastM = 0;
  PrivateKey key;
  for (const auto& rec : records) {
    const int m = static_cast<int>(rec.Number("M"));
    SCOPED_TRACE("m = " + std::to_string(m) + " count " + rec.Text("COUNT"));
    if (m != lastM) {
      key = MakeKey(m, nullptr);
      lastM = m;
    }
    ASSERT_TRUE(key);
    PublicKey pub = PublicOf(*key);
    if (rec.Has("NOPOINT_COMPRESSED")) {
      const Bytes c = rec.Bytes("NOPOINT_COMPRESSED");
      EXPECT_EQ(pub->ImportKey(c.data(), Len(c), 0, 0), kNotOnCurve);
      const Bytes p = rec.Bytes("NOPOINT_PREFIXED");
      EXPECT_EQ(pub->ImportKey(p.data(), Len(p), 0, 1), kNotOnCurve);
      uint32_t len = 128;
      Bytes out(len);
      EXPECT_EQ(pub->ExportKey(out.data(), &len, kPointXY), kNoKey);
      continue;
    }
    const Bytes xy = Concat(rec.Bytes("X"), rec.Bytes("Y"));
    ASSERT_EQ(pub->ImportKey(xy.data(), Len(xy), 1, 0), kOk);
    EXPECT_EQ(ToHex(ExportPoint(*pub, kPointCompressed)), rec.Text("COMPRESSED"));
    EXPECT_EQ(ToHex(ExportPoint(*pub, kPointPrefixedCompressed)), rec.Text("PREFIXED"));
    EXPECT_EQ(ToHex(ExportPoint(*pub, kPointPrefixedXY)), "04" + ToHex(xy));

    const Bytes c = rec.Bytes("COMPRESSED");
    ASSERT_EQ(pub->ImportKey(c.data(), Len(c), 1, 0), kOk);
    EXPECT_EQ(ToHex(ExportPoint(*pub, kPointXY)), ToHex(xy));
    const Bytes p = rec.Bytes("PREFIXED");
    ASSERT_EQ(pub->ImportKey(p.data(), Len(p), 1, 1), kOk);
    EXPECT_EQ(ToHex(ExportPoint(*pub, kPointXY)), ToHex(xy));
  }
}

struct RoundTripCase {
  uint8_t precompute;
  int threadMode;
};

class Dstu4145RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Generated keys sign and verify on every curve; a changed hash or a changed
// s fails; a public key imported from the compressed form verifies too.
TEST_P(Dstu4145RoundTrip, SignThenVerifyOnEveryCurve) {
  const RoundTripCase c = GetParam();
  CountingRng rng(0x5eed + c.precompute * 7 + static_cast<uint64_t>(c.threadMode));
  for (const int m : kDegrees) {
    SCOPED_TRACE("m = " + std::to_string(m));
    PrivateKey key = MakeKey(m, &rng, c.precompute, c.threadMode);
    ASSERT_TRUE(key);
    ASSERT_EQ(key->GenerateKey(), kOk);
    IDSPublicKey* raw = nullptr;
    ASSERT_EQ(key->DerivePublicKey(&raw), kOk);
    PublicKey derived(raw);
    PublicKey imported = PublicOf(*key);
    const Bytes compressed = ExportPoint(*derived, kPointCompressed);
    ASSERT_EQ(imported->ImportKey(compressed.data(), Len(compressed), 1, 0), kOk);

    for (int round = 0; round < 3; ++round) {
      Bytes hash(32);
      ASSERT_EQ(rng.Generate(hash.data(), Len(hash)), kOk);
      if (round == 2) std::fill(hash.begin(), hash.end(), 0);  // signs as h = 1
      Signature sig = SignatureOf(*derived);
      ASSERT_EQ(key->PrepareSign(), kOk);
      ASSERT_EQ(key->Sign(hash.data(), Len(hash), sig.get()), kOk);
      EXPECT_EQ(derived->Verify(hash.data(), Len(hash), sig.get()), kOk);
      EXPECT_EQ(imported->Verify(hash.data(), Len(hash), sig.get()), kOk);
      Bytes changed = hash;
      changed[5] ^= 0x10;
      EXPECT_EQ(derived->Verify(changed.data(), Len(changed), sig.get()), kSignatureInvalid);
      Bytes rs = ExportSig(*sig);
      rs[rs.size() / 2] ^= 1;
      Signature bad = SignatureOf(*derived);
      ASSERT_EQ(bad->Import(rs.data(), Len(rs), 0, 0), kOk);
      EXPECT_EQ(derived->Verify(hash.data(), Len(hash), bad.get()), kSignatureInvalid);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, Dstu4145RoundTrip,
                         ::testing::Values(RoundTripCase{0, 0}, RoundTripCase{1, 0}, RoundTripCase{0, 1},
                                           RoundTripCase{1, 4}));

// The factory's statuses, in the order it tests its arguments.
TEST(Dstu4145Factory, Statuses) {
  struct Case {
    uint32_t id;
    int bits;
    uint8_t precompute;
    int threadMode;
    Status expect;
  };
  const Case cases[] = {
      {0x02110020, 257, 0, 0, kWrongFamily},       {0x04120020, 257, 0, 0, kNotServed},
      {0x04110021, 257, 0, 0, kKindNotServed},     {0x04110021, 256, 0, 0, kSizeNotSupported},
      {0x04110020, 0, 0, 0, kSizeNotSupported},    {0x04110020, 257, 0, 2, kNotServed},
      {0x04110020, 257, 0, 3, kNotServed},         {0x04110020, 257, 2, 0, kNoMemory},
      {0x04000027, 1024, 0, 0, kNotServed},        {0x04160021, 256, 0, 0, kNotServed},
      {0x04130021, 163, 0, 0, kOk},                {0x04150022, 160, 0, 0, kOk},
      {0x04110020, 431, 0, 0, kOk},                {0x0411FF20, 257, 0, 4, kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.id << std::dec << " bits " << c.bits);
    static PrivateKey dummy = MakeKey(163, nullptr);
    IDSPrivateKey* sentinel = dummy.get();
    IDSPrivateKey* out = sentinel;
    EXPECT_EQ(CreateSigner(c.id, nullptr, c.bits, c.precompute, c.threadMode, &out), c.expect);
    if (c.expect == kWrongFamily) {
      EXPECT_EQ(out, sentinel);
    } else if (c.expect != kOk) {
      EXPECT_EQ(out, nullptr);
    } else {
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(out->GetAlgorithmId(), c.id);
      static_cast<void>(out->Release());
    }
  }
  EXPECT_EQ(CreateSigner(kAlgDstu4145, nullptr, 257, 0, 0, nullptr), kNullPointer);
}

// The module's road: a verification-only key at 257 bits.
TEST(Dstu4145Factory, VerificationKeyAt257) {
  PrivateKey key = MakeKey(257, nullptr);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->GetKeyBits(), 257);
  EXPECT_EQ(key->GetAlgorithmId(), kAlgDstu4145);
  EXPECT_EQ(key->GetParamCount(), 1);
  ASSERT_NE(key->GetPreSignature(), nullptr);
  EXPECT_EQ(key->GetPreSignature(), key->GetPreSignature());
  EXPECT_EQ(key->GenerateKey(), kNotInitialised);
  EXPECT_EQ(key->PrepareSign(), kNotInitialised);
  PublicKey pub = PublicOf(*key);
  EXPECT_EQ(pub->GetKeyBits(), 514);
  EXPECT_EQ(pub->GetAlgorithmId(), kAlgDstu4145);
  Signature sig = SignatureOf(*pub);
  EXPECT_EQ(sig->GetSize(), 66);
  const Bytes hash(32, 1);
  EXPECT_EQ(pub->Verify(hash.data(), 32, sig.get()), kNoKey);
  // The public key outlives the signing key that made it.
  key.reset();
  Bytes g(67);
  uint32_t len = 67;
  PrivateKey other = MakeKey(257, nullptr);
  ASSERT_EQ(other->GetParam(0, g.data(), &len, 1), kOk);
  ASSERT_EQ(pub->ImportKey(g.data(), len, 1, 1), kOk);
  EXPECT_EQ(ToHex(ExportPoint(*pub, kPointPrefixedXY)), ToHex(g));
}

// Private-key import: the range test, the length limit, the keyless state.
TEST(Dstu4145Keys, ImportExportContracts) {
  PrivateKey key = MakeKey(257, nullptr);
  ASSERT_TRUE(key);
  const Bytes n = FromHex("0d477d901477e1d387e982f13a215967" "00000000000000000000000000000080");
  Bytes nMinus1 = n;
  nMinus1[0] -= 1;
  EXPECT_EQ(key->ImportKey(nMinus1.data(), Len(nMinus1), 1, 0), kOk);
  Bytes out(33);
  uint32_t len = 33;
  ASSERT_EQ(key->ExportKey(out.data(), &len, 0), kOk);
  EXPECT_EQ(ToHex(out), ToHex(nMinus1) + "00");
  EXPECT_EQ(key->ImportKey(n.data(), Len(n), 1, 0), kPrivateKeyInvalid);
  len = 33;
  EXPECT_EQ(key->ExportKey(out.data(), &len, 0), kNoKey);
  EXPECT_EQ(key->ImportKey(n.data(), Len(n), 0, 0), kOk);
  const Bytes zero(1, 0);
  EXPECT_EQ(key->ImportKey(zero.data(), 1, 1, 0), kOk);
  const Bytes longest(72, 0), tooLong(73, 0);
  EXPECT_EQ(key->ImportKey(longest.data(), 72, 1, 0), kOk);
  const Bytes one(1, 1);
  ASSERT_EQ(key->ImportKey(one.data(), 1, 1, 0), kOk);
  EXPECT_EQ(key->ImportKey(tooLong.data(), 73, 1, 0), kOutOfRange);
  EXPECT_EQ(key->ImportKey(nullptr, 1, 1, 0), kNullPointer);
  len = 0;
  EXPECT_EQ(key->ExportKey(nullptr, &len, 0), kNullPointer);
  EXPECT_EQ(len, 33u);
  len = 32;
  EXPECT_EQ(key->ExportKey(out.data(), &len, 0), kOutOfRange);
  EXPECT_EQ(len, 33u);

  // The key 1 (kept by the refused over-long import) derives -G = (x, x + y).
  IDSPublicKey* raw = nullptr;
  ASSERT_EQ(key->DerivePublicKey(&raw), kOk);
  PublicKey pub(raw);
  Bytes g(66);
  len = 66;
  ASSERT_EQ(key->GetParam(0, g.data(), &len, 0), kOk);
  Bytes minusG = g;
  for (size_t i = 0; i < 33; ++i) minusG[33 + i] ^= g[i];
  EXPECT_EQ(ToHex(ExportPoint(*pub, kPointXY)), ToHex(minusG));

  IDSPrivateKey* cloneRaw = nullptr;
  ASSERT_EQ(key->Clone(&cloneRaw), kOk);
  PrivateKey clone(cloneRaw);
  len = 33;
  ASSERT_EQ(clone->ExportKey(out.data(), &len, 0), kOk);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(key->GetParam(1, g.data(), &len, 0), kParamNotSupported);
  EXPECT_EQ(key->GetParam(0, g.data(), &len, 2), kFormatNotSupported);
  EXPECT_EQ(key->SetParam(0, g.data(), 66, 2), kOptionNotAccepted);
  EXPECT_EQ(key->SetParam(0, nullptr, 66, 0), kNullPointer);
  EXPECT_EQ(key->GenerateParam(0), kNotInitialised);
}

// Public-key import with validation: a point off the curve is refused and
// clears a key that was set; an over-long string too.
TEST(Dstu4145Keys, PublicImportValidation) {
  PrivateKey key = MakeKey(257, nullptr);
  ASSERT_TRUE(key);
  Bytes g(66);
  uint32_t len = 66;
  ASSERT_EQ(key->GetParam(0, g.data(), &len, 0), kOk);
  PublicKey pub = PublicOf(*key);
  ASSERT_EQ(pub->ImportKey(g.data(), 66, 1, 0), kOk);
  Bytes off = g;
  off[40] ^= 4;
  EXPECT_EQ(pub->ImportKey(off.data(), 66, 1, 0), kNotOnCurve);
  len = 66;
  Bytes out(66);
  EXPECT_EQ(pub->ExportKey(out.data(), &len, 0), kNoKey);
  EXPECT_EQ(pub->ImportKey(off.data(), 66, 0, 0), kOk);
  ASSERT_EQ(pub->ImportKey(g.data(), 66, 1, 0), kOk);
  const Bytes longer(132, 1);  // halves of 66 bytes: above ceil(m/4)
  EXPECT_EQ(pub->ImportKey(longer.data(), 132, 1, 0), kOutOfRange);
  EXPECT_EQ(pub->ExportKey(out.data(), &len, 0), kNoKey);
  ASSERT_EQ(pub->ImportKey(g.data(), 66, 1, 0), kOk);
  EXPECT_EQ(pub->ExportKey(out.data(), &len, 4), kFormatNotSupported);
  len = 32;
  EXPECT_EQ(pub->ExportKey(out.data(), &len, kPointCompressed), kOutOfRange);
  EXPECT_EQ(len, 33u);
  len = 0;
  EXPECT_EQ(pub->ExportKey(nullptr, &len, kPointPrefixedCompressed), kNullPointer);
  EXPECT_EQ(len, 34u);
}

// Sign's order of checks and the single use of a pre-signature.
TEST(Dstu4145Signing, PreSignatureLifecycle) {
  CountingRng rng(77);
  PrivateKey key = MakeKey(257, &rng);
  ASSERT_TRUE(key);
  ISignature* raw = nullptr;
  ASSERT_EQ(key->CreateSignature(&raw), kOk);
  Signature sig(raw);
  const Bytes hash(32, 0xA5);
  EXPECT_EQ(key->Sign(hash.data(), 32, sig.get()), kNoKey);
  ASSERT_EQ(key->GenerateKey(), kOk);
  EXPECT_EQ(key->Sign(hash.data(), 32, sig.get()), kPreSignatureMissing);
  ASSERT_EQ(key->PrepareSign(), kOk);
  const Bytes tooLong(73, 1);
  EXPECT_EQ(key->Sign(tooLong.data(), 73, sig.get()), kOutOfRange);
  EXPECT_EQ(key->Sign(hash.data(), 32, sig.get()), kOk);
  EXPECT_EQ(key->Sign(hash.data(), 32, sig.get()), kPreSignatureMissing);

  // The same e gives the same signature.
  IPreSignature* pre = key->GetPreSignature();
  EXPECT_EQ(pre->GetPartCount(), 2);
  Bytes e(33);
  uint32_t len = 33;
  ASSERT_EQ(pre->ExportPart(0, e.data(), &len, 0), kOk);
  const Bytes first = ExportSig(*sig);
  ASSERT_EQ(pre->ImportPart(1, nullptr, 0, 0), kOk);
  ASSERT_EQ(key->PrepareSign(), kOk);
  ASSERT_EQ(key->Sign(hash.data(), 32, sig.get()), kOk);
  EXPECT_EQ(ToHex(ExportSig(*sig)), ToHex(first));

  // Export zeroes the tail of the buffer and Import restores it.
  Bytes blob(66 + 10, 0xEE);
  len = Len(blob);
  ASSERT_EQ(pre->Export(blob.data(), &len), kOk);
  EXPECT_EQ(len, 66u);
  EXPECT_EQ(ToHex(Bytes(blob.begin() + 66, blob.end())), std::string(20, '0'));
  EXPECT_EQ(pre->Import(blob.data(), 67), kPreSignatureMissing);
  EXPECT_EQ(pre->Import(blob.data(), 68), kPreSignatureMissing);
  EXPECT_EQ(pre->Import(blob.data(), 66), kOk);
  len = 0;
  EXPECT_EQ(pre->ExportPart(0, nullptr, &len, 0), kOutOfRange);
  EXPECT_EQ(len, 33u);
  EXPECT_EQ(pre->ExportPart(2, e.data(), &len, 0), kParamNotSupported);
  const Bytes wide(34, 1);
  EXPECT_EQ(pre->ImportPart(0, wide.data(), 34, 0), kOutOfRange);
  EXPECT_EQ(pre->ImportPart(1, wide.data(), 34, 0), kOk);
  EXPECT_EQ(pre->Release(), kOk);

  // A clone has the key but no pre-signature.
  IDSPrivateKey* cloneRaw = nullptr;
  ASSERT_EQ(key->Clone(&cloneRaw), kOk);
  PrivateKey clone(cloneRaw);
  EXPECT_EQ(clone->Sign(hash.data(), 32, sig.get()), kPreSignatureMissing);
  Bytes cloneBlob(66, 0xEE);
  len = 66;
  ASSERT_EQ(clone->GetPreSignature()->Export(cloneBlob.data(), &len), kOk);
  EXPECT_EQ(ToHex(cloneBlob), std::string(132, '0'));
}

// Out-of-range halves and hash lengths at verification.
TEST(Dstu4145Verify, RangeChecks) {
  CountingRng rng(9);
  PrivateKey key = MakeKey(257, &rng);
  ASSERT_TRUE(key);
  ASSERT_EQ(key->GenerateKey(), kOk);
  IDSPublicKey* raw = nullptr;
  ASSERT_EQ(key->DerivePublicKey(&raw), kOk);
  PublicKey pub(raw);
  Bytes hash(72, 0);
  hash[3] = 9;
  Signature sig = SignatureOf(*pub);
  ASSERT_EQ(key->PrepareSign(), kOk);
  ASSERT_EQ(key->Sign(hash.data(), 72, sig.get()), kOk);
  EXPECT_EQ(pub->Verify(hash.data(), 72, sig.get()), kOk);
  EXPECT_EQ(pub->Verify(hash.data(), 4, sig.get()), kOk);  // the same number
  Bytes longer = hash;
  longer.push_back(0);
  EXPECT_EQ(pub->Verify(longer.data(), 73, sig.get()), kOutOfRange);
  EXPECT_EQ(pub->Verify(nullptr, 32, sig.get()), kNullPointer);
  EXPECT_EQ(pub->Verify(hash.data(), 32, nullptr), kNullPointer);

  const Bytes n = FromHex("0d477d901477e1d387e982f13a215967" "00000000000000000000000000000080");
  const Bytes one(1, 1), zero(32, 0);
  const Bytes cases[] = {Concat(zero, Concat(one, Bytes(31, 0))), Concat(Concat(one, Bytes(31, 0)), zero),
                         Concat(n, Concat(one, Bytes(31, 0))), Concat(Concat(one, Bytes(31, 0)), n)};
  for (const Bytes& rs : cases) {
    ASSERT_EQ(sig->Import(rs.data(), Len(rs), 0, 0), kOk);
    EXPECT_EQ(pub->Verify(hash.data(), 32, sig.get()), kOutOfRange);
  }
}

}  // namespace
}  // namespace lumvarin
