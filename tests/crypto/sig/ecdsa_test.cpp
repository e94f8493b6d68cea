// ECDSA and EC-GDSA key objects: the factory's statuses, the key, point and
// signature encodings, the generator's failures, base points, and the same
// signatures from the same generator bytes in every thread mode and
// precompute setting.
#include <gtest/gtest.h>
#include <omp.h>

#include <string>
#include <vector>

#include "crypto/sig/curve_params.h"
#include "crypto/sig/ecdsa.h"
#include "tests/crypto/sig/ecdsa_support.h"
#include "tests/crypto/sig/signer_factory_cases.h"
#include "tests/support/vectors.h"

namespace lumvarin {
namespace {

using Bytes = std::vector<uint8_t>;
using test::EcCurve;
using test::ScriptedRng;

// The result of the lookup is dereferenced directly, so name has to be one that FindEcCurve knows.
const EcCurve& Curve(const char* name) { return *test::FindEcCurve(name); }

// n of a curve, L little-endian bytes.
Bytes OrderLe(const EcCurve& c) {
  // The sub-family is tested before the binary flag, and what remains is a FIPS prime curve. The
  // row number from the matching lookup is used as an array index, so c.bits must be a size that
  // the chosen table holds.
  const CurveParamsRecord* row = nullptr;
  if (c.subFamily == kSigSubFamilyRfc5639) {
    row = &RFC5639CurveTable[static_cast<size_t>(Rfc5639CurveRow(c.bits))];
  } else if (c.binary) {
    row = &FIPS1863BinaryCurveTable[static_cast<size_t>(Fips1863BinaryCurveRow(c.bits))];
  } else {
    row = &FIPS1863PrimeCurveTable[static_cast<size_t>(Fips1863PrimeCurveRow(c.bits))];
  }
  // Byte 0 is the lowest byte of n. The callers rely on that order: they build n - 1 by lowering
  // byte 0, and n + 1 by carrying upward from it.
  return Bytes(row->n, row->n + row->nLength);
}

// Repeatable filler: byte i is seed + 31 * i modulo 256, so Pattern(32, 5) begins 5, 36, 67. The
// last byte matters when the string is read as a little-endian number, because it is the top one.
// For 32 bytes it is seed + 961 modulo 256, which gives 0xC2 for seed 1.
Bytes Pattern(size_t len, uint8_t seed) {
  Bytes b(len);
  for (size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(seed + 31 * i);
  return b;
}

// Reads parameter 0, the base point. len goes in as the capacity and comes back as the length
// written, and 300 bytes are plenty: a 571-bit curve needs 2 * 72 + 1 = 145. A failed call gives
// an empty vector, which then compares unequal to any real encoding.
Bytes BasePoint(const IDSPrivateKey& key, uint32_t format = 1) {
  Bytes out(300);
  uint32_t len = static_cast<uint32_t>(out.size());
  if (key.GetParam(0, out.data(), &len, format) != kOk) return {};
  out.resize(len);
  return out;
}

// Format 0 gives d as little-endian bytes, the same form that ImportKey takes with format 0. An
// empty result means the export failed, for example because there is no key.
Bytes ExportD(const IDSPrivateKey& key) {
  Bytes out(100);
  uint32_t len = static_cast<uint32_t>(out.size());
  if (key.ExportKey(out.data(), &len, 0) != kOk) return {};
  out.resize(len);
  return out;
}

// The point d·G of the key's current generator, format 1.
Bytes PointOf(IDSPrivateKey& key, uint8_t d) {
  // The scalar is imported into a clone, so the private key held by the caller's object is left
  // alone. The clone carries the current generator with it, which makes PointOf(key, 1) the
  // generator itself as seen by derivation rather than by GetParam. The owner is set up before the
  // first step that can return early.
  Bytes one(1, d);
  IDSPrivateKey* clone = nullptr;
  if (key.Clone(&clone) != kOk) return {};
  test::PrivateKey owned(clone);
  if (owned->ImportKey(one.data(), 1, 1, 0) != kOk) return {};
  auto pub = test::Derive(*owned);
  return pub ? test::ExportPublic(*pub, kPointPrefixedXY) : Bytes{};
}

// ---------------------------------------------------------------------------
// Factory

TEST(EcdsaFactory, Statuses) {
  // The columns are algorithm id, size, precompute flag, thread mode and expected status. Pairs of
  // rows pin the order of the checks: 0x04140023 gives kSizeNotSupported at 383 but kKindNotServed
  // at 384, so the size is judged before the kind. The last row has both a bad flag and an
  // unserved kind and expects the flag's status.
  const test::SignerFactoryCase cases[] = {
      {0x04130021, 163, 0, 0, kOk},                {0x04130022, 163, 0, 0, kKindNotServed},
      {0x04140022, 521, 0, 0, kOk},                {0x0414FF21, 256, 0, 0, kOk},
      {0x04140021, 255, 0, 0, kSizeNotSupported},  {0x04140021, 0, 0, 0, kSizeNotSupported},
      {0x04130021, 256, 0, 0, kSizeNotSupported},  {0x04140021, 163, 0, 0, kSizeNotSupported},
      {0x04140023, 384, 0, 0, kKindNotServed},     {0x04140023, 383, 0, 0, kSizeNotSupported},
      {0x04150021, 256, 0, 0, kOk},                {0x0415FF22, 160, 0, 0, kOk},
      {0x04150020, 256, 0, 0, kKindNotServed},     {0x04150020, 200, 0, 0, kSizeNotSupported},
      {0x04150021, 521, 0, 0, kSizeNotSupported},  {0x04150021, 163, 0, 0, kSizeNotSupported},
      {0x04150022, 512, 1, 4, kOk},                {0x04130021, 571, 1, 1, kOk},
      // Thread modes and precompute flags that name no class are refused
      // before anything is built, also ahead of an unserved scheme.
      {0x04140021, 256, 0, 2, kNotServed},         {0x04140021, 256, 0, -1, kNotServed},
      {0x04130021, 163, 0, 3, kNotServed},         {0x04150021, 256, 0, 5, kNotServed},
      {0x04140021, 256, 2, 0, kNotServed},         {0x04150022, 160, 255, 1, kNotServed},
      {0x04130022, 163, 2, 0, kNotServed},
  };
  test::ExpectSignerFactoryStatuses(cases);
  IDSPrivateKey* out = nullptr;
  EXPECT_EQ(CreateSigner(0x04140021, nullptr, 256, 0, 0, nullptr), kNullPointer);
  // Each family's own factory turns down an id of the other family with kNotServed, although
  // CreateSigner serves both ids at this size.
  EXPECT_EQ(CreateFIPS1863Signer(0x04150021, nullptr, 256, 0, 0, &out), kNotServed);
  EXPECT_EQ(CreateRFC5639Signer(0x04140021, nullptr, 256, 0, 0, &out), kNotServed);
  EXPECT_EQ(CreateFIPS1863Signer(0x04140021, nullptr, 256, 0, 0, nullptr), kNullPointer);
  // The id, the size, the flag and the mode are all unusable here as well, so this pins the null
  // output pointer as the first thing reported.
  EXPECT_EQ(CreateRFC5639Signer(0x02000000, nullptr, 0, 9, 9, nullptr), kNullPointer);
  EXPECT_EQ(out, nullptr);
}

// A null generator is accepted (verification-only keys) and stays what the
// signer reports through its failures.
TEST(EcdsaFactory, NullGeneratorKeyVerifiesButCannotDraw) {
  auto key = test::MakeEcKey(Curve("P-256"), kSigSchemeEcdsa, nullptr);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->PrepareSign(), kNotInitialised);
  EXPECT_EQ(key->GenerateKey(), kNotInitialised);
  EXPECT_EQ(key->GenerateParam(0), kNotInitialised);
  const Bytes d = Pattern(32, 5);
  // Importing needs no random bytes, so it works without a generator. With a key in place Sign
  // cannot stop at kNoKey, and the status below comes from the missing generator.
  ASSERT_EQ(key->ImportKey(d.data(), 32, 1, 0), kOk);
  auto sig = test::MakeSignature(*key);
  const Bytes hash = Pattern(32, 9);
  EXPECT_EQ(key->Sign(hash.data(), 32, sig.get()), kNotInitialised);
}

// The FIPS 186-3 parameters switch nested parallelism on for the parallel
// modes; the RFC 5639 parameters leave the setting as it is.
TEST(EcdsaFactory, NestedParallelismByFamily) {
  // The level is a setting of the OpenMP runtime that outlasts this test, so it is saved here and
  // put back at the end. It starts at 1 to make a rise visible. The RFC 5639 key has to come
  // first, because the FIPS key raises the level and would hide what the other one does.
  const int saved = omp_get_max_active_levels();
  omp_set_max_active_levels(1);
  auto rfc = test::MakeEcKey(Curve("brainpoolP256t1"), kSigSchemeEcdsa, nullptr, 0, 1);
  ASSERT_TRUE(rfc);
  EXPECT_EQ(omp_get_max_active_levels(), 1);
  auto fips = test::MakeEcKey(Curve("P-256"), kSigSchemeEcdsa, nullptr, 0, 4);
  ASSERT_TRUE(fips);
  EXPECT_GT(omp_get_max_active_levels(), 1);
  omp_set_max_active_levels(saved);
}

// What the parameter objects report, at one size of each family.
TEST(EcdsaParams, Getters) {
  {
    TFIPS1863FpSystemParams<521> p(ECCurveFamily::kFips1863Prime, 4, 0, 0, true);
    ASSERT_TRUE(p.IsComplete());
    EXPECT_EQ(p.GetBits(), 521u);
    EXPECT_EQ(p.GetA(), -3);
    EXPECT_EQ(p.GetCofactor(), 1);
    // The last constructor argument asks for carry-less multiplication, but prime field parameters
    // report false even when it is true.
    EXPECT_FALSE(p.HasClmul());
    // GetBitLength gives the index of the highest set bit, so a 521-bit prime reports 520.
    EXPECT_EQ(p.GetField()->GetBitLength(), 520);
    EXPECT_EQ(p.GetOrderField()->GetBitLength(), 520);
    // 521 = 16 * 32 + 9, so word 16 holds the top 9 bits. They are all ones in the prime 2^521 -
    // 1, which gives 0x1FF.
    EXPECT_EQ(p.GetModulus()->words[16], 0x1FFu);
  }
  for (bool clmul : {false, true}) {
    TFIPS1863F2mSystemParams<283> p(ECCurveFamily::kFips1863Binary, 2, 1, 4, clmul);
    ASSERT_TRUE(p.IsComplete());
    EXPECT_EQ(p.GetBits(), 283u);
    EXPECT_EQ(p.GetA(), 1);
    EXPECT_EQ(p.GetCofactor(), 2);
    EXPECT_EQ(p.GetPrecompute(), 1);
    EXPECT_EQ(p.GetThreadMode(), 4);
    if (!clmul) {
      EXPECT_FALSE(p.HasClmul());
    }
    // The highest bit index again: the field polynomial has degree 283 and so reports 283, while
    // the order has 282 bits, as the cofactor is 2, and reports 281. Since 283 = 8 * 32 + 27, the
    // x^283 term is bit 27 of word 8.
    EXPECT_EQ(p.GetField()->GetBitLength(), 283);
    EXPECT_EQ(p.GetOrderField()->GetBitLength(), 281);
    EXPECT_EQ(p.GetModulus()->words[8] >> 27, 1u);  // the x^283 term
  }
  {
    TRFC5639FpSystemParams<320> p(ECCurveFamily::kRfc5639, 4, 0, 1, false);
    ASSERT_TRUE(p.IsComplete());
    EXPECT_EQ(p.GetBits(), 320u);
    EXPECT_EQ(p.GetA(), -3);
    EXPECT_EQ(p.GetCofactor(), 1);
    EXPECT_EQ(p.GetField()->GetBitLength(), 319);
    EXPECT_EQ(p.GetOrderField()->GetBitLength(), 319);
    EXPECT_TRUE(p.GetGroup()->IsOfOrder(*p.GetBasePoint()));
  }
  // A mode or flag that names no class builds no group.
  EXPECT_FALSE((TRFC5639FpSystemParams<160>(ECCurveFamily::kRfc5639, 0, 0, 2, false).IsComplete()));
  EXPECT_FALSE((TRFC5639FpSystemParams<160>(ECCurveFamily::kRfc5639, 0, 2, 0, false).IsComplete()));
}

// ---------------------------------------------------------------------------
// Key objects

class EcdsaKeyObjects : public ::testing::TestWithParam<const char*> {};

TEST_P(EcdsaKeyObjects, GettersAndStatuses) {
  const EcCurve& c = Curve(GetParam());
  const uint32_t L = test::CoordBytes(c.bits);
  for (uint32_t scheme : {kSigSchemeEcdsa, kSigSchemeEcgdsa}) {
    // The factory has no EC-GDSA on the binary curves, so that pair is skipped here and in the
    // other loops over both schemes.
    if (c.binary && scheme == kSigSchemeEcgdsa) continue;
    SCOPED_TRACE(testing::Message() << "scheme " << scheme);
    ScriptedRng rng;
    auto key = test::MakeEcKey(c, scheme, &rng);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->GetParamCount(), 1);
    EXPECT_EQ(key->GetPreSignature(), nullptr);
    EXPECT_EQ(key->PrepareSign(), kOk);

    IDSPublicKey* raw = nullptr;
    EXPECT_EQ(key->CreatePublicKey(nullptr), kNullPointer);
    ASSERT_EQ(key->CreatePublicKey(&raw), kOk);
    test::PublicKey empty(raw);
    // A public key counts the bits of both coordinates: 512 for P-256.
    EXPECT_EQ(empty->GetKeyBits(), 2 * c.bits);
    EXPECT_EQ(empty->GetAlgorithmId(), key->GetAlgorithmId());
    // PrepareVerify answers kWrongFamily for EC-GDSA, yet Verify works for both schemes, as the
    // end of this test shows. A caller must not read that status as a sign that verification is
    // unavailable.
    EXPECT_EQ(empty->PrepareVerify(), scheme == kSigSchemeEcdsa ? kOk : kWrongFamily);

    auto sig = test::MakeSignature(*key);
    ISignature* other = nullptr;
    ASSERT_EQ(empty->CreateSignature(&other), kOk);
    test::Signature sig2(other);
    EXPECT_EQ(sig->GetSize(), static_cast<int>(2 * L));
    EXPECT_EQ(sig2->GetSize(), static_cast<int>(2 * L));
    // A fresh signature value is r = s = 0 and exports as 2L zero bytes. Other tests use this to
    // show that a refused call wrote nothing.
    EXPECT_EQ(test::ExportSignature(*sig), Bytes(2 * L, 0));
    EXPECT_EQ(key->CreateSignature(nullptr), kNullPointer);

    // GetParam: index before format; the encoder's size rules.
    Bytes buf(2 * L + 1);
    uint32_t len = 2 * L;
    // Index 1 and format 5 are both wrong, and the index is the one reported.
    EXPECT_EQ(key->GetParam(1, buf.data(), &len, 5), kParamNotSupported);
    EXPECT_EQ(key->GetParam(0, buf.data(), &len, 2), kFormatNotSupported);
    // The prefixed form needs one byte more than is offered. The call fails but stores the needed
    // size in len, so for P-256 it goes in as 64 and comes back as 65. That is why len is set
    // again before the next call.
    EXPECT_EQ(key->GetParam(0, buf.data(), &len, 1), kOutOfRange);
    EXPECT_EQ(len, 2 * L + 1);
    len = 2 * L;
    EXPECT_EQ(key->GetParam(0, buf.data(), &len, 0), kOk);
    EXPECT_EQ(len, 2 * L);
    len = 500;
    // A null buffer is an error even with ample capacity, but it still yields the size: len drops
    // from 500 to 2L + 1.
    EXPECT_EQ(key->GetParam(0, nullptr, &len, 1), kNullPointer);
    EXPECT_EQ(len, 2 * L + 1);

    // SetParam and GenerateParam: index, null bytes, format.
    const int before = rng.Requests();
    // The request count shows that a wrong index is refused before any random bytes are taken, so
    // a scripted generator keeps its place.
    EXPECT_EQ(key->GenerateParam(1), kParamNotSupported);
    EXPECT_EQ(rng.Requests(), before);
    const Bytes g = BasePoint(*key);
    EXPECT_EQ(key->SetParam(1, g.data(), static_cast<uint32_t>(g.size()), 1), kParamNotSupported);
    // The two schemes check in a different order. ECDSA reports the null bytes ahead of the bad
    // format 7, EC-GDSA reports the format first. EC-GDSA then answers kNotSupported even for a
    // well-formed point in either format, so its base point cannot be set.
    if (scheme == kSigSchemeEcdsa) {
      EXPECT_EQ(key->SetParam(0, nullptr, 10, 7), kNullPointer);
      EXPECT_EQ(key->SetParam(0, g.data(), static_cast<uint32_t>(g.size()), 2), kOptionNotAccepted);
    } else {
      EXPECT_EQ(key->SetParam(0, nullptr, 10, 7), kOptionNotAccepted);
      EXPECT_EQ(key->SetParam(0, g.data(), static_cast<uint32_t>(g.size()), 1), kNotSupported);
      EXPECT_EQ(key->SetParam(0, g.data(), static_cast<uint32_t>(g.size()), 0), kNotSupported);
    }
    EXPECT_EQ(BasePoint(*key), g);

    // Without a key.
    IDSPublicKey* pub = reinterpret_cast<IDSPublicKey*>(&pub);
    EXPECT_EQ(key->DerivePublicKey(nullptr), kNullPointer);
    EXPECT_EQ(key->DerivePublicKey(&pub), kNoKey);
    // pub started as its own address, a value that is not null, so finding null here proves that
    // the failed call cleared the output.
    EXPECT_EQ(pub, nullptr);
    const Bytes hash = Pattern(L, 3);
    // Null arguments are reported ahead of the missing key, and a null hash is an error even when
    // its length is 0. A caller with an empty hash still has to pass a valid address.
    EXPECT_EQ(key->Sign(nullptr, 0, sig.get()), kNullPointer);
    EXPECT_EQ(key->Sign(hash.data(), L, nullptr), kNullPointer);
    EXPECT_EQ(key->Sign(hash.data(), L, sig.get()), kNoKey);
    EXPECT_EQ(empty->Verify(hash.data(), L, sig.get()), kNoKey);
    EXPECT_EQ(empty->Verify(nullptr, L, sig.get()), kNullPointer);
    EXPECT_EQ(empty->Verify(hash.data(), L, nullptr), kNullPointer);
    uint32_t elen = 100;
    // A format that is not known wins over the missing key; the next line, with a known format,
    // gets kNoKey.
    EXPECT_EQ(empty->ExportKey(buf.data(), &elen, 4), kFormatNotSupported);
    EXPECT_EQ(empty->ExportKey(buf.data(), &elen, 0), kNoKey);

    // Clone without a key has none; with a key it signs with the same d.
    IDSPrivateKey* cl = nullptr;
    ASSERT_EQ(key->Clone(&cl), kOk);
    test::PrivateKey clone(cl);
    EXPECT_EQ(clone->GetAlgorithmId(), key->GetAlgorithmId());
    uint32_t dlen = L;
    EXPECT_EQ(clone->ExportKey(buf.data(), &dlen, 0), kNoKey);
    EXPECT_EQ(key->Clone(nullptr), kNullPointer);
    ASSERT_EQ(key->GenerateKey(), kOk);
    // cl can be reused because the first clone already belongs to the owner above. This second
    // clone is taken after GenerateKey and therefore carries d.
    ASSERT_EQ(key->Clone(&cl), kOk);
    test::PrivateKey keyed(cl);
    EXPECT_EQ(ExportD(*keyed), ExportD(*key));
    // The clone signs and the original's public key verifies, which works only if both hold the
    // same d and the same generator. The cloned public key must then accept the same signature.
    ASSERT_EQ(keyed->Sign(hash.data(), L, sig.get()), kOk);
    auto derived = test::Derive(*key);
    ASSERT_TRUE(derived);
    EXPECT_EQ(derived->Verify(hash.data(), L, sig.get()), kOk);
    IDSPublicKey* pc = nullptr;
    ASSERT_EQ(derived->Clone(&pc), kOk);
    test::PublicKey pubClone(pc);
    EXPECT_EQ(pubClone->Verify(hash.data(), L, sig.get()), kOk);
    EXPECT_EQ(derived->Clone(nullptr), kNullPointer);
  }
}

// A signature value of another size is refused, not cast.
TEST_P(EcdsaKeyObjects, ForeignSignatureValueRefused) {
  const EcCurve& c = Curve(GetParam());
  ScriptedRng rng;
  auto key = test::MakeEcKey(c, kSigSchemeEcdsa, &rng);
  ASSERT_EQ(key->GenerateKey(), kOk);
  auto pub = test::Derive(*key);
  // The foreign curve must differ in size from the tested one, so a 224-bit curve would be paired
  // with P-192. The curves listed for this suite have other sizes and get P-224, whose signatures
  // take 56 bytes.
  const EcCurve& foreign = Curve(c.bits == 224 ? "P-192" : "P-224");
  auto other = test::MakeEcKey(foreign, kSigSchemeEcdsa, nullptr);
  auto sig = test::MakeSignature(*other);
  const Bytes hash = Pattern(20, 1);
  EXPECT_EQ(key->Sign(hash.data(), 20, sig.get()), kOutOfRange);
  EXPECT_EQ(pub->Verify(hash.data(), 20, sig.get()), kOutOfRange);
  // The foreign value still exports as zeros, so Sign refused it before writing any part of r or
  // s.
  EXPECT_EQ(test::ExportSignature(*sig), Bytes(sig->GetSize(), 0));
}

// The list mixes prime and binary fields and both families. 521, 163 and 571 are not multiples of
// 8, so they also exercise the rounding of L: 66, 21 and 72 bytes.
INSTANTIATE_TEST_SUITE_P(Curves, EcdsaKeyObjects,
                         ::testing::Values("P-256", "P-521", "B-163", "B-571", "brainpoolP160t1", "brainpoolP512t1"));

// ---------------------------------------------------------------------------
// Private keys

TEST(EcdsaPrivateKey, ImportRangesAndExport) {
  const EcCurve& c = Curve("P-256");
  auto key = test::MakeEcKey(c, kSigSchemeEcdsa, nullptr);
  const Bytes n = OrderLe(c);
  Bytes nMinus1 = n;
  nMinus1[0] -= 1;  // n is odd
  Bytes zero(32, 0);
  Bytes good = Pattern(32, 7);
  // Byte 31 is the top byte. At 0x7F it keeps the number below n, whose top byte is 0xFF on P-256.
  good[31] = 0x7F;
  struct Case {
    Bytes d;
    uint8_t check;
    Status expect;
  };
  // 0 and n are refused with the check flag off as well as on. Bytes{1} is a single byte of value
  // 1 and Bytes(64, 0) is 64 zero bytes, so strings shorter and longer than L are both covered.
  const Case cases[] = {
      {nMinus1, 1, kOk},
      {n, 1, kPrivateKeyInvalid},
      {zero, 1, kPrivateKeyInvalid},  // 0 is no key
      {zero, 0, kPrivateKeyInvalid},
      {n, 0, kPrivateKeyInvalid},     // n is 0 modulo n
      {Bytes{1}, 1, kOk},
      {Bytes(64, 0), 0, kPrivateKeyInvalid},
      {good, 0, kOk},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(test::ToHex(cs.d) + " check " + std::to_string(cs.check));
    // A good key goes in before each case. Without it, kNoKey after a refused import would not
    // show that the old key was removed.
    ASSERT_EQ(key->ImportKey(good.data(), 32, 1, 0), kOk);
    EXPECT_EQ(key->ImportKey(cs.d.data(), static_cast<uint32_t>(cs.d.size()), cs.check, 0), cs.expect);
    Bytes out(32);
    uint32_t len = 32;
    if (cs.expect == kOk) {
      ASSERT_EQ(key->ExportKey(out.data(), &len, 0), kOk);
      // Export has a fixed length, so a short key comes back padded with zeros at the high end:
      // the one-byte key 1 is exported as 0x01 and 31 zero bytes.
      Bytes want = cs.d;
      want.resize(32, 0);
      EXPECT_EQ(out, want);
    } else {
      // A refused key leaves no key, not the old one and not a half-written one.
      EXPECT_EQ(key->ExportKey(out.data(), &len, 0), kNoKey);
    }
  }
  EXPECT_EQ(key->ImportKey(nullptr, 0, 0, 0), kNullPointer);
  Bytes longest(65, 1);
  EXPECT_EQ(key->ImportKey(longest.data(), 65, 0, 0), kOutOfRange);
  // 64 bytes is the longest string accepted on P-256. With the check flag off, a number above n
  // passes too, since these bytes of 0x01 run well beyond 256 bits.
  EXPECT_EQ(key->ImportKey(longest.data(), 64, 0, 0), kOk);
}

// Bytes past the number's 36-byte storage take no part: the 64-byte key
// signs like its first 32 bytes and exports them.
TEST(EcdsaPrivateKey, LongStringSignsAsItsLowBytes) {
  const EcCurve& c = Curve("P-256");
  // Both generators have the same seed, so both keys draw the same nonce. The signatures can then
  // differ only if the imported keys differ.
  ScriptedRng rngA(77);
  ScriptedRng rngB(77);
  auto a = test::MakeEcKey(c, kSigSchemeEcdsa, &rngA);
  auto b = test::MakeEcKey(c, kSigSchemeEcdsa, &rngB);
  Bytes d = Pattern(32, 11);
  d[31] = 0x3F;
  Bytes longer = d;
  // Bytes 32 to 35 lie inside the 36-byte storage and would change the number, so they must be
  // zero. The bytes from 36 on are deliberately not zero: the first is 0xA5 ^ 36 = 0x81, and it
  // would show if it were read.
  longer.resize(36, 0);
  for (int i = 36; i < 64; ++i) longer.push_back(static_cast<uint8_t>(0xA5 ^ i));
  ASSERT_EQ(a->ImportKey(d.data(), 32, 1, 0), kOk);
  ASSERT_EQ(b->ImportKey(longer.data(), 64, 1, 0), kOk);
  EXPECT_EQ(ExportD(*b), d);
  auto sa = test::MakeSignature(*a);
  auto sb = test::MakeSignature(*b);
  const Bytes hash = Pattern(48, 2);
  ASSERT_EQ(a->Sign(hash.data(), 48, sa.get()), kOk);
  ASSERT_EQ(b->Sign(hash.data(), 48, sb.get()), kOk);
  EXPECT_EQ(test::ExportSignature(*sa), test::ExportSignature(*sb));
}

TEST(EcdsaPrivateKey, ExportSizes) {
  auto key = test::MakeEcKey(Curve("P-521"), kSigSchemeEcdsa, nullptr);
  Bytes out(66);
  uint32_t len = 0;
  // The needed size is reported even though there is no buffer and no key: 521 bits take 66 bytes,
  // as 65 hold just 520.
  EXPECT_EQ(key->ExportKey(nullptr, &len, 0), kNullPointer);
  EXPECT_EQ(len, 66u);
  len = 66;
  EXPECT_EQ(key->ExportKey(out.data(), &len, 0), kNoKey);
  const Bytes d = Pattern(66, 4);
  Bytes small = d;
  // The pattern's top byte would be 0xE3, far above the order, which has a single bit in that
  // byte. With 0x01 there and 0xC4 in the byte below, the number stays under n, so the checked
  // import accepts it.
  small[65] = 0x01;
  ASSERT_EQ(key->ImportKey(small.data(), 66, 1, 0), kOk);
  len = 65;
  EXPECT_EQ(key->ExportKey(out.data(), &len, 0), kOutOfRange);
  EXPECT_EQ(len, 66u);
  len = 66;
  ASSERT_EQ(key->ExportKey(out.data(), &len, 0), kOk);
  EXPECT_EQ(out, small);
}

// ---------------------------------------------------------------------------
// Generator failures and nonces

TEST(EcdsaGenerator, FailuresAreReportedAndBounded) {
  const EcCurve& c = Curve("P-256");
  const Bytes hash = Pattern(32, 8);
  struct Case {
    const char* what;
    bool ready;
    Status failure;
    int constant;
    Status expect;
  };
  // A failure of kOk means that none is injected, and a constant of -1 leaves the bytes varied.
  // The two constant rows test the retry limits: zero is not a usable key or nonce, and 32 bytes
  // of 0xFF exceed n, so no draw is ever accepted and the loop has to give up with kEntropyFailed.
  const Case cases[] = {
      {"not ready", false, kOk, -1, kNotInitialised},
      {"failing", true, kEntropyFailed, -1, kEntropyFailed},
      {"all zero bytes", true, kOk, 0x00, kEntropyFailed},
      {"all one bytes", true, kOk, 0xFF, kEntropyFailed},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    for (uint32_t scheme : {kSigSchemeEcdsa, kSigSchemeEcgdsa}) {
      ScriptedRng rng;
      auto key = test::MakeEcKey(c, scheme, &rng);
      ASSERT_EQ(key->GenerateKey(), kOk);
      const Bytes d = ExportD(*key);
      auto sig = test::MakeSignature(*key);
      ASSERT_EQ(key->Sign(hash.data(), 32, sig.get()), kOk);
      const Bytes signature = test::ExportSignature(*sig);
      const Bytes g = BasePoint(*key);

      // The generator is broken only now, after a key, a signature and a base point were made with
      // it working. Those are the values that the failing calls below must leave as they were.
      rng.SetReady(cs.ready);
      rng.SetFailure(cs.failure);
      rng.SetConstant(cs.constant);
      EXPECT_EQ(key->GenerateKey(), cs.expect);
      EXPECT_EQ(ExportD(*key), d);  // the old key stays
      EXPECT_EQ(key->Sign(hash.data(), 32, sig.get()), cs.expect);
      EXPECT_EQ(test::ExportSignature(*sig), signature);  // not written
      if (cs.constant < 0) {
        EXPECT_NE(key->GenerateParam(0), kOk);
        EXPECT_EQ(BasePoint(*key), g);  // a failed draw changes nothing
      }
      if (!cs.ready) {
        EXPECT_EQ(key->PrepareSign(), kNotInitialised);
      }
    }
  }
}

// The nonce is drawn by rejection, not reduced: a draw at or above n is
// dropped and the next one signs. Each signature draws a new nonce.
TEST(EcdsaGenerator, NonceDrawnUniformlyAndFreshEachTime) {
  const EcCurve& c = Curve("P-256");
  const Bytes hash = Pattern(32, 6);
  const Bytes d = Pattern(32, 1);
  // Read as little-endian numbers, d, k and blind have the top bytes 0xC2, 0x89 and 0x25. All are
  // below 0xFF, the top byte of n, so each is accepted at its first draw.
  const Bytes k = Pattern(32, 200);
  const Bytes blind = Pattern(32, 100);

  ScriptedRng direct;
  auto a = test::MakeEcKey(c, kSigSchemeEcdsa, &direct);
  ASSERT_EQ(a->ImportKey(d.data(), 32, 1, 0), kOk);
  auto sa = test::MakeSignature(*a);
  // Strings are consumed in the order they are pushed. Sign draws the nonce first and a second
  // value after it, so swapping these two lines would sign with a different nonce.
  direct.Push(k);
  direct.Push(blind);
  ASSERT_EQ(a->Sign(hash.data(), 32, sa.get()), kOk);

  ScriptedRng rejected;
  auto b = test::MakeEcKey(c, kSigSchemeEcdsa, &rejected);
  ASSERT_EQ(b->ImportKey(d.data(), 32, 1, 0), kOk);
  auto sb = test::MakeSignature(*b);
  rejected.Push(Bytes(32, 0xFF));  // above n: dropped, not reduced
  rejected.Push(k);
  rejected.Push(blind);
  ASSERT_EQ(b->Sign(hash.data(), 32, sb.get()), kOk);
  // Had the 0xFF string been reduced modulo n, it would have served as the nonce and the
  // signatures would differ. Equality shows that it was dropped and that k took its place.
  EXPECT_EQ(test::ExportSignature(*sa), test::ExportSignature(*sb));

  // The same key and hash sign twice with two nonces; both verify.
  ASSERT_EQ(a->Sign(hash.data(), 32, sb.get()), kOk);
  // sb now holds the second signature of key a, no longer the one made by b.
  EXPECT_NE(test::ExportSignature(*sa), test::ExportSignature(*sb));
  auto pub = test::Derive(*a);
  EXPECT_EQ(pub->Verify(hash.data(), 32, sa.get()), kOk);
  EXPECT_EQ(pub->Verify(hash.data(), 32, sb.get()), kOk);
}

// GenerateKey gives d = x^-1 mod n for the first non-zero draw x.
TEST(EcdsaGenerator, GeneratedKeyIsInverseOfFirstNonZeroDraw) {
  const EcCurve& c = Curve("brainpoolP256t1");
  ScriptedRng rng;
  auto key = test::MakeEcKey(c, kSigSchemeEcdsa, &rng);
  // The zero draw has no inverse and must be skipped. The next draw is x = 2, whose inverse is
  // easy to compute here without the library's own arithmetic.
  rng.Push(Bytes(32, 0));
  rng.Push(Bytes{2});
  ASSERT_EQ(key->GenerateKey(), kOk);
  // 2^-1 = (n + 1)/2.
  Bytes want = OrderLe(c);
  // Adds 1 to n from the lowest byte up: a byte of 0xFF becomes 0 and passes a carry of 1 on. The
  // sum is even because n is odd, so the shift below loses nothing. With n = 7 the result is 4,
  // and 2 * 4 = 8 is 1 modulo 7.
  int carry = 1;
  for (auto& byte : want) {
    const int v = byte + carry;
    byte = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
  // Halves the number from the low end up, so want[i + 1] is still unshifted when its lowest bit
  // moves into bit 7 of byte i. The top byte takes the carry left from the addition. For n =
  // 0x0107 the bytes 08 01 become 84 00, which is 264 / 2 = 132.
  for (size_t i = 0; i < want.size(); ++i) {
    want[i] = static_cast<uint8_t>((want[i] >> 1) | (i + 1 < want.size() ? want[i + 1] << 7 : carry << 7));
  }
  EXPECT_EQ(test::ToHex(ExportD(*key)), test::ToHex(want));
}

// ---------------------------------------------------------------------------
// Base points

class EcdsaBasePoint : public ::testing::TestWithParam<const char*> {};

// A base point set or drawn becomes the generator of signing, derivation and
// verification, and GetParam reports it; a bad one is refused and nothing
// changes.
TEST_P(EcdsaBasePoint, SetAndGenerateBecomeTheGenerator) {
  const EcCurve& c = Curve(GetParam());
  const uint32_t L = test::CoordBytes(c.bits);
  ScriptedRng rng;
  // The key is made with precompute on, so the PointOf checks after each change would fail if
  // anything prepared for the previous generator were still in use.
  auto key = test::MakeEcKey(c, kSigSchemeEcdsa, &rng, 1, 0);
  ASSERT_TRUE(key);
  const Bytes g = BasePoint(*key);
  const Bytes twoG = PointOf(*key, 2);
  // PointOf returns an empty vector on failure. This stops the test here instead of letting an
  // empty string be used as the new base point.
  ASSERT_EQ(twoG.size(), 2 * L + 1);

  // Off the curve, non-canonical length, empty: refused, unchanged.
  Bytes off = g;
  // Byte 0 is the prefix and x fills bytes 1 to L, so L + 1 is the first byte of y. The x
  // coordinate stays that of a real point and just the pair is wrong.
  off[L + 1] ^= 1;
  EXPECT_EQ(key->SetParam(0, off.data(), static_cast<uint32_t>(off.size()), 1), kNotOnCurve);
  EXPECT_EQ(key->SetParam(0, g.data(), 2 * L, 1), kOutOfRange);
  EXPECT_EQ(key->SetParam(0, g.data(), 0, 0), kOutOfRange);
  EXPECT_EQ(BasePoint(*key), g);
  // GetParam alone could report the old point while the arithmetic had already changed, so
  // derivation is checked as well.
  EXPECT_EQ(PointOf(*key, 1), g);

  // 2G, in the prefixed form: 1·G' is 2G, and signatures verify under it.
  ASSERT_EQ(key->SetParam(0, twoG.data(), static_cast<uint32_t>(twoG.size()), 1), kOk);
  EXPECT_EQ(BasePoint(*key), twoG);
  EXPECT_EQ(PointOf(*key, 1), twoG);
  IDSPrivateKey* cl = nullptr;
  ASSERT_EQ(key->Clone(&cl), kOk);
  test::PrivateKey clone(cl);
  EXPECT_EQ(BasePoint(*clone), twoG);
  // One byte less than L keeps d below n on each curve of this suite, so the checked import
  // accepts it. On B-233 that is 29 bytes, at most 232 bits, against an order of 233 bits.
  const Bytes d = Pattern(L - 1, 9);
  ASSERT_EQ(key->ImportKey(d.data(), L - 1, 1, 0), kOk);
  auto pub = test::Derive(*key);
  auto sig = test::MakeSignature(*key);
  const Bytes hash = Pattern(L, 4);
  ASSERT_EQ(key->Sign(hash.data(), L, sig.get()), kOk);
  EXPECT_EQ(pub->Verify(hash.data(), L, sig.get()), kOk);

  // The same point without prefix (format 0) is accepted as well.
  const Bytes raw(twoG.begin() + 1, twoG.end());
  // The pointer skips the prefix byte, giving the bare form of G. Going back to G first makes the
  // next call a real change; setting 2G over 2G would prove nothing.
  ASSERT_EQ(key->SetParam(0, g.data() + 1, 2 * L, 0), kOk);
  EXPECT_EQ(BasePoint(*key), g);
  ASSERT_EQ(key->SetParam(0, raw.data(), 2 * L, 0), kOk);
  EXPECT_EQ(BasePoint(*key), twoG);

  // A drawn point replaces it the same way.
  ASSERT_EQ(key->GenerateParam(0), kOk);
  const Bytes drawn = BasePoint(*key);
  EXPECT_NE(drawn, twoG);
  EXPECT_EQ(PointOf(*key, 1), drawn);
  ASSERT_EQ(key->Sign(hash.data(), L, sig.get()), kOk);
  // The private key survives a change of generator, so Sign worked without a new import. The
  // public point depends on the generator, however, so it must be derived again.
  auto pub2 = test::Derive(*key);
  EXPECT_EQ(pub2->Verify(hash.data(), L, sig.get()), kOk);
}

INSTANTIATE_TEST_SUITE_P(Curves, EcdsaBasePoint, ::testing::Values("P-256", "B-233", "brainpoolP192t1"));

// ---------------------------------------------------------------------------
// Public keys

class EcdsaPublicKey : public ::testing::TestWithParam<const char*> {};

TEST_P(EcdsaPublicKey, FormatsRoundTrip) {
  const EcCurve& c = Curve(GetParam());
  const uint32_t L = test::CoordBytes(c.bits);
  ScriptedRng rng;
  auto key = test::MakeEcKey(c, kSigSchemeEcdsa, &rng);
  ASSERT_EQ(key->GenerateKey(), kOk);
  auto pub = test::Derive(*key);
  ASSERT_TRUE(pub);
  const Bytes full = test::ExportPublic(*pub, kPointPrefixedXY);
  struct Form {
    uint32_t format;
    uint32_t size;
    uint32_t importFormat;
  };
  // The bare compressed form packs the coordinate and one bit for y: (256 + 8) / 8 = 33 bytes for
  // P-256, but still 66 for P-521, where the top byte has room. Import knows two formats, bare and
  // prefixed, and has to tell full from compressed by the string itself.
  const Form forms[] = {
      {kPointXY, 2 * L, 0},
      {kPointPrefixedXY, 2 * L + 1, 1},
      {kPointCompressed, static_cast<uint32_t>((c.bits + 8) / 8), 0},
      {kPointPrefixedCompressed, L + 1, 1},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(testing::Message() << "format " << f.format);
    const Bytes enc = test::ExportPublic(*pub, f.format);
    ASSERT_EQ(enc.size(), f.size);
    if (f.format == kPointPrefixedXY) {
      EXPECT_EQ(enc[0], 0x04);
    }
    if (f.format == kPointPrefixedCompressed) {
      EXPECT_TRUE(enc[0] == 0x02 || enc[0] == 0x03);
    }
    Bytes buf(f.size);
    // Both refusals, one byte too few and a null buffer, must report the full size for this
    // format.
    uint32_t len = f.size - 1;
    EXPECT_EQ(pub->ExportKey(buf.data(), &len, f.format), kOutOfRange);
    EXPECT_EQ(len, f.size);
    len = f.size;
    EXPECT_EQ(pub->ExportKey(nullptr, &len, f.format), kNullPointer);
    EXPECT_EQ(len, f.size);
    IDSPublicKey* raw = nullptr;
    ASSERT_EQ(key->CreatePublicKey(&raw), kOk);
    test::PublicKey back(raw);
    ASSERT_EQ(back->ImportKey(enc.data(), f.size, 0, f.importFormat), kOk);
    // Comparing the uncompressed form checks y too. A compressed import that picked the other
    // point with the same x would fail here.
    EXPECT_EQ(test::ExportPublic(*back, kPointPrefixedXY), full);
  }
}

// Every imported point is validated, whatever the validate flag says, and a
// failed import leaves no key even after a good one.
TEST_P(EcdsaPublicKey, ImportRefusals) {
  const EcCurve& c = Curve(GetParam());
  const uint32_t L = test::CoordBytes(c.bits);
  ScriptedRng rng;
  auto key = test::MakeEcKey(c, kSigSchemeEcdsa, &rng);
  ASSERT_EQ(key->GenerateKey(), kOk);
  auto derived = test::Derive(*key);
  const Bytes full = test::ExportPublic(*derived, kPointPrefixedXY);
  Bytes off = full;
  off[2 * L] ^= 0x01;
  Bytes longer = full;
  longer.push_back(0);
  // A compressed x with no point on the curve: try x values until one has none.
  Bytes noPoint;
  // Roughly half of all x values belong to no point, so 63 tries are practically certain to find
  // one. x goes into the lowest byte with zeros above it, which keeps it smaller than the field
  // size. The loop ends at the first hit.
  for (uint8_t x = 1; x < 64 && noPoint.empty(); ++x) {
    Bytes cand(L + 1, 0);
    cand[0] = 0x02;
    cand[1] = x;
    IDSPublicKey* raw = nullptr;
    ASSERT_EQ(key->CreatePublicKey(&raw), kOk);
    test::PublicKey probe(raw);
    if (probe->ImportKey(cand.data(), L + 1, 0, 1) == kNotOnCurve) noPoint = cand;
  }
  ASSERT_FALSE(noPoint.empty());
  struct Case {
    const char* what;
    Bytes bytes;
    uint32_t format;
    uint8_t validate;
    Status expect;
  };
  // All-zero coordinates in the bare form mean infinity and get their own status, kPointInvalid,
  // while a finite point off the curve gets kNotOnCurve. Wrong lengths, the empty string included,
  // are kOutOfRange.
  const Case cases[] = {
      {"off the curve, unvalidated", off, 1, 0, kNotOnCurve},
      {"off the curve, validated", off, 1, 1, kNotOnCurve},
      {"0x04 one byte short", Bytes(full.begin(), full.end() - 1), 1, 0, kOutOfRange},
      {"0x04 one byte long", longer, 1, 0, kOutOfRange},
      {"0x04 alone", Bytes{0x04}, 1, 0, kOutOfRange},
      {"empty, prefixed", Bytes{}, 1, 0, kOutOfRange},
      {"empty, bare", Bytes{}, 0, 0, kOutOfRange},
      {"compressed, no point", noPoint, 1, 0, kNotOnCurve},
      {"infinity", Bytes(2 * L, 0), 0, 0, kPointInvalid},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    IDSPublicKey* raw = nullptr;
    ASSERT_EQ(key->CreatePublicKey(&raw), kOk);
    test::PublicKey pub(raw);
    // The good point goes in first so that the failing import has something to remove.
    ASSERT_EQ(pub->ImportKey(full.data(), static_cast<uint32_t>(full.size()), 1, 1), kOk);
    // A buffer one byte larger than the string, so that the empty string
    // still has an address.
    Bytes buf = cs.bytes;
    buf.push_back(0x5A);
    EXPECT_EQ(pub->ImportKey(buf.data(), static_cast<uint32_t>(cs.bytes.size()), cs.validate, cs.format), cs.expect);
    Bytes out(300);
    uint32_t len = static_cast<uint32_t>(out.size());
    EXPECT_EQ(pub->ExportKey(out.data(), &len, 1), kNoKey);
    auto sig = test::MakeSignature(*key);
    const Bytes hash = Pattern(8, 1);
    // This signature comes from the private key that belongs to the good point. If the old point
    // had survived the failed import, Verify would return kOk instead of kNoKey.
    ASSERT_EQ(key->Sign(hash.data(), 8, sig.get()), kOk);
    EXPECT_EQ(pub->Verify(hash.data(), 8, sig.get()), kNoKey);
  }
  IDSPublicKey* raw = nullptr;
  ASSERT_EQ(key->CreatePublicKey(&raw), kOk);
  test::PublicKey pub(raw);
  EXPECT_EQ(pub->ImportKey(nullptr, 10, 0, 0), kNullPointer);
}

INSTANTIATE_TEST_SUITE_P(Curves, EcdsaPublicKey,
                         ::testing::Values("P-256", "P-521", "B-163", "B-283", "brainpoolP320t1"));

// B-163 compressed sizes: 21 bytes for 2x + ybit, 22 with the prefix.
TEST(EcdsaPublicKey, BinaryCompressedSizes) {
  ScriptedRng rng;
  auto key = test::MakeEcKey(Curve("B-163"), kSigSchemeEcdsa, &rng);
  ASSERT_EQ(key->GenerateKey(), kOk);
  auto pub = test::Derive(*key);
  // 163 bits plus one for y make 164, which fit in 21 bytes. The prefixed form adds a byte to the
  // 21-byte coordinate, and the full form is 2 * 21 + 1 = 43.
  EXPECT_EQ(test::ExportPublic(*pub, kPointCompressed).size(), 21u);
  EXPECT_EQ(test::ExportPublic(*pub, kPointPrefixedCompressed).size(), 22u);
  EXPECT_EQ(test::ExportPublic(*pub, kPointPrefixedXY).size(), 43u);
}

// ---------------------------------------------------------------------------
// Signing and verification

class EcdsaSignVerify : public ::testing::TestWithParam<const char*> {};

TEST_P(EcdsaSignVerify, RangesAndTampering) {
  const EcCurve& c = Curve(GetParam());
  const uint32_t L = test::CoordBytes(c.bits);
  const uint32_t limit = test::HashLimit(c.bits);
  const Bytes n = OrderLe(c);
  for (uint32_t scheme : {kSigSchemeEcdsa, kSigSchemeEcgdsa}) {
    if (c.binary && scheme == kSigSchemeEcgdsa) continue;
    SCOPED_TRACE(testing::Message() << "scheme " << scheme);
    ScriptedRng rng;
    auto key = test::MakeEcKey(c, scheme, &rng);
    ASSERT_EQ(key->GenerateKey(), kOk);
    auto pub = test::Derive(*key);
    auto sig = test::MakeSignature(*key);
    Bytes hash = Pattern(limit, 13);
    ASSERT_EQ(key->Sign(hash.data(), limit, sig.get()), kOk);
    EXPECT_EQ(pub->Verify(hash.data(), limit, sig.get()), kOk);
    const Bytes good = test::ExportSignature(*sig);
    const Bytes r(good.begin(), good.begin() + L);
    const Bytes s(good.begin() + L, good.end());

    // The whole little-endian value enters e: its first half fails.
    EXPECT_EQ(pub->Verify(hash.data(), limit / 2, sig.get()), kSignatureInvalid);
    Bytes changed = hash;
    // Flips the highest bit of the longest accepted hash. The value changes by a power of two,
    // which the odd prime n cannot divide, so e changes modulo n and the signature must fail.
    changed[limit - 1] ^= 0x80;
    EXPECT_EQ(pub->Verify(changed.data(), limit, sig.get()), kSignatureInvalid);
    Bytes tooLong = hash;
    tooLong.push_back(0);
    // The length alone decides: the extra byte is zero and would not alter the value, yet the call
    // is refused and the earlier signature stays in place.
    EXPECT_EQ(key->Sign(tooLong.data(), limit + 1, sig.get()), kOutOfRange);
    EXPECT_EQ(test::ExportSignature(*sig), good);

    Bytes nMinus1 = n;
    nMinus1[0] -= 1;
    const Bytes zero(L, 0);
    auto join = [](const Bytes& a, const Bytes& b) {
      Bytes out = a;
      out.insert(out.end(), b.begin(), b.end());
      return out;
    };
    struct Case {
      const char* what;
      Bytes value;
      Status expect;
    };
    // r and s must lie in 1 to n - 1. The first four rows break that range and get kOutOfRange,
    // while n - 1 and the swapped pair are inside it and fail the signature equation instead.
    const Case cases[] = {
        {"r = n", join(n, s), kOutOfRange},          {"s = n", join(r, n), kOutOfRange},
        {"r = 0", join(zero, s), kOutOfRange},       {"s = 0", join(r, zero), kOutOfRange},
        {"r = n - 1", join(nMinus1, s), kSignatureInvalid},
        {"swapped", join(s, r), kSignatureInvalid},  {"good", good, kOk},
    };
    for (const Case& cs : cases) {
      SCOPED_TRACE(cs.what);
      auto value = test::MakeSignature(*key);
      // Import accepts values outside the range; it is Verify that refuses them, so a successful
      // import says nothing about r and s.
      ASSERT_EQ(value->Import(cs.value.data(), static_cast<uint32_t>(cs.value.size()), 0, 0), kOk);
      EXPECT_EQ(pub->Verify(hash.data(), limit, value.get()), cs.expect);
    }
    // An empty hash signs e = 0.
    ASSERT_EQ(key->Sign(hash.data(), 0, sig.get()), kOk);
    // The address still has to be valid at length 0, which is why hash.data() is passed and not
    // null.
    EXPECT_EQ(pub->Verify(hash.data(), 0, sig.get()), kOk);
  }
}

INSTANTIATE_TEST_SUITE_P(Curves, EcdsaSignVerify,
                         ::testing::Values("P-192", "P-521", "B-233", "B-409", "brainpoolP224t1", "brainpoolP384t1"));

// Signature values at the curve sizes: 2L bytes out, up to 2*ceil(N/4) in,
// odd lengths refused; r = 1 big-endian is 31 zero bytes then 0x01.
TEST(EcdsaSignatureValue, SizesAndForms) {
  for (const EcCurve& c : test::kEcCurves) {
    SCOPED_TRACE(c.name);
    auto key = test::MakeEcKey(c, kSigSchemeEcdsa, nullptr);
    ASSERT_TRUE(key);
    auto sig = test::MakeSignature(*key);
    const uint32_t L = test::CoordBytes(c.bits);
    EXPECT_EQ(sig->GetSize(), static_cast<int>(2 * L));
    // Import takes more than Export produces. For P-256 the limit is 2 * 64 = 128 bytes against 64
    // exported, and for B-163 it is 2 * 41 = 82 against 42.
    const uint32_t importMax = 2 * static_cast<uint32_t>((c.bits + 3) / 4);
    const Bytes zeros(importMax + 1, 0);
    EXPECT_EQ(sig->Import(zeros.data(), importMax + 1, 0, 0), kOutOfRange);
    EXPECT_EQ(sig->Import(zeros.data(), importMax, 0, 0), kOk);
    // An odd length cannot be split into equal halves for r and s. Length 0, tested next, is
    // accepted.
    EXPECT_EQ(sig->Import(zeros.data(), 2 * L - 1, 0, 0), kOptionNotAccepted);
    EXPECT_EQ(sig->Import(zeros.data(), 0, 0, 0), kOk);
    for (uint8_t swap : {0, 1}) {
      Bytes one(2 * L, 0);
      // With swap at 1 the halves trade places and r comes second. For L = 32 the byte is
      // therefore at index 31 without the swap and at 63 with it.
      one[swap == 1 ? 2 * L - 1 : L - 1] = 0x01;  // r = 1 in its big-endian half
      ASSERT_EQ(sig->Import(one.data(), 2 * L, swap, 1), kOk);
      const Bytes little = test::ExportSignature(*sig);
      // The default export puts r first with its lowest byte first, so r = 1 lands in byte 0 for
      // both settings of swap.
      EXPECT_EQ(little[0], 0x01);
      Bytes big(2 * L);
      uint32_t len = 2 * L;
      ASSERT_EQ(sig->Export(big.data(), &len, swap, 1), kOk);
      EXPECT_EQ(big, one);
    }
  }
}

// The same generator bytes give the same keys and signatures in every
// thread mode and precompute setting.
TEST(EcdsaModes, SameSignaturesInEveryMode) {
  struct Mode {
    uint8_t precompute;
    int threadMode;
  };
  // Precompute off and on, each with the three thread modes that the factory serves. The first
  // entry is the plain serial one, and its output is the reference for the rest.
  const Mode modes[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 4}, {1, 4}};
  // The parallel classes cost far more than they gain on a loaded machine
  // (one team per ladder step), so the sizes here are the small ones; the
  // larger sizes run the serial modes in the OpenSSL differentials.
  for (const char* name : {"P-192", "B-163"}) {
    const EcCurve& c = Curve(name);
    for (uint32_t scheme : {kSigSchemeEcdsa, kSigSchemeEcgdsa}) {
      if (c.binary && scheme == kSigSchemeEcgdsa) continue;
      SCOPED_TRACE(testing::Message() << name << " scheme " << scheme);
      Bytes first;
      for (const Mode& m : modes) {
        SCOPED_TRACE(testing::Message() << "precompute " << int(m.precompute) << " mode " << m.threadMode);
        // The generator is rebuilt with the same seed for every mode. One shared between modes
        // would have moved on, and the outputs would differ for that reason alone.
        ScriptedRng rng(12345);
        auto key = test::MakeEcKey(c, scheme, &rng, m.precompute, m.threadMode);
        ASSERT_TRUE(key);
        ASSERT_EQ(key->GenerateKey(), kOk);
        auto pub = test::Derive(*key);
        ASSERT_TRUE(pub);
        Bytes all = test::ExportPublic(*pub, kPointPrefixedXY);
        auto sig = test::MakeSignature(*key);
        for (uint32_t len : {test::HashLimit(c.bits)}) {
          const Bytes hash = Pattern(len + 1, static_cast<uint8_t>(len));
          ASSERT_EQ(key->Sign(hash.data(), len, sig.get()), kOk);
          EXPECT_EQ(pub->Verify(hash.data(), len, sig.get()), kOk);
          const Bytes value = test::ExportSignature(*sig);
          all.insert(all.end(), value.begin(), value.end());
        }
        if (first.empty()) {
          // The first mode fills the reference. all already holds the public point and cannot be
          // empty, so the emptiness test tells the first pass from later ones reliably.
          first = all;
        } else {
          EXPECT_EQ(test::ToHex(all), test::ToHex(first));
        }
      }
    }
  }
}

// A verification key outlives the signing key that made it; clones and
// verification keys end in any order.
TEST(EcdsaRelease, ObjectsEndIndependently) {
  // Declared first, the generator is destroyed last. That order is needed because the keys draw
  // from it without owning it, and b still signs after the original key is gone.
  ScriptedRng rng;
  auto key = test::MakeEcKey(Curve("B-409"), kSigSchemeEcdsa, &rng, 1, 4);
  ASSERT_EQ(key->GenerateKey(), kOk);
  auto sig = test::MakeSignature(*key);
  const Bytes hash = Pattern(40, 2);
  ASSERT_EQ(key->Sign(hash.data(), 40, sig.get()), kOk);
  auto pub = test::Derive(*key);
  // The clones stay raw pointers because the test checks the status returned by Release. Each is
  // released by hand exactly once and not touched afterwards.
  IDSPrivateKey* a = nullptr;
  IDSPrivateKey* b = nullptr;
  ASSERT_EQ(key->Clone(&a), kOk);
  ASSERT_EQ(key->Clone(&b), kOk);
  // The original ends first, so the public key and both clones must not depend on anything that
  // only it kept alive.
  key.reset();
  EXPECT_EQ(a->Release(), kOk);
  EXPECT_EQ(pub->Verify(hash.data(), 40, sig.get()), kOk);
  ASSERT_EQ(b->Sign(hash.data(), 40, sig.get()), kOk);
  EXPECT_EQ(b->Release(), kOk);
  // sig now holds the signature made by b, and b itself is already released. The public key
  // derived from the original accepts it, since the clone kept the same d.
  EXPECT_EQ(pub->Verify(hash.data(), 40, sig.get()), kOk);
}

}  // namespace
}  // namespace lumvarin
