// RSA key objects: the private formats and the public blob with their
// length limits, round trips, public-key derivation, copies and teardown.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crypto/mp/byte_import.h"
#include "crypto/mp/large_num.h"
#include "crypto/rsa/rsa_rings.h"
#include "tests/crypto/rsa/rsa_peer.h"
#include "tests/crypto/rsa/rsa_test_util.h"

namespace lumvarin::test {
namespace {

// Format 0 is n then d, B bytes each, 512 in all. Format 1 is n, a four-byte e, then d, p, q, dP,
// dQ and qInv, or 7B + 4 = 1796 bytes. All numbers are little-endian, which is why tests change
// parity through the first byte of a field.
constexpr uint32_t B = 256;  // the 2048-bit objects below
using Signer2048 = TRSA1Signer<2048, TLargeNum<2048>>;
using Rsa2Signer = TRSA2Signer<2048, TLargeNum<2048>>;
using Rsa2Signer2x = TRSA2Signer<2048, TLargeNum2x<2048>>;
using Rsa1Verifier = TRSA1Verifier<2048, TLargeNum<2048>>;
using Rsa2Verifier = TRSA2Verifier<2048, TLargeNum<2048>>;

// The key is loaded on first use and then shared by the tests, which get it as const and make
// their damaged versions in copies of the blobs.
const PeerRsaKey& Key2048() {
  static const PeerRsaKey key = LoadPeerKey("rsa-2048");
  return key;
}

// Each row uses a new object, so a refused import must leave it without a key. The null row has an
// unknown format as well and shows that the pointer is tested first.
TEST(RsaPrivateImportTest, LengthAndFormatTable) {
  const Bytes blob1 = PrivateBlob1(Key2048(), B);
  const Bytes blob0 = PrivateBlob0(Key2048(), B);
  ASSERT_EQ(blob1.size(), 7 * B + 4);
  Bytes long1 = blob1;
  long1.push_back(0);
  Bytes long0 = blob0;
  long0.insert(long0.end(), {0x77, 0x77});
  struct Case {
    const char* what;
    const uint8_t* bytes;
    uint32_t len;
    uint32_t format;
    Status status;
  };
  // A real buffer for the rows of 0 and 1 byte: with a null pointer they would end at the pointer
  // test and never reach the length rules.
  const Bytes zeros(16, 0);
  // Format 1 needs at least the four bytes of e; with 4 or 10 bytes nothing is left for d, which
  // is then 0 and refused as a key. Format 0 halves the length, so 513 bytes give two fields of
  // 256 and one ignored byte, while 514 give fields of 257, too wide for the object.
  const Case cases[] = {
      {"format 1, 7B + 4", blob1.data(), 7 * B + 4, 1, kOk},
      {"format 1, 7B + 5", long1.data(), 7 * B + 5, 1, kOutOfRange},
      {"format 1, 3 bytes", blob1.data(), 3, 1, kOutOfRange},
      {"format 1, 4 bytes: d = 0", blob1.data(), 4, 1, kPrivateKeyInvalid},
      {"format 1, 10 bytes: d = 0", blob1.data(), 10, 1, kPrivateKeyInvalid},
      {"format 0, 2B", blob0.data(), 2 * B, 0, kOk},
      {"format 0, 2B + 1 (last byte ignored)", long0.data(), 2 * B + 1, 0, kOk},
      {"format 0, 2B + 2", long0.data(), 2 * B + 2, 0, kOutOfRange},
      {"format 0, 0 bytes", zeros.data(), 0, 0, kPrivateKeyInvalid},
      {"format 0, 1 byte", zeros.data(), 1, 0, kPrivateKeyInvalid},
      {"null bytes, format 5", nullptr, 10, 5, kNullPointer},
      {"format 2", blob0.data(), 2 * B, 2, kFormatNotSupported},
  };
  for (const Case& c : cases) {
    PrivateKey key = MakeRsaKey(kAlgRsa1, 2048);
    EXPECT_EQ(key->ImportKey(c.bytes, c.len, 0, c.format), c.status) << c.what;
    // 10000 bytes are more than either format needs, so the export can fail only for want of a
    // key.
    uint32_t len = 10000;
    Bytes out(len);
    EXPECT_EQ(key->ExportKey(out.data(), &len, 0), c.status == kOk ? kOk : kNoKey) << c.what;
    if (c.status == kOk) {
      out.resize(len);
      // Whichever format the key came in, format 0 gives back n and d at full width; for the
      // 513-byte row this shows that the odd byte left no trace.
      EXPECT_EQ(out, blob0) << c.what;
    }
  }
}

TEST(RsaPrivateImportTest, RefusesModuliNoRingCanBeBuiltOn) {
  // n = 0, 1, or even, each with an odd d: refused before any ring exists.
  struct Case {
    const char* what;
    Bytes n;
  };
  Bytes even = LittleEndian(Key2048().n.get(), B);
  even[0] &= 0xFE;
  const Case cases[] = {{"zero", Bytes(B, 0)}, {"one", {1}}, {"two", {2}}, {"even 2048-bit", even}};
  for (const Case& c : cases) {
    for (uint32_t format : {0u, 1u}) {
      Bytes blob;
      if (format == 0) {
        // The first resize pads n to B bytes; the second adds a zero d, whose lowest byte is then
        // set to 1. With d odd, only the modulus can be the reason for refusal.
        blob = c.n;
        blob.resize(B);
        blob.resize(2 * B, 0);
        blob[B] = 1;  // d = 1
      } else {
        blob = PrivateBlob1(Key2048(), B);
        // The n field is cleared first because the short cases copy in a single byte, and the rest
        // of the old modulus would otherwise remain above it.
        std::memset(blob.data(), 0, B);
        std::memcpy(blob.data(), c.n.data(), c.n.size());
      }
      PrivateKey key = MakeRsaKey(kAlgRsa2, 2048);
      EXPECT_EQ(key->ImportKey(blob.data(), static_cast<uint32_t>(blob.size()), 0, format), kPrivateKeyInvalid)
          << c.what << " format " << format;
      // The status alone would not show a ring left behind by the failed import.
      EXPECT_EQ(dynamic_cast<const Rsa2Signer*>(key.get())->SigningRing(), nullptr);
    }
  }
}

// Only check value 1 runs the test that d inverts e; 0 and 2 both let a wrong e through. An even d
// is refused even with check 0, whereas e may be zero or even as long as the consistency test is
// not asked for.
TEST(RsaPrivateImportTest, ExponentRulesAndTheConsistencyTest) {
  const Bytes good = PrivateBlob1(Key2048(), B);
  Bytes evenD = good;
  // d starts after n and the four bytes of e, so B + 4 is its lowest byte and clearing bit 0 makes
  // it even.
  evenD[B + 4] &= 0xFE;
  Bytes wrongE = good;
  wrongE[B] = 3;  // d no longer inverts e
  wrongE[B + 1] = wrongE[B + 2] = wrongE[B + 3] = 0;
  Bytes zeroE = good;
  std::memset(zeroE.data() + B, 0, 4);
  Bytes evenE = zeroE;
  evenE[B] = 4;
  struct Case {
    const char* what;
    const Bytes* blob;
    uint8_t check;
    Status status;
  };
  const Case cases[] = {
      {"consistent, check 1", &good, 1, kOk},       {"even d", &evenD, 0, kPrivateKeyInvalid},
      {"wrong e, check 1", &wrongE, 1, kPrivateKeyInvalid}, {"wrong e, check 0", &wrongE, 0, kOk},
      {"wrong e, check 2", &wrongE, 2, kOk},        {"zero e accepted", &zeroE, 0, kOk},
      {"zero e, check 1", &zeroE, 1, kPrivateKeyInvalid},   {"even e accepted", &evenE, 0, kOk},
  };
  for (const Case& c : cases) {
    PrivateKey key = MakeRsaKey(kAlgRsa1, 2048);
    EXPECT_EQ(key->ImportKey(c.blob->data(), static_cast<uint32_t>(c.blob->size()), c.check, 1), c.status) << c.what;
  }
  // Format 0 runs no consistency test.
  Bytes blob0 = PrivateBlob0(Key2048(), B);
  // Bit 4 is flipped, not bit 0: n stays odd, so a ring can still be built and the import is not
  // refused for parity.
  blob0[0] ^= 0x10;  // n no longer matches d
  PrivateKey key = MakeRsaKey(kAlgRsa1, 2048);
  EXPECT_EQ(key->ImportKey(blob0.data(), 2 * B, 1, 0), kOk);
}

// Each of the three bad blobs fails for its own reason, and after all of them both the exported
// bytes and the ring must be those of the first key. An import therefore has to finish its tests
// before it replaces anything.
TEST(RsaPrivateImportTest, FailedImportKeepsThePreviousKey) {
  PrivateKey key = MakeRsaKey(kAlgRsa1, 2048);
  const Bytes first = PrivateBlob1(Key2048(), B);
  ASSERT_EQ(key->ImportKey(first.data(), static_cast<uint32_t>(first.size()), 1, 1), kOk);
  const Bytes before = ExportOf(*key, 1);
  // The address is kept as well as the bytes, since a ring rebuilt from the old numbers would
  // export the same key.
  const auto* ring = dynamic_cast<const Signer2048*>(key.get())->SigningRing();
  // An inconsistent key, an even d and an even n loaded after good numbers.
  const PeerRsaKey other = LoadPeerKey("rsa-1024");
  Bytes inconsistent = PrivateBlob1(other, 128);
  // The fields of this smaller key are 128 bytes wide, so byte 128 is the lowest of e in format 1
  // and the lowest of d in format 0 below.
  inconsistent[128] = 5;
  Bytes evenN = PrivateBlob0(other, 128);
  evenN[0] &= 0xFE;
  Bytes evenD = PrivateBlob0(other, 128);
  evenD[128] &= 0xFE;
  EXPECT_EQ(key->ImportKey(inconsistent.data(), static_cast<uint32_t>(inconsistent.size()), 1, 1),
            kPrivateKeyInvalid);
  // Check 0 is passed here and for the even d, so these two are refused for parity and not by the
  // consistency test.
  EXPECT_EQ(key->ImportKey(evenN.data(), static_cast<uint32_t>(evenN.size()), 0, 0), kPrivateKeyInvalid);
  EXPECT_EQ(key->ImportKey(evenD.data(), static_cast<uint32_t>(evenD.size()), 0, 0), kPrivateKeyInvalid);
  EXPECT_EQ(ExportOf(*key, 1), before);
  EXPECT_EQ(dynamic_cast<const Signer2048*>(key.get())->SigningRing(), ring);
}

// Exporting must give back the imported bytes exactly, and the exported blob must be importable in
// turn. The second half covers what a format leaves out and keys of another size than the object.
TEST(RsaPrivateImportTest, RoundTripsAndSizes) {
  const Bytes blob1 = PrivateBlob1(Key2048(), B);
  PrivateKey key = MakeRsaKey(kAlgRsa2, 2048, 3);
  ASSERT_EQ(key->ImportKey(blob1.data(), static_cast<uint32_t>(blob1.size()), 1, 1), kOk);
  EXPECT_EQ(ExportOf(*key, 1), blob1);
  EXPECT_EQ(ExportOf(*key, 0), PrivateBlob0(Key2048(), B));
  PrivateKey again = MakeRsaKey(kAlgRsa2, 2048, 3);
  const Bytes exported = ExportOf(*key, 1);
  ASSERT_EQ(again->ImportKey(exported.data(), static_cast<uint32_t>(exported.size()), 0, 1), kOk);
  EXPECT_EQ(ExportOf(*again, 1), blob1);

  // Format 0 carries no exponent: format 1 then writes e = 0, and the
  // numbers of the CRT group are what they were (zero in a new object).
  const Bytes blob0 = PrivateBlob0(Key2048(), B);
  PrivateKey plain = MakeRsaKey(kAlgRsa1, 2048);
  ASSERT_EQ(plain->ImportKey(blob0.data(), 2 * B, 0, 0), kOk);
  // The expected blob is n, four zero bytes for e, d, and five zero fields for p, q, dP, dQ and
  // qInv: 256 + 4 + 256 + 1280 = 1796 bytes.
  Bytes expect = LittleEndian(Key2048().n.get(), B);
  expect.insert(expect.end(), 4, 0);
  const Bytes d = LittleEndian(Key2048().d.get(), B);
  expect.insert(expect.end(), d.begin(), d.end());
  expect.insert(expect.end(), 5 * B, 0);
  EXPECT_EQ(ExportOf(*plain, 1), expect);
  uint8_t e[4];
  uint32_t len = 4;
  // A new object has exponent 3, so reading 0 here shows that the import replaced it and did not
  // just leave it out of the blob.
  ASSERT_EQ(plain->GetParam(0, e, &len, 0), kOk);
  EXPECT_EQ(Bytes(e, e + 4), Bytes(4, 0));

  // A smaller key's blob is zero-extended into a larger object; a larger
  // blob does not fit a smaller one.
  const PeerRsaKey small = LoadPeerKey("rsa-1024");
  // The field width follows from the blob length: 900 bytes are 7 * 128 + 4. Imported into the
  // 2048-bit object, the fields come out again 256 bytes wide.
  const Bytes small1 = PrivateBlob1(small, 128);
  ASSERT_EQ(plain->ImportKey(small1.data(), static_cast<uint32_t>(small1.size()), 1, 1), kOk);
  EXPECT_EQ(ExportOf(*plain, 1), PrivateBlob1(small, B));
  PrivateKey tiny = MakeRsaKey(kAlgRsa1, 1024);
  // The 1024-bit object takes at most 900 bytes in format 1 and 256 in format 0, against the 1796
  // and 512 offered.
  EXPECT_EQ(tiny->ImportKey(blob1.data(), static_cast<uint32_t>(blob1.size()), 0, 1), kOutOfRange);
  EXPECT_EQ(tiny->ImportKey(blob0.data(), 2 * B, 0, 0), kOutOfRange);
}

// A failed ASSERT leaves only this helper, not the test that called it; the test goes on with the
// register as it is.
void Load(TBigReg<2048>& reg, const BIGNUM* b) {
  const Bytes v = LittleEndian(b, B);
  ASSERT_EQ(LoadLittleEndian(reg, v.data(), B), kOk);
}

// InstallKey is called directly, without a blob, in both its forms: with the signing ring given by
// the caller and without one. The refusals come first, while HasKey can still show that nothing
// was stored.
TEST(RsaInstallKeyTest, CommitsACompleteKeyOrNothing) {
  auto params = MakeIFSystemParams<2048>(0);
  Released<Signer2048> signer(Signer2048::Create(kAlgRsa1, TestGenerator(), params));
  ASSERT_NE(signer, nullptr);
  TRsaKeyMaterial<2048> key;
  const PeerRsaKey& peer = Key2048();
  Load(key.n, peer.n.get());
  Load(key.d, peer.d.get());
  Load(key.p, peer.p.get());
  Load(key.q, peer.q.get());
  Load(key.dP, peer.dP.get());
  Load(key.dQ, peer.dQ.get());
  Load(key.qInv, peer.qInv.get());
  key.e = 65537;
  // The material states which parts it carries; with both marks set, e and the five CRT numbers
  // are expected back in the format-1 export.
  key.hasExponent = key.hasCrt = true;
  // A missing ring and an even modulus change nothing.
  EXPECT_EQ(signer->InstallKey(key, nullptr), kNoMemory);
  EXPECT_FALSE(signer->HasKey());
  TRsaKeyMaterial<2048> even;
  // n = 10 with d = 3: the exponent is odd, so the even modulus is the only fault.
  even.n.words[0] = 10;
  even.d.words[0] = 3;
  EXPECT_EQ(signer->InstallKey(even), kPrivateKeyInvalid);
  EXPECT_FALSE(signer->HasKey());
  ASSERT_EQ(signer->InstallKey(key), kOk);
  EXPECT_EQ(ExportOf(*signer, 1), PrivateBlob1(peer, B));
  EXPECT_EQ(signer->PublicExponentWord(), 65537u);
  EXPECT_EQ(signer->Register(8).words[0], 65537u);
  EXPECT_EQ(ExportOf(*Derive(*signer)), PublicBlob(peer, B));
  // A ring built by the caller is taken over.
  RingOwner<2048, TLargeNum<2048>> ring = MakeRsaSigningRing<2048, TLargeNum<2048>>(key.n, key.d);
  // The address has to be noted before the move, which leaves the owner empty; afterwards it shows
  // that the signer uses this very ring and not a copy.
  const auto* raw = ring.get();
  ASSERT_EQ(signer->InstallKey(key, std::move(ring)), kOk);
  EXPECT_EQ(signer->SigningRing(), raw);
  // A ring that fits another modulus does not make the even key acceptable, and the ring already
  // installed must survive the refusal.
  EXPECT_EQ(signer->InstallKey(even, MakeRsaSigningRing<2048, TLargeNum<2048>>(key.n, key.d)), kPrivateKeyInvalid);
  EXPECT_EQ(signer->SigningRing(), raw);
}

// The rows fix the order of the tests: format, output pointer, presence of a key, capacity. A null
// output is a size query that works without a key and sets the length to 512 or 1796. A short
// buffer also gets the needed length, but an unknown format or a missing key leaves it alone.
TEST(RsaPrivateExportTest, StatusTable) {
  PrivateKey empty = MakeRsaKey(kAlgRsa1, 2048);
  PrivateKey keyed = MakeRsaKey(kAlgRsa1, 2048);
  const Bytes blob1 = PrivateBlob1(Key2048(), B);
  ASSERT_EQ(keyed->ImportKey(blob1.data(), static_cast<uint32_t>(blob1.size()), 0, 1), kOk);
  struct Case {
    bool keyedObject, nullOut;
    uint32_t format, capacity;
    Status status;
    uint32_t lenAfter;
  };
  const Case cases[] = {
      {false, true, 0, 0, kNullPointer, 2 * B},       {false, true, 1, 0, kNullPointer, 7 * B + 4},
      {false, false, 0, 9999, kNoKey, 9999},          {false, true, 2, 77, kFormatNotSupported, 77},
      {true, false, 7, 9999, kFormatNotSupported, 9999}, {true, false, 0, 2 * B - 1, kOutOfRange, 2 * B},
      {true, false, 1, 7 * B + 3, kOutOfRange, 7 * B + 4}, {true, false, 1, 9999, kOk, 7 * B + 4},
      {true, false, 0, 2 * B, kOk, 2 * B},
  };
  for (const Case& c : cases) {
    // The buffer is filled with 0xEE and compared whole after each failure, so a partial export of
    // the private key into a short buffer would be found.
    Bytes out(10000, 0xEE);
    uint32_t len = c.capacity;
    const IDSPrivateKey& key = c.keyedObject ? *keyed : *empty;
    EXPECT_EQ(key.ExportKey(c.nullOut ? nullptr : out.data(), &len, c.format), c.status)
        << c.format << " " << c.capacity;
    EXPECT_EQ(len, c.lenAfter) << c.format << " " << c.capacity;
    if (c.status != kOk) {
      EXPECT_EQ(out, Bytes(10000, 0xEE));
    }
  }
}

// A new public key holds no key, yet PrepareVerify succeeds and a null output still gives the
// size. The blob is n followed by e, both B bytes wide.
TEST(RsaPublicKeyTest, BlobImportExportTable) {
  PrivateKey key = MakeRsaKey(kAlgRsa1, 2048);
  IDSPublicKey* raw = nullptr;
  ASSERT_EQ(key->CreatePublicKey(&raw), kOk);
  PublicKey pub(raw);
  EXPECT_EQ(pub->GetAlgorithmId(), kAlgRsa1);
  EXPECT_EQ(pub->GetKeyBits(), 2048);
  EXPECT_EQ(pub->PrepareVerify(), kOk);
  uint32_t len = 4 * B;
  Bytes out(4 * B);
  EXPECT_EQ(pub->ExportKey(out.data(), &len, 0), kNoKey);
  EXPECT_EQ(pub->ExportKey(nullptr, &len, 0), kNullPointer);
  EXPECT_EQ(len, 2 * B);

  const Bytes blob = PublicBlob(Key2048(), B);
  ASSERT_EQ(pub->ImportKey(blob.data(), 2 * B, 0, 0), kOk);
  EXPECT_EQ(ExportOf(*pub), blob);
  // One byte too few: the call fails but sets the length to the 512 needed, so the caller can try
  // again.
  len = 2 * B - 1;
  EXPECT_EQ(pub->ExportKey(out.data(), &len, 7), kOutOfRange);
  EXPECT_EQ(len, 2 * B);
  len = 4 * B;
  EXPECT_EQ(pub->ExportKey(out.data(), &len, 7), kOk);  // the format is ignored
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 2 * B), blob);

