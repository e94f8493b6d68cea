// DSTU 4145 signatures through the signature-system factory: known answers
// (signing with a fixed e, verification statuses, point encodings, the
// standard's example), sign-then-verify on every curve and the contracts of
// the key, pre-signature and signature objects.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/core/released.h"
#include "crypto/mp/sizes.h"
#include "crypto/rng/byte_source.h"
#include "crypto/rng/irng.h"
#include "crypto/sig/signature.h"
#include "crypto/sig/factory.h"
#include "tests/crypto/sig/key_export_support.h"
#include "tests/crypto/sig/signer_factory_cases.h"
#include "tests/support/vectors.h"
#include "tests/support/xorshift_rng.h"

namespace lumvarin {
namespace {

using test::FromHex;
using test::LoadVectors;
using test::ExportPoint;
using test::ToHex;
using test::XorShiftRng;  // reproducible keys and nonces
using Bytes = std::vector<uint8_t>;

// The DSTU 4145 degrees in the order of the curve table.
constexpr auto& kDegrees = kDstu4145Degrees;

// A stuck generator: every byte the same.
class ConstantRng final : public CByteSource {
 public:
  explicit ConstantRng(uint8_t value) : value_(value) {}
  Status Generate(uint8_t* out, uint32_t length) override {
    if (out == nullptr || length == 0) return kNullPointer;
    std::memset(out, value_, length);
    return kOk;
  }