  Bytes longer = blob;
  longer.push_back(1);
  // Unlike a private key in format 0, which ignores the odd byte of 2B + 1, a public blob over 2B
  // is refused.
  EXPECT_EQ(pub->ImportKey(longer.data(), 2 * B + 1, 0, 0), kOutOfRange);
  EXPECT_EQ(pub->ImportKey(nullptr, 0, 0, 0), kNullPointer);
  EXPECT_EQ(ExportOf(*pub), blob);  // unchanged
  // 2B - 1 bytes: halves of B - 1 bytes, the last byte ignored.
  ASSERT_EQ(pub->ImportKey(blob.data(), 2 * B - 1, 0, 0), kOk);
  // 511 bytes give halves of 255: n comes from bytes 0 to 254 and e from bytes 255 to 509. Each is
  // zero-extended at its top, so e begins one byte earlier in the input than in the export.
  Bytes expect(2 * B, 0);
  std::memcpy(expect.data(), blob.data(), B - 1);
  std::memcpy(expect.data() + B, blob.data() + B - 1, B - 1);
  EXPECT_EQ(ExportOf(*pub), expect);
  // Neither value is tested on import.
  const Bytes zeros(2 * B, 0);
  // Passing check 1 changes nothing for a public key: n = 0 and e = 0 are stored and exported.
  EXPECT_EQ(pub->ImportKey(zeros.data(), 2 * B, 1, 0), kOk);
  EXPECT_EQ(ExportOf(*pub), zeros);
}

TEST(RsaPublicKeyTest, DeriveNeedsAKeyAndAnExponent) {
  PrivateKey key = MakeRsaKey(kAlgRsa2, 2048);
  // Any non-null address will do as a marker, and it is never followed. A failed derivation must
  // leave the output as it was, where the factory would clear it.
  IDSPublicKey* sentinel = reinterpret_cast<IDSPublicKey*>(&key);
  IDSPublicKey* out = sentinel;
  EXPECT_EQ(key->DerivePublicKey(nullptr), kNullPointer);
  EXPECT_EQ(key->DerivePublicKey(&out), kNoKey);
  EXPECT_EQ(out, sentinel);
  const Bytes blob0 = PrivateBlob0(Key2048(), B);
  ASSERT_EQ(key->ImportKey(blob0.data(), 2 * B, 0, 0), kOk);
  // The format-0 import set the exponent to 0, and no public key is derived from that. Setting the
  // exponent by parameter afterwards is enough; the key need not be imported again.
  EXPECT_EQ(key->DerivePublicKey(&out), kDerivedPublicKeyRejected);
  EXPECT_EQ(out, sentinel);
  const uint8_t e[4] = {1, 0, 1, 0};
  ASSERT_EQ(key->SetParam(0, e, 4, 0), kOk);
  PublicKey pub = Derive(*key);
  ASSERT_NE(pub, nullptr);
  EXPECT_NE(dynamic_cast<Rsa2Verifier*>(pub.get()), nullptr);
  EXPECT_EQ(pub->GetAlgorithmId(), kAlgRsa2);
  EXPECT_EQ(ExportOf(*pub), PublicBlob(Key2048(), B));
  // A public key outlives its private key.
  key.reset();
  EXPECT_EQ(ExportOf(*pub), PublicBlob(Key2048(), B));
}