 private:
  uint8_t value_;
};

// A signature value of no elliptic-curve class.
class ForeignSignature final : public ISignature {
 public:
  Status Import(const uint8_t*, uint32_t, uint8_t, uint8_t) noexcept override { return kOk; }
  Status Export(uint8_t*, uint32_t*, uint8_t, uint8_t) const noexcept override { return kOk; }
  int GetSize() const noexcept override { return 0; }
};

using PrivateKey = Released<IDSPrivateKey>;
using PublicKey = Released<IDSPublicKey>;
using Signature = Released<ISignature>;

PrivateKey MakeKey(int bits, IRNG* rng, uint8_t precompute = 0, int threadMode = 0) {
  IDSPrivateKey* raw = nullptr;
  const Status st = CreateSigner(kAlgDstu4145, rng, bits, precompute, threadMode, &raw);
  EXPECT_EQ(st, kOk) << "m = " << bits;
  return PrivateKey(raw);
}

// A key of m bits holding a generated private key (see MakeKey).
PrivateKey GeneratedKey(int bits, IRNG* rng, uint8_t precompute = 0, int threadMode = 0) {
  PrivateKey key = MakeKey(bits, rng, precompute, threadMode);
  if (key) {
    EXPECT_EQ(key->GenerateKey(), kOk) << "m = " << bits;
  }
  return key;
}

PublicKey PublicOf(const IDSPrivateKey& key) {
  IDSPublicKey* raw = nullptr;
  EXPECT_EQ(key.CreatePublicKey(&raw), kOk);
  return PublicKey(raw);
}

// The public key of a key that holds one.
PublicKey DerivedOf(const IDSPrivateKey& key) {
  IDSPublicKey* raw = nullptr;
  EXPECT_EQ(key.DerivePublicKey(&raw), kOk);
  return PublicKey(raw);
}

Signature SignatureOf(const IDSPublicKey& key) {
  ISignature* raw = nullptr;
  EXPECT_EQ(key.CreateSignature(&raw), kOk);
  return Signature(raw);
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

// A signature known in advance: the private key d, its public point
// (x ‖ y, and the compressed form where known), the nonce e, the FE part
// PrepareSign exports for it, a hash and the signature of it.
struct KnownSigning {
  Bytes d, qxy, compressed, e, fe, hash, sig;
};

// Checks every step of the known signature on a key that holds its d: the
// exported key, the derived point, FE, the signature, and that it verifies.
void ExpectSignsAsKnown(IDSPrivateKey& key, const KnownSigning& k) {
  Bytes d(k.d.size());
  uint32_t dLen = Len(d);
  ASSERT_EQ(key.ExportKey(d.data(), &dLen, 0), kOk);
  EXPECT_EQ(ToHex(d), ToHex(k.d));
  PublicKey pub = DerivedOf(key);
  ASSERT_TRUE(pub);
  EXPECT_EQ(ToHex(ExportPoint(*pub, kPointXY)), ToHex(k.qxy));
  if (!k.compressed.empty()) {
    EXPECT_EQ(ToHex(ExportPoint(*pub, kPointCompressed)), ToHex(k.compressed));
  }

  IPreSignature* pre = key.GetPreSignature();
  ASSERT_EQ(pre->ImportPart(0, k.e.data(), Len(k.e), 0), kOk);
  ASSERT_EQ(pre->ImportPart(1, nullptr, 0, 0), kOk);
  ASSERT_EQ(key.PrepareSign(), kOk);
  Bytes fe(k.fe.size());
  uint32_t len = Len(fe);
  ASSERT_EQ(pre->ExportPart(1, fe.data(), &len, 0), kOk);
  EXPECT_EQ(ToHex(fe), ToHex(k.fe));

  Signature sig = SignatureOf(*pub);
  ASSERT_EQ(key.Sign(k.hash.data(), Len(k.hash), sig.get()), kOk);
  EXPECT_EQ(ToHex(ExportSig(*sig)), ToHex(k.sig));
  EXPECT_EQ(pub->Verify(k.hash.data(), Len(k.hash), sig.get()), kOk);
}

// Imports d into key and checks every step of the known signature.
void ExpectKnownSigning(IDSPrivateKey& key, const KnownSigning& k) {
  ASSERT_EQ(key.ImportKey(k.d.data(), Len(k.d), 1, 0), kOk);
  ExpectSignsAsKnown(key, k);
}

// Signing with the fixed e of each record gives the recorded (r, s); the
// derived public key and its compressed form match; the signature verifies.
TEST(Dstu4145, SignKnownAnswers) {
  const auto records = LoadVectors("dstu4145-sign.txt");
  ASSERT_FALSE(records.empty());
  XorShiftRng rng(1);
  for (const auto& rec : records) {
    const int m = static_cast<int>(rec.Number("M"));
    SCOPED_TRACE("m = " + std::to_string(m) + " count " + rec.Text("COUNT"));
    PrivateKey key = MakeKey(m, &rng);
    ASSERT_TRUE(key);
    ExpectKnownSigning(*key, {rec.Bytes("D"), Concat(rec.Bytes("QX"), rec.Bytes("QY")), rec.Bytes("Q_COMPRESSED"),
                              rec.Bytes("E"), rec.Bytes("FE"), rec.Bytes("HASH"), rec.Bytes("SIG")});
  }
}

// Only the low W = ceil(m/32) + 1 words of a key string form the key: a
// string holding a recorded d there and other bytes above them, one byte or
// up to the longest import, exports d, derives its Q and signs as d, with
// the range check and without.
TEST(Dstu4145, LongKeyStringSignsAsItsLowWords) {
  const auto records = LoadVectors("dstu4145-sign.txt");
  ASSERT_FALSE(records.empty());
  XorShiftRng rng(3);
  for (const auto& rec : records) {
    const int m = static_cast<int>(rec.Number("M"));
    const size_t keyBytes = 4 * (static_cast<size_t>(m + 31) / 32 + 1);
    const size_t longest = 8 * (static_cast<size_t>(m + 31) / 32);
    const KnownSigning k{rec.Bytes("D"), Concat(rec.Bytes("QX"), rec.Bytes("QY")), {},
                         rec.Bytes("E"), rec.Bytes("FE"), rec.Bytes("HASH"), rec.Bytes("SIG")};
    for (const size_t len : {keyBytes + 1, longest}) {
      Bytes s = k.d;
      s.resize(keyBytes, 0);
      for (size_t i = keyBytes; i < len; ++i) s.push_back(static_cast<uint8_t>(0xC3 ^ i) | 0x80);
      for (const uint8_t check : {uint8_t{0}, uint8_t{1}}) {
        SCOPED_TRACE("m = " + std::to_string(m) + " count " + rec.Text("COUNT") + ", " + std::to_string(len) +
                     " bytes, check " + std::to_string(check));
        PrivateKey key = MakeKey(m, &rng);
        ASSERT_TRUE(key);
        ASSERT_EQ(key->ImportKey(s.data(), Len(s), check, 0), kOk);
        ExpectSignsAsKnown(*key, k);
      }
    }
  }
}

// The standard's own example through its base point P: SetParam makes P the
// generator, so the example's d gives its Q, its e gives its x(e*P) and its
// (r, s), and the signature verifies under Q.
TEST(Dstu4145, StandardExampleSigning) {
  const auto records = LoadVectors("dstu4145-example.txt");
  ASSERT_EQ(records.size(), 1u);
  const auto& rec = records[0];
  XorShiftRng rng(2);
  PrivateKey key = MakeKey(163, &rng);
  ASSERT_TRUE(key);
  const Bytes p = Concat(rec.Bytes("PX_LE"), rec.Bytes("PY_LE"));
  ASSERT_EQ(key->SetParam(0, p.data(), Len(p), 0), kOk);
  Bytes reported(2 * 21);
  uint32_t len = Len(reported);
  ASSERT_EQ(key->GetParam(0, reported.data(), &len, 0), kOk);
  EXPECT_EQ(ToHex(reported), ToHex(p));

  ExpectKnownSigning(*key, {rec.Bytes("D_LE"), Concat(rec.Bytes("QX_LE"), rec.Bytes("QY_LE")), {},
                            rec.Bytes("E_LE"), rec.Bytes("FE_LE"), rec.Bytes("HASH_LE"),
                            Concat(rec.Bytes("R_LE"), rec.Bytes("S_LE"))});
}

// SetParam refuses every point that is not a generator of the group, and
// then changes nothing: GetParam and the multiples of the base point stay.
TEST(Dstu4145Params, SetParamRefusesPointsOutsideTheGroup) {
  XorShiftRng rng(31);
  PrivateKey key = MakeKey(257, &rng, 1, 0);  // the comb table must follow too
  ASSERT_TRUE(key);
  Bytes g(66);
  uint32_t len = 66;
  ASSERT_EQ(key->GetParam(0, g.data(), &len, 0), kOk);
  Bytes offCurve = g;
  offCurve[40] ^= 4;
  Bytes highX = g;  // x + x^257: the same field element, not canonical
  highX[32] ^= 2;
  Bytes highY = g;
  highY[65] ^= 0x80;
  struct Case {
    const char* what;
    Bytes point;
    Status expect;
  };
  const Case cases[] = {
      {"infinity", Bytes(66, 0), kPointInvalid},
      {"off the curve", offCurve, kNotOnCurve},
      {"x above the field", highX, kPointInvalid},
      {"y above the field", highY, kPointInvalid},
  };
  const Bytes one(1, 1);
  ASSERT_EQ(key->ImportKey(one.data(), 1, 1, 0), kOk);
  IDSPublicKey* raw = nullptr;
  ASSERT_EQ(key->DerivePublicKey(&raw), kOk);
  const Bytes minusG = ExportPoint(*PublicKey(raw), kPointXY);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(key->SetParam(0, c.point.data(), Len(c.point), 0), c.expect);
    Bytes now(66);
    len = 66;
    ASSERT_EQ(key->GetParam(0, now.data(), &len, 0), kOk);
    EXPECT_EQ(ToHex(now), ToHex(g));
    raw = nullptr;
    ASSERT_EQ(key->DerivePublicKey(&raw), kOk);
    EXPECT_EQ(ToHex(ExportPoint(*PublicKey(raw), kPointXY)), ToHex(minusG));
  }
  // A valid point of order n (here -G) is taken, and 1 then derives -(-G).
  ASSERT_EQ(key->SetParam(0, minusG.data(), Len(minusG), 0), kOk);
  raw = nullptr;
  ASSERT_EQ(key->DerivePublicKey(&raw), kOk);
  EXPECT_EQ(ToHex(ExportPoint(*PublicKey(raw), kPointXY)), ToHex(g));
}

// A base point changed between PrepareSign and Sign, on the key or on a
// clone that shares its parameters: the pre-signature's Fe was x(e*G) of the
// old point, so Sign refuses it (kPreSignatureMissing, still unused) unless
// the new point has the same x (-G), and a new PrepareSign signs. Every
// signature made verifies under the key's public key derived after the
// change.
TEST(Dstu4145Params, BasePointChangedAfterPrepareSign) {
  XorShiftRng rng(57);
  const Bytes hash(32, 0x3C);
  const Bytes two(1, 2);
  for (const uint8_t precompute : {uint8_t{0}, uint8_t{1}}) {
    PrivateKey helper = MakeKey(257, &rng, precompute);
    ASSERT_TRUE(helper);
    ASSERT_EQ(helper->ImportKey(two.data(), 1, 1, 0), kOk);
    const Bytes minus2G = ExportPoint(*DerivedOf(*helper), kPointXY);
    Bytes g(66);
    uint32_t len = Len(g);
    ASSERT_EQ(helper->GetParam(0, g.data(), &len, 0), kOk);
    Bytes minusG = g;  // -(x, y) = (x, x + y)
    for (size_t i = 0; i < 33; ++i) minusG[33 + i] ^= g[i];

    enum class Change { kSetParam, kSetParamOnClone, kGenerateParam };
    const struct {
      const char* what;
      Change change;
      Bytes point;
      bool signs;
    } cases[] = {
        {"-G, the same x", Change::kSetParam, minusG, true},
        {"-2G", Change::kSetParam, minus2G, false},
        {"-2G set on a clone", Change::kSetParamOnClone, minus2G, false},
        {"a random base point", Change::kGenerateParam, {}, false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (precompute ? ", comb" : ""));
      PrivateKey key = GeneratedKey(257, &rng, precompute);
      ASSERT_TRUE(key);
      ASSERT_EQ(key->PrepareSign(), kOk);
      Bytes before(66);
      len = Len(before);
      ASSERT_EQ(key->GetPreSignature()->Export(before.data(), &len), kOk);
      if (c.change == Change::kGenerateParam) {
        ASSERT_EQ(key->GenerateParam(0), kOk);
      } else if (c.change == Change::kSetParamOnClone) {
        IDSPrivateKey* cloneRaw = nullptr;
        ASSERT_EQ(key->Clone(&cloneRaw), kOk);
        ASSERT_EQ(PrivateKey(cloneRaw)->SetParam(0, c.point.data(), Len(c.point), 0), kOk);
      } else {
        ASSERT_EQ(key->SetParam(0, c.point.data(), Len(c.point), 0), kOk);
      }
      PublicKey pub = DerivedOf(*key);
      ASSERT_TRUE(pub);
      Signature sig = SignatureOf(*pub);
      const Status st = key->Sign(hash.data(), 32, sig.get());
      EXPECT_EQ(st, c.signs ? kOk : kPreSignatureMissing);
      if (st == kOk) {
        EXPECT_EQ(pub->Verify(hash.data(), 32, sig.get()), kOk);
        continue;
      }
      Bytes after(66);
      len = Len(after);
      ASSERT_EQ(key->GetPreSignature()->Export(after.data(), &len), kOk);
      EXPECT_EQ(ToHex(after), ToHex(before));
      ASSERT_EQ(key->PrepareSign(), kOk);
      ASSERT_EQ(key->Sign(hash.data(), 32, sig.get()), kOk);
      EXPECT_EQ(pub->Verify(hash.data(), 32, sig.get()), kOk);
    }
  }
}

// A generator that repeats one byte for ever: key generation, pre-signatures
// and base points end with kEntropyFailed instead of hanging, and a failed
// GenerateParam leaves the base point that everything uses.
TEST(Dstu4145Params, StuckGeneratorEndsTheDraws) {
  ConstantRng zeros(0);
  PrivateKey key = MakeKey(257, &zeros);
  ASSERT_TRUE(key);
  Bytes g(66);
  uint32_t len = 66;
  ASSERT_EQ(key->GetParam(0, g.data(), &len, 0), kOk);
  EXPECT_EQ(key->GenerateKey(), kEntropyFailed);
  Bytes out(33);
  len = 33;
  EXPECT_EQ(key->ExportKey(out.data(), &len, 0), kNoKey);
  const Bytes one(1, 1);
  ASSERT_EQ(key->ImportKey(one.data(), 1, 1, 0), kOk);
  EXPECT_EQ(key->PrepareSign(), kEntropyFailed);
  Signature sig = SignatureOf(*PublicOf(*key));
  const Bytes hash(32, 3);
  EXPECT_EQ(key->Sign(hash.data(), 32, sig.get()), kPreSignatureMissing);
  EXPECT_EQ(key->GenerateParam(0), kEntropyFailed);  // x = 0 every time: order 2
  Bytes after(66);
  len = 66;
  ASSERT_EQ(key->GetParam(0, after.data(), &len, 0), kOk);
  EXPECT_EQ(ToHex(after), ToHex(g));

  // A constant non-zero generator gives one nonce: the second pre-signature
  // would repeat it, and is refused.
  ConstantRng sevens(7);
  PrivateKey other = MakeKey(257, &sevens);
  ASSERT_TRUE(other);
  ASSERT_EQ(other->GenerateKey(), kOk);
  ASSERT_EQ(other->PrepareSign(), kOk);
  ASSERT_EQ(other->Sign(hash.data(), 32, sig.get()), kOk);
  EXPECT_EQ(other->PrepareSign(), kEntropyFailed);
}

// Signature values of another class are refused with a status.
TEST(Dstu4145Signing, ForeignSignatureValue) {
  XorShiftRng rng(12);
  PrivateKey key = GeneratedKey(257, &rng);
  ASSERT_TRUE(key);
  PublicKey pub = DerivedOf(*key);
  ASSERT_TRUE(pub);
  ForeignSignature foreign;
  const Bytes hash(32, 9);
  ASSERT_EQ(key->PrepareSign(), kOk);
  EXPECT_EQ(key->Sign(hash.data(), 32, &foreign), kOutOfRange);
  EXPECT_EQ(pub->Verify(hash.data(), 32, &foreign), kOutOfRange);
  EXPECT_EQ(key->CreateSignature(nullptr), kNullPointer);
  EXPECT_EQ(pub->Clone(nullptr), kNullPointer);
}

// Runs check(record, pub) for every record of a vector file, pub a new
// public-key object on the curve of the record's M (the signer of one M made
// once for a run of records on it).
template <class Check>
void ForEachRecordOnItsCurve(const char* file, Check check) {
  const auto records = LoadVectors(file);
  ASSERT_FALSE(records.empty()) << file;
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
    ASSERT_TRUE(pub);
    check(rec, *pub);
  }
}

// Verification statuses: valid, out-of-range halves, over-long hashes, bad
// signatures.
TEST(Dstu4145, VerifyExpectedStatuses) {
  ForEachRecordOnItsCurve("dstu4145-verify.txt", [](const test::VectorRecord& rec, IDSPublicKey& pub) {
    SCOPED_TRACE(rec.Text("NOTE"));
    const Bytes q = Concat(rec.Bytes("QX"), rec.Bytes("QY"));
    ASSERT_EQ(pub.ImportKey(q.data(), Len(q), 0, 0), kOk);
    Signature sig = SignatureOf(pub);
    const Bytes rs = Concat(rec.Bytes("R"), rec.Bytes("S"));
    ASSERT_EQ(sig->Import(rs.data(), Len(rs), 0, 0), kOk);
    const Bytes hash = rec.Bytes("HASH");
    const int expect = std::stoi(rec.Text("EXPECT"));
    EXPECT_EQ(pub.Verify(hash.data(), Len(hash), sig.get()), expect);
  });
}

// Point encodings: X||Y in, compressed and prefixed forms out, and back.
TEST(Dstu4145, PointEncodings) {
  ForEachRecordOnItsCurve("dstu4145-points.txt", [](const test::VectorRecord& rec, IDSPublicKey& pub) {
    if (rec.Has("NOPOINT_COMPRESSED")) {
      const Bytes c = rec.Bytes("NOPOINT_COMPRESSED");
      EXPECT_EQ(pub.ImportKey(c.data(), Len(c), 0, 0), kNotOnCurve);
      const Bytes p = rec.Bytes("NOPOINT_PREFIXED");
      EXPECT_EQ(pub.ImportKey(p.data(), Len(p), 0, 1), kNotOnCurve);
      uint32_t len = 128;
      Bytes out(len);
      EXPECT_EQ(pub.ExportKey(out.data(), &len, kPointXY), kNoKey);
      return;
    }
    const Bytes xy = Concat(rec.Bytes("X"), rec.Bytes("Y"));
    ASSERT_EQ(pub.ImportKey(xy.data(), Len(xy), 1, 0), kOk);
    EXPECT_EQ(ToHex(ExportPoint(pub, kPointCompressed)), rec.Text("COMPRESSED"));
    EXPECT_EQ(ToHex(ExportPoint(pub, kPointPrefixedCompressed)), rec.Text("PREFIXED"));
    EXPECT_EQ(ToHex(ExportPoint(pub, kPointPrefixedXY)), "04" + ToHex(xy));

    const Bytes c = rec.Bytes("COMPRESSED");
    ASSERT_EQ(pub.ImportKey(c.data(), Len(c), 1, 0), kOk);
    EXPECT_EQ(ToHex(ExportPoint(pub, kPointXY)), ToHex(xy));
    const Bytes p = rec.Bytes("PREFIXED");
    ASSERT_EQ(pub.ImportKey(p.data(), Len(p), 1, 1), kOk);
    EXPECT_EQ(ToHex(ExportPoint(pub, kPointXY)), ToHex(xy));
  });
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
  XorShiftRng rng(0x5eed + c.precompute * 7 + static_cast<uint64_t>(c.threadMode));
  for (const int m : kDegrees) {
    SCOPED_TRACE("m = " + std::to_string(m));
    PrivateKey key = GeneratedKey(m, &rng, c.precompute, c.threadMode);
    ASSERT_TRUE(key);
    PublicKey derived = DerivedOf(*key);
    ASSERT_TRUE(derived);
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

// Two threads verify at once through public keys that share one parameter
// object, and so one group (with its comb table in the parallel classes):
// every valid signature verifies and every altered one fails.
TEST(Dstu4145Verify, ConcurrentVerificationWithOneSharedGroup) {
  for (const RoundTripCase c : {RoundTripCase{1, 4}, RoundTripCase{1, 0}, RoundTripCase{0, 1}}) {
    SCOPED_TRACE(testing::Message() << "precompute " << int{c.precompute} << " mode " << c.threadMode);
    XorShiftRng rng(4242);
    PrivateKey key = GeneratedKey(257, &rng, c.precompute, c.threadMode);
    ASSERT_TRUE(key);
    constexpr int kSignatures = 40;
    std::vector<Bytes> hashes, sigs;
    PublicKey first = DerivedOf(*key);
    ASSERT_TRUE(first);
    for (int i = 0; i < kSignatures; ++i) {
      Bytes hash(32);
      ASSERT_EQ(rng.Generate(hash.data(), 32), kOk);
      Signature sig = SignatureOf(*first);
      ASSERT_EQ(key->PrepareSign(), kOk);
      ASSERT_EQ(key->Sign(hash.data(), 32, sig.get()), kOk);
      hashes.push_back(hash);
      sigs.push_back(ExportSig(*sig));
    }
    IDSPublicKey* raw = nullptr;
    ASSERT_EQ(first->Clone(&raw), kOk);
    PublicKey second(raw);
    int wrong[2] = {0, 0};
    auto work = [&](int t, IDSPublicKey* pub) {
      for (int i = 0; i < kSignatures; ++i) {
        ISignature* sraw = nullptr;
        if (pub->CreateSignature(&sraw) != kOk) ++wrong[t];
        Signature sig(sraw);
        Bytes rs = sigs[static_cast<size_t>(i)];
        const bool alter = (i + t) % 3 == 0;
        if (alter) rs[7] ^= 1;
        if (sig->Import(rs.data(), Len(rs), 0, 0) != kOk) ++wrong[t];
        const Status st = pub->Verify(hashes[static_cast<size_t>(i)].data(), 32, sig.get());
        if (st != (alter ? kSignatureInvalid : kOk)) ++wrong[t];
      }
    };
    std::thread a(work, 0, first.get()), b(work, 1, second.get());
    a.join();
    b.join();
    EXPECT_EQ(wrong[0], 0);
    EXPECT_EQ(wrong[1], 0);
  }
}

// The factory's statuses, in the order it tests its arguments.
TEST(Dstu4145Factory, Statuses) {
  const test::SignerFactoryCase cases[] = {
      {0x02110020, 257, 0, 0, kWrongFamily},       {0x04120020, 257, 0, 0, kNotServed},
      {0x04110021, 257, 0, 0, kKindNotServed},     {0x04110021, 256, 0, 0, kSizeNotSupported},
      {0x04110020, 0, 0, 0, kSizeNotSupported},    {0x04110020, 257, 0, 2, kNotServed},
      {0x04110020, 257, 0, 3, kNotServed},         {0x04110020, 257, 2, 0, kNoMemory},
      {0x04000029, 1024, 0, 0, kNotServed},        {0x04160021, 256, 0, 0, kNotServed},
      {0x04000027, 1024, 0, 0, kOk},
      {0x04130021, 163, 0, 0, kOk},                {0x04150022, 160, 0, 0, kOk},
      {0x04110020, 431, 0, 0, kOk},                {0x0411FF20, 257, 0, 4, kOk},
  };
  test::ExpectSignerFactoryStatuses(cases);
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
  // Zero is never a key, and neither is a multiple of n without the range
  // check: its public key would be the point at infinity. A long string is
  // judged on its low W words, the key; bytes above them are not part of it.
  {
    Bytes nPlus1 = n;
    nPlus1[0] += 1;
    Bytes twoN(33, 0);
    unsigned carry = 0;
    for (size_t i = 0; i < 32; ++i) {
      const unsigned v = 2u * n[i] + carry;
      twoN[i] = static_cast<uint8_t>(v);
      carry = v >> 8;
    }
    twoN[32] = static_cast<uint8_t>(carry);
    Bytes highBit(72, 0);
    highBit[0] = 1;
    highBit[71] = 1;
    struct Case {
      const char* what;
      Bytes d;
      uint8_t check;
      Status expect;
    };
    const Case cases[] = {
        {"zero, checked", Bytes(1, 0), 1, kPrivateKeyInvalid},
        {"zero, unchecked", Bytes(1, 0), 0, kPrivateKeyInvalid},
        {"72 zero bytes", Bytes(72, 0), 1, kPrivateKeyInvalid},
        {"empty", Bytes(), 0, kPrivateKeyInvalid},
        {"n, unchecked", n, 0, kPrivateKeyInvalid},
        {"2n, unchecked", twoN, 0, kPrivateKeyInvalid},
        {"n + 1, unchecked", nPlus1, 0, kOk},
        {"n + 1, checked", nPlus1, 1, kPrivateKeyInvalid},
        {"1 + 2^568, checked", highBit, 1, kOk},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_EQ(key->ImportKey(nMinus1.data(), Len(nMinus1), 1, 0), kOk);
      EXPECT_EQ(key->ImportKey(c.d.data() == nullptr ? nMinus1.data() : c.d.data(), Len(c.d), c.check, 0),
                c.expect);
      len = 33;
      EXPECT_EQ(key->ExportKey(out.data(), &len, 0), c.expect == kOk ? kOk : kNoKey);
      IDSPublicKey* derived = nullptr;
      EXPECT_EQ(key->DerivePublicKey(&derived), c.expect == kOk ? kOk : kNoKey);
      if (derived != nullptr) static_cast<void>(derived->Release());
    }
  }
  const Bytes tooLong(73, 0);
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
  PublicKey pub = DerivedOf(*key);
  ASSERT_TRUE(pub);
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
  EXPECT_EQ(pub->ImportKey(off.data(), 66, 0, 0), kNotOnCurve);
  ASSERT_EQ(pub->ImportKey(g.data(), 66, 1, 0), kOk);

  // Degenerate and non-canonical points are refused with either flag: under
  // (0, sqrt b), the decompression of x = 0, any s with r from x(s*G)
  // verified, and a coordinate reduced on the way in is another string for
  // the same key.
  const Bytes compressedG = ExportPoint(*pub, kPointCompressed);
  struct Case {
    const char* what;
    Bytes point;
    uint32_t format;
  };
  Bytes highX = g;
  highX[32] ^= 2;  // + x^257
  Bytes wideX(130, 0);  // halves of 65 bytes: a 520-bit x
  std::copy(g.begin(), g.begin() + 33, wideX.begin());
  std::copy(g.begin() + 33, g.end(), wideX.begin() + 65);
  wideX[64] = 0x80;
  Bytes highCompressed = compressedG;
  highCompressed[32] |= 2;
  Bytes longCompressed = compressedG;  // 40 bytes, a stray byte above the field
  longCompressed.resize(40, 0);
  longCompressed[39] = 1;
  const Case cases[] = {
      {"compressed x = 0", Bytes(33, 0), 0},
      {"prefixed x = 0", Concat(Bytes(1, 2), Bytes(33, 0)), 1},
      {"infinity", Bytes(66, 0), 0},
      {"prefixed infinity", Concat(Bytes(1, 4), Bytes(66, 0)), 1},
      {"x + f(z)", highX, 0},
      {"520-bit x", wideX, 0},
      {"compressed above the field", highCompressed, 0},
      {"long compressed value", longCompressed, 0},
  };
  for (const Case& c : cases) {
    for (const uint8_t validate : {0, 1}) {
      SCOPED_TRACE(testing::Message() << c.what << ", validate " << int{validate});
      ASSERT_EQ(pub->ImportKey(g.data(), 66, 1, 0), kOk);
      EXPECT_EQ(pub->ImportKey(c.point.data(), Len(c.point), validate, c.format), kPointInvalid);
      len = 66;
      EXPECT_EQ(pub->ExportKey(out.data(), &len, 0), kNoKey);
    }
  }
  ASSERT_EQ(pub->ImportKey(compressedG.data(), Len(compressedG), 1, 0), kOk);
  EXPECT_EQ(ToHex(ExportPoint(*pub, kPointXY)), ToHex(g));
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
  XorShiftRng rng(77);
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

  // A used pre-signature exports nothing and signs nothing more.
  IPreSignature* pre = key->GetPreSignature();
  EXPECT_EQ(pre->GetPartCount(), 2);
  Bytes e(33);
  uint32_t len = 33;
  EXPECT_EQ(pre->ExportPart(0, e.data(), &len, 0), kPreSignatureMissing);
  len = 33;
  EXPECT_EQ(pre->ExportPart(1, e.data(), &len, 0), kPreSignatureMissing);
  Bytes blob(66 + 10, 0xEE);
  len = Len(blob);
  EXPECT_EQ(pre->Export(blob.data(), &len), kPreSignatureMissing);

  // Exported before use, the nonce cannot sign twice: not with its e
  // imported again (Fe recomputed), not with the whole pair imported again.
  ASSERT_EQ(key->PrepareSign(), kOk);
  len = Len(blob);
  ASSERT_EQ(pre->Export(blob.data(), &len), kOk);
  len = 33;
  ASSERT_EQ(pre->ExportPart(0, e.data(), &len, 0), kOk);
  ASSERT_EQ(key->Sign(hash.data(), 32, sig.get()), kOk);
  const Bytes first = ExportSig(*sig);
  ASSERT_EQ(pre->ImportPart(0, e.data(), 33, 0), kOk);
  ASSERT_EQ(pre->ImportPart(1, nullptr, 0, 0), kOk);
  EXPECT_EQ(key->PrepareSign(), kPreSignatureMissing);
  EXPECT_EQ(key->Sign(hash.data(), 32, sig.get()), kPreSignatureMissing);
  ASSERT_EQ(key->PrepareSign(), kOk);  // a fresh nonce
  ASSERT_EQ(pre->Import(blob.data(), 66), kOk);
  EXPECT_EQ(key->Sign(hash.data(), 32, sig.get()), kPreSignatureMissing);
  ASSERT_EQ(key->PrepareSign(), kOk);
  ASSERT_EQ(key->Sign(hash.data(), 32, sig.get()), kOk);
  EXPECT_NE(ToHex(ExportSig(*sig)), ToHex(first));

  // Sign wipes e on success and on failure: after a new Fe alone, the
  // export shows e = 0. A hash whose only set bit is bit m gives h = 0,
  // so r is zero: a failed signature.
  Bytes hashAtM(33, 0);
  hashAtM[32] = 0x02;
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failed signature" : "signature");
    ASSERT_EQ(key->PrepareSign(), kOk);
    const Bytes& h = fail ? hashAtM : hash;
    EXPECT_EQ(key->Sign(h.data(), Len(h), sig.get()), fail ? kPreSignatureMissing : kOk);
    Bytes fe(33, 0x11);
    fe[32] = 0x01;  // bit 256, the top of GF(2^257)
    ASSERT_EQ(pre->ImportPart(1, fe.data(), 33, 0), kOk);
    Bytes after(66);
    len = 66;
    ASSERT_EQ(pre->Export(after.data(), &len), kOk);
    EXPECT_EQ(ToHex(Bytes(after.begin(), after.begin() + 33)), std::string(66, '0'));
  }

  // Export zeroes the tail of the buffer and Import restores it.
  std::fill(blob.begin(), blob.end(), 0xEE);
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
  EXPECT_EQ(pre->ImportPart(1, wide.data(), 34, 0), kPreSignatureMissing);  // bit 264
  Bytes wideElement = wide;
  wideElement[33] = 0;
  EXPECT_EQ(pre->ImportPart(1, wideElement.data(), 34, 0), kOk);
  EXPECT_EQ(pre->Release(), kOk);

  // A clone has the key but no pre-signature, and it refuses the nonce its
  // original used last.
  ASSERT_EQ(key->PrepareSign(), kOk);
  Bytes last(66);
  len = 66;
  ASSERT_EQ(pre->Export(last.data(), &len), kOk);
  ASSERT_EQ(key->Sign(hash.data(), 32, sig.get()), kOk);
  IDSPrivateKey* cloneRaw = nullptr;
  ASSERT_EQ(key->Clone(&cloneRaw), kOk);
  PrivateKey clone(cloneRaw);
  EXPECT_EQ(clone->Sign(hash.data(), 32, sig.get()), kPreSignatureMissing);
  Bytes cloneBlob(66, 0xEE);
  len = 66;
  ASSERT_EQ(clone->GetPreSignature()->Export(cloneBlob.data(), &len), kOk);
  EXPECT_EQ(ToHex(cloneBlob), std::string(132, '0'));
  ASSERT_EQ(clone->PrepareSign(), kOk);
  ASSERT_EQ(clone->GetPreSignature()->Import(last.data(), 66), kOk);
  EXPECT_EQ(clone->Sign(hash.data(), 32, sig.get()), kPreSignatureMissing);
}

// Out-of-range halves and hash lengths at verification.
TEST(Dstu4145Verify, RangeChecks) {
  XorShiftRng rng(9);
  PrivateKey key = GeneratedKey(257, &rng);
  ASSERT_TRUE(key);
  PublicKey pub = DerivedOf(*key);
  ASSERT_TRUE(pub);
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