// The private blob holds e in four bytes, but the public blob gives it a full half: byte 64 is 3
// and the 63 bytes after it are zero.
TEST(RsaPublicKeyTest, DerivedBlobOfA512BitKeyWithExponent3) {
  const PeerRsaKey small = GeneratePeerKey(512, 3);
  PrivateKey key = MakeRsaKey(kAlgRsa1, 512);
  const Bytes blob = PrivateBlob1(small, 64);
  ASSERT_EQ(key->ImportKey(blob.data(), static_cast<uint32_t>(blob.size()), 1, 1), kOk);
  const Bytes pub = ExportOf(*Derive(*key));
  ASSERT_EQ(pub.size(), 128u);
  EXPECT_EQ(Bytes(pub.begin(), pub.begin() + 64), LittleEndian(small.n.get(), 64));
  Bytes e(64, 0);
  e[0] = 3;
  EXPECT_EQ(Bytes(pub.begin() + 64, pub.end()), e);
}

TEST(RsaCloneTest, PrivateCopiesWithAndWithoutAKey) {
  PrivateKey source = MakeRsaKey(kAlgRsa2, 2048, 2);
  const uint8_t e65537[4] = {1, 0, 1, 0};
  // The exponent is moved away from the default so that the copy can show which it has: 3 for a
  // new object, 65537 if the parameter had been carried over.
  ASSERT_EQ(source->SetParam(0, e65537, 4, 0), kOk);
  IDSPrivateKey* raw = nullptr;
  EXPECT_EQ(source->Clone(nullptr), kNullPointer);
  ASSERT_EQ(source->Clone(&raw), kOk);
  PrivateKey empty(raw);
  EXPECT_NE(dynamic_cast<Rsa2Signer2x*>(raw), nullptr);
  uint8_t e[4];
  uint32_t len = 4;
  ASSERT_EQ(empty->GetParam(0, e, &len, 0), kOk);
  EXPECT_EQ(e[0], 3);  // a copy without a key is a new object
  Signature sig = NewSignature(*empty);
  const uint8_t hash = 0x36;
  // The copy can make a signature object, but signing with it fails for want of a key.
  EXPECT_EQ(empty->Sign(&hash, 1, sig.get()), kNoKey);

  const Bytes blob1 = PrivateBlob1(Key2048(), B);
  ASSERT_EQ(source->ImportKey(blob1.data(), static_cast<uint32_t>(blob1.size()), 1, 1), kOk);
  ASSERT_EQ(source->Clone(&raw), kOk);
  PrivateKey copy(raw);
  EXPECT_EQ(copy->GetAlgorithmId(), source->GetAlgorithmId());
  EXPECT_EQ(ExportOf(*copy, 1), ExportOf(*source, 1));
  EXPECT_EQ(ExportOf(*Derive(*copy)), ExportOf(*Derive(*source)));
  const auto* a = dynamic_cast<const Rsa2Signer2x*>(source.get());
  const auto* b = dynamic_cast<const Rsa2Signer2x*>(copy.get());
  // The null test has to come first, since a missing ring would also differ from the source's and
  // pass the next line.
  ASSERT_NE(b->SigningRing(), nullptr);
  EXPECT_NE(b->SigningRing(), a->SigningRing());  // its own ring
  // A new key in the source leaves the copy alone.
  const Bytes other = PrivateBlob1(LoadPeerKey("rsa-1536"), 192);
  ASSERT_EQ(source->ImportKey(other.data(), static_cast<uint32_t>(other.size()), 0, 1), kOk);
  EXPECT_EQ(ExportOf(*copy, 1), blob1);

  // A format-0 key copies without an exponent.
  const Bytes blob0 = PrivateBlob0(Key2048(), B);
  // The source had an exponent from its earlier imports. This import sets it to 0, and the copy
  // must take over that 0 and not the default 3, or the derivation below would succeed.
  ASSERT_EQ(source->ImportKey(blob0.data(), 2 * B, 0, 0), kOk);
  ASSERT_EQ(source->Clone(&raw), kOk);
  PrivateKey plain(raw);
  IDSPublicKey* pub = nullptr;
  EXPECT_EQ(plain->DerivePublicKey(&pub), kDerivedPublicKeyRejected);
}

// raw is used for three objects in turn; each is handed to an owner before the next call
// overwrites the pointer.
TEST(RsaCloneTest, PublicCopies) {
  PrivateKey key = MakeRsaKey(kAlgRsa1, 2048);
  IDSPublicKey* raw = nullptr;
  ASSERT_EQ(key->CreatePublicKey(&raw), kOk);
  PublicKey pub(raw);
  ASSERT_EQ(pub->Clone(&raw), kOk);
  PublicKey emptyCopy(raw);
  uint32_t len = 2 * B;
  Bytes out(2 * B);
  // The buffer is exactly large enough, so the missing key is the only reason left for failure.
  EXPECT_EQ(emptyCopy->ExportKey(out.data(), &len, 0), kNoKey);
  const Bytes blob = PublicBlob(Key2048(), B);
  ASSERT_EQ(pub->ImportKey(blob.data(), 2 * B, 0, 0), kOk);
  ASSERT_EQ(pub->Clone(&raw), kOk);
  PublicKey copy(raw);
  EXPECT_NE(dynamic_cast<Rsa1Verifier*>(raw), nullptr);
  EXPECT_EQ(ExportOf(*copy), blob);
  EXPECT_EQ(pub->Clone(nullptr), kNullPointer);
}

// Registers 0 to 6 hold the secrets and must be zero once the destructor has run. Create and a
// bare pointer are used because an owner would run the destructor and free the memory in one step.
TEST(RsaDestroyTest, SecretsAreWipedBeforeTheMemoryGoesBack) {
  auto params = MakeIFSystemParams<2048>(0);
  ASSERT_NE(params, nullptr);
  Signer2048* signer = Signer2048::Create(kAlgRsa1, TestGenerator(), params);
  ASSERT_NE(signer, nullptr);
  const Bytes blob1 = PrivateBlob1(Key2048(), B);
  ASSERT_EQ(signer->ImportKey(blob1.data(), static_cast<uint32_t>(blob1.size()), 1, 1), kOk);
  const uint32_t* secrets[7];
  for (int i = 0; i < 7; ++i) {
    // The addresses are taken while the object is alive, and each register is seen to be nonzero
    // first; without that, a register that was never filled would count as wiped.
    secrets[i] = signer->Register(i).words;
    EXPECT_FALSE(IsZero(signer->Register(i).Single())) << i;
  }
  // The destructor is called by itself and operator delete only after the loop, so the words are
  // read while the memory is still allocated.
  signer->~Signer2048();
  for (int i = 0; i < 7; ++i) {
    uint32_t acc = 0;
    // All words are joined by OR, so a single bit left in any of them makes the result nonzero.
    for (size_t w = 0; w < TBigReg<2048>::kSingleWords; ++w) acc |= secrets[i][w];
    EXPECT_EQ(acc, 0u) << "register " << i;
  }
  Signer2048::operator delete(signer);
  // The signer's share of the parameters has to be given up by the destructor, as operator delete
  // only returns memory; the local pointer is then the last owner.
  EXPECT_EQ(params.use_count(), 1);
}

}  // namespace
}  // namespace lumvarin::test
