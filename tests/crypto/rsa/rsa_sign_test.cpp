// RSA1 and RSA2 signing and verification: OpenSSL's raw and X9.31
// operations on keys made by `openssl genpkey`, the status tables, and the
// cases that must never verify.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crypto/mp/large_num.h"
#include "crypto/rsa/rsa_signature.h"
#include "tests/crypto/rsa/rsa_peer.h"
#include "tests/crypto/rsa/rsa_test_util.h"

namespace lumvarin::test {
namespace {

// Checks the library's RSA keys against results computed by OpenSSL for the same key material. A
// peer key is loaded by name, serialised into a blob and imported into a library key object;
// signatures from both sides are then compared byte for byte, and public keys, derived or
// imported, judge them. Representatives go to the library little-endian while signatures are
// compared big-endian, so most tests pass blocks through Reversed. Later tests cover which status
// wins when several apply, values at the edge of the range, unusual exponents and moduli, cloning,
// concurrent verification and repeated import. Generators have fixed seeds, so a failure can be
// repeated.
struct Fixture {
  const char* name;
  int bits;
};
// The order matters: the command-line test picks entries 0 and 4 by index to get one 64-byte and
// one 256-byte modulus.
const Fixture kFixtures[] = {{"rsa-512", 512},   {"rsa-1024", 1024}, {"rsa-1024-e3", 1024}, {"rsa-1536", 1536},
                             {"rsa-2048", 2048}, {"rsa-3072", 3072}, {"rsa-4096", 4096}};

Bytes Sha256(const Bytes& msg) {
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(msg.data(), msg.size(), out.data());
  return out;
}

// The signature of a little-endian representative, big-endian.
Bytes SignBigEndian(IDSPrivateKey& key, const Bytes& hashLE) {
  // The checks here are EXPECT, not ASSERT, because gtest's fatal assertions need a function that
  // returns void. A failed signing is therefore reported, and the unchanged value is still
  // exported.
  Signature sig = NewSignature(key);
  const uint8_t none = 0;  // an empty representative still needs a pointer
  EXPECT_EQ(key.Sign(hashLE.empty() ? &none : hashLE.data(), static_cast<uint32_t>(hashLE.size()), sig.get()), kOk);
  return ExportOf(*sig, 1);
}

// Returns the verifier's own status instead of checking it, so callers can tell a value out of
// range from one that does not match. The import, by contrast, must succeed even for a value such
// as n or 0: the range is judged by Verify.
Status VerifyBigEndian(IDSPublicKey& pub, const Bytes& hashLE, const Bytes& sigBE) {
  ISignature* raw = nullptr;
  EXPECT_EQ(pub.CreateSignature(&raw), kOk);
  // From here the smart pointer owns the raw object that CreateSignature handed out, so it is
  // released on return.
  Signature sig(raw);
  EXPECT_EQ(sig->Import(sigBE.data(), static_cast<uint32_t>(sigBE.size()), 0, 1), kOk);
  return pub.Verify(hashLE.data(), static_cast<uint32_t>(hashLE.size()), sig.get());
}

// The format argument picks the matching blob: 1 goes with PrivateBlob1, which has the CRT parts,
// and any other value with PrivateBlob0. Both are laid out for a modulus of bits / 8 bytes, so
// bits must match the peer key.
PrivateKey ImportedKey(uint32_t id, const PeerRsaKey& peer, int bits, uint32_t format, int mode = 0) {
  PrivateKey key = MakeRsaKey(id, bits, mode);
  const size_t B = static_cast<size_t>(bits) / 8;
  const Bytes blob = format == 1 ? PrivateBlob1(peer, B) : PrivateBlob0(peer, B);
  EXPECT_EQ(key->ImportKey(blob.data(), static_cast<uint32_t>(blob.size()), 1, format), kOk);
  return key;
}

// The private key serves only as a factory for a public key object of the same algorithm and size;
// n and e come from the blob alone. An unkeyed private key will do, as several tests below rely
// on.
PublicKey ImportedPublicKey(const IDSPrivateKey& key, const Bytes& blob) {
  IDSPublicKey* raw = nullptr;
  EXPECT_EQ(key.CreatePublicKey(&raw), kOk);
  PublicKey pub(raw);
  EXPECT_EQ(pub->ImportKey(blob.data(), static_cast<uint32_t>(blob.size()), 0, 0), kOk);
  return pub;
}

// A fixture's keys: OpenSSL's, the library's key of `id` imported from it
// with the CRT parts, and the public key imported from its (n, e).
struct FixtureKeys {
  FixtureKeys(const Fixture& f, uint32_t id)
      : peer(LoadPeerKey(f.name)),
        bytes(static_cast<size_t>(f.bits) / 8),
        key(ImportedKey(id, peer, f.bits, 1)),
        pub(ImportedPublicKey(*key, PublicBlob(peer, bytes))) {}
  // Members are initialised in the order declared here, not in the order of the constructor's
  // list. The key's initialiser reads peer, and that of pub reads key, peer and bytes, so pub must
  // stay last and peer first.
  PeerRsaKey peer;
  size_t bytes;
  PrivateKey key;
  PublicKey pub;
};

// A random big-endian block of len bytes below a modulus of len bytes.
Bytes RandomBlock(std::mt19937_64& rng, size_t len) {
  // Clearing the two top bits keeps the block below 2^(8 * len - 2), under half of a modulus whose
  // top bit is set: a first byte of 0xFF becomes 0x3F. No reduction takes place, so the block
  // itself is what verification must recover.
  Bytes block = RandomBytes(rng, len);
  block[0] &= 0x3F;
  return block;
}

// Each block is signed by a key with the CRT parts and by one without them. Both must give the
// peer's bytes, so the two ways of computing the private power are held to one answer.
TEST(RsaPeerTest, Rsa1EqualsOpenSslRawInBothFormats) {
  std::mt19937_64 rng(2401);
  for (const Fixture& f : kFixtures) {
    const FixtureKeys k(f, kAlgRsa1);  // the key with the CRT parts
    PrivateKey plain = ImportedKey(kAlgRsa1, k.peer, f.bits, 0);
    for (int round = 0; round < 3; ++round) {
      const Bytes block = RandomBlock(rng, k.bytes);
      const Bytes expect = PeerSignRaw(k.peer, block);
      const Bytes hash = Reversed(block);
      EXPECT_EQ(SignBigEndian(*k.key, hash), expect) << f.name;
      EXPECT_EQ(SignBigEndian(*plain, hash), expect) << f.name;
      EXPECT_EQ(VerifyBigEndian(*k.pub, hash, expect), kOk) << f.name;
      Bytes flipped = expect;
      // A bit in the middle leaves the leading bytes alone, so the altered value stays below n and
      // the answer is kSignatureInvalid, not kOutOfRange.
      flipped[k.bytes / 2] ^= 0x04;
      EXPECT_EQ(VerifyBigEndian(*k.pub, hash, flipped), kSignatureInvalid) << f.name;
      Bytes otherHash = hash;
      otherHash[0] ^= 1;
      EXPECT_EQ(VerifyBigEndian(*k.pub, otherHash, expect), kSignatureInvalid) << f.name;
    }
    // Short representatives are zero-extended on both sides.
    const Bytes one = {1};
    // 1 to any power is 1, so the expected signature is known without the peer: for the 512-bit
    // key, 63 zero bytes and then 01.
    Bytes oneBE(k.bytes, 0);
    oneBE.back() = 1;
    EXPECT_EQ(SignBigEndian(*k.key, one), oneBE) << f.name;
  }
}

// Verification runs through two public keys, one imported from n and e and one derived from the
// private key, so a fault in either route shows up separately.
TEST(RsaPeerTest, Rsa2EqualsOpenSslX931) {
  std::mt19937_64 rng(2402);
  for (const Fixture& f : kFixtures) {
    const FixtureKeys k(f, kAlgRsa2);
    PublicKey derived = Derive(*k.key);
    for (int round = 0; round < 4; ++round) {
      const Bytes hash = Sha256(RandomBytes(rng, 40));
      const Bytes expect = PeerSignX931(k.peer, hash);
      const Bytes representative = Reversed(X931Block(hash, k.bytes));
      EXPECT_EQ(SignBigEndian(*k.key, representative), expect) << f.name;
      EXPECT_EQ(VerifyBigEndian(*k.pub, representative, expect), kOk) << f.name;
      EXPECT_EQ(VerifyBigEndian(*derived, representative, expect), kOk) << f.name;
      Bytes flipped = expect;
      // In big-endian order the last byte is the least significant one. The flip moves the value
      // by only 128, which keeps it within the RSA2 range, so the mismatch is what gets reported.
      flipped[k.bytes - 1] ^= 0x80;
      EXPECT_EQ(VerifyBigEndian(*k.pub, representative, flipped), kSignatureInvalid) << f.name;
    }
  }
}

// The command-line tool itself: `openssl pkeyutl -sign` without padding and
// in X9.31 mode with SHA-256.
Bytes RunPkeyutl(const std::string& pem, const std::string& options, const Bytes& input,
                const char* operation = "-sign") {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char dir[] = "/tmp/lumvarin-rsa-XXXXXX";
  if (mkdtemp(dir) == nullptr) return {};
  const std::string in = std::string(dir) + "/in", out = std::string(dir) + "/out";
  if (FILE* f = std::fopen(in.c_str(), "wb")) {
    std::fwrite(input.data(), 1, input.size(), f);
    std::fclose(f);
  }
  const std::string command = std::string("openssl pkeyutl ") + operation + " -inkey " + pem + " " + options + " -in " + in + " -out " + out +
                              " 2>/dev/null";
  Bytes result;
  // Output is read only when the tool exits with 0. On failure the result stays empty, which no
  // expected signature equals, so the caller's comparison fails.
  if (std::system(command.c_str()) == 0) {
    if (FILE* f = std::fopen(out.c_str(), "rb")) {
      uint8_t buffer[4096];
      size_t got;
      while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) result.insert(result.end(), buffer, buffer + got);
      std::fclose(f);
    }
  }
  std::remove(in.c_str());
  std::remove(out.c_str());
  // rmdir removes only an empty directory, so both files have to go first.
  rmdir(dir);
  return result;
}

TEST(RsaPeerTest, EqualsTheOpenSslCommandLine) {
  if (std::system("command -v openssl > /dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
  std::mt19937_64 rng(2412);
  // The 512-bit key gives a 64-byte block, which goes to -sign; the 2048-bit key gives 256 bytes,
  // which go to -decrypt. Both branches of the choice below are thus taken.
  for (const Fixture& f : {kFixtures[0], kFixtures[4]}) {
    const std::string pem = std::string(LUMVARIN_TEST_DATA) + "/rsa/" + f.name + ".pem";
    const PeerRsaKey peer = LoadPeerKey(f.name);
    const size_t B = static_cast<size_t>(f.bits) / 8;
    const Bytes block = RandomBlock(rng, B);
    PrivateKey key1 = ImportedKey(kAlgRsa1, peer, f.bits, 1);
    // The tool signs at most a hash's length (64 bytes) as given; a longer
    // raw block goes through the same private operation as a raw decryption.
    EXPECT_EQ(SignBigEndian(*key1, Reversed(block)),
              RunPkeyutl(pem, "-pkeyopt rsa_padding_mode:none", block, B <= 64 ? "-sign" : "-decrypt"))
        << f.name;
    // For X9.31 the tool receives the bare hash and builds the padded block itself, while the
    // library is handed the finished block. Equal signatures therefore also confirm the layout
    // that X931Block produces.
    const Bytes hash = Sha256(block);
    PrivateKey key2 = ImportedKey(kAlgRsa2, peer, f.bits, 0);
    EXPECT_EQ(SignBigEndian(*key2, Reversed(X931Block(hash, B))),
              RunPkeyutl(pem, "-pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:x931", hash))
        << f.name;
  }
}

// Verifier answers for s = 0, s = n, s > n, s = (n - 1)/2 and (n + 1)/2.
TEST(RsaPeerTest, RangeOfTheSignatureValue) {
  const PeerRsaKey peer = LoadPeerKey("rsa-2048");
  const size_t B = 256;
  BnPtr nPlus1(BN_dup(peer.n.get())), half(BN_dup(peer.n.get())), halfUp(BN_dup(peer.n.get()));
  BN_add_word(nPlus1.get(), 1);
  // n is odd, so the shift drops a 1 bit and gives (n - 1)/2; adding 1 before the shift gives (n +
  // 1)/2. For n = 15 these are 7 and 8.
  BN_rshift1(half.get(), half.get());
  BN_add_word(halfUp.get(), 1);
  BN_rshift1(halfUp.get(), halfUp.get());
  const Bytes zeros(32, 0);  // representative 0: s = n would "verify" it
  struct Case {
    const char* what;
    uint32_t id;
    Bytes sigBE;
    Status status;
  };
  // The two RSA2 rows around the middle pin the bound exactly: (n - 1)/2 is the largest value in
  // range and fails only because its power does not match, while the next integer is already
  // refused. For RSA1 the bound is n itself.
  const Case cases[] = {
      {"RSA1 s = 0", kAlgRsa1, Bytes(B, 0), kOutOfRange},
      {"RSA1 s = n", kAlgRsa1, Reversed(LittleEndian(peer.n.get(), B)), kOutOfRange},
      {"RSA1 s = n + 1", kAlgRsa1, Reversed(LittleEndian(nPlus1.get(), B)), kOutOfRange},
      {"RSA2 s = 0", kAlgRsa2, Bytes(B, 0), kOutOfRange},
      {"RSA2 s = (n - 1)/2", kAlgRsa2, Reversed(LittleEndian(half.get(), B)), kSignatureInvalid},
      {"RSA2 s = (n + 1)/2", kAlgRsa2, Reversed(LittleEndian(halfUp.get(), B)), kOutOfRange},
      {"RSA2 s = n", kAlgRsa2, Reversed(LittleEndian(peer.n.get(), B)), kOutOfRange},
  };
  for (const Case& c : cases) {
    PrivateKey key = ImportedKey(c.id, peer, 2048, 1);
    PublicKey pub = Derive(*key);
    EXPECT_EQ(VerifyBigEndian(*pub, zeros, c.sigBE), c.status) << c.what;
  }
}

// The expected signatures come from the peer once, before the loop, so each mode is held to an
// independent value and not merely to the mode before it.
TEST(RsaPeerTest, ThreadModesGiveTheSameSignatures) {
  const PeerRsaKey peer = LoadPeerKey("rsa-2048");
  std::mt19937_64 rng(2403);
  const Bytes block = RandomBlock(rng, 256);
  const Bytes rsa1 = PeerSignRaw(peer, block);
  const Bytes hash = Sha256(block);
  const Bytes rsa2 = PeerSignX931(peer, hash);
  for (int mode = 0; mode <= 4; ++mode) {
    PrivateKey key1 = ImportedKey(kAlgRsa1, peer, 2048, 1, mode);
    EXPECT_EQ(SignBigEndian(*key1, Reversed(block)), rsa1) << mode;
    // Derive's result is a temporary that lives until the end of the full expression, which is
    // long enough for the call that uses the dereferenced key.
    EXPECT_EQ(VerifyBigEndian(*Derive(*key1), Reversed(block), rsa1), kOk) << mode;
    PrivateKey key2 = ImportedKey(kAlgRsa2, peer, 2048, 1, mode);
    const Bytes representative = Reversed(X931Block(hash, 256));
    EXPECT_EQ(SignBigEndian(*key2, representative), rsa2) << mode;
    EXPECT_EQ(VerifyBigEndian(*Derive(*key2), representative, rsa2), kOk) << mode;
  }
}

// Keys of 7680 bits: LUMVARIN_SLOW_TESTS=1 (ctest label "slow").
TEST(RsaPeerTest, SlowLargeKeyImportsSignsAndVerifies) {
  // Only the presence of the variable is tested, not its value.
  if (std::getenv("LUMVARIN_SLOW_TESTS") == nullptr) GTEST_SKIP() << "set LUMVARIN_SLOW_TESTS=1";
  const PeerRsaKey peer = LoadPeerKey("rsa-7680");
  const size_t B = 960;
  std::mt19937_64 rng(2404);
  const Bytes block = RandomBlock(rng, B);
  const Bytes expect = PeerSignRaw(peer, block);
  for (int mode : {0, 2, 3}) {
    PrivateKey key = ImportedKey(kAlgRsa1, peer, 7680, 1, mode);
    // Exporting the key just imported must give back the blob it came from, which shows that no
    // part was lost or altered before the key is used to sign.
    EXPECT_EQ(ExportOf(*key, 1), PrivateBlob1(peer, B));
    EXPECT_EQ(SignBigEndian(*key, Reversed(block)), expect) << mode;
    PublicKey pub = ImportedPublicKey(*key, PublicBlob(peer, B));
    EXPECT_EQ(VerifyBigEndian(*pub, Reversed(block), expect), kOk) << mode;
    PrivateKey key2 = ImportedKey(kAlgRsa2, peer, 7680, 0, mode);
    const Bytes hash = Sha256(block);
    const Bytes representative = Reversed(X931Block(hash, B));
    EXPECT_EQ(SignBigEndian(*key2, representative), PeerSignX931(peer, hash)) << mode;
  }
}

// ---------------------------------------------------------------------------
// Status tables

const PeerRsaKey& Key1024() {
  // Loaded on the first call and kept until the program ends, so tests can hold the reference.
  // Initialisation of a local static happens once even if threads race to it.
  static const PeerRsaKey key = LoadPeerKey("rsa-1024");
  return key;
}

// The first rows each break two conditions, and the expected status shows which check comes first:
// null hash, then missing key, then length, then missing generator. A change in the order of the
// checks in Sign shows up here even if each check still works.
TEST(RsaSignTest, StatusTable) {
  constexpr uint32_t B = 128;
  const Bytes blob = PrivateBlob1(Key1024(), B);
  // good1 starts with 0x11 at either end, so it is below a modulus whose top bit is set. good2 is
  // little-endian, so its value is 0x0136 and its low nibble is 6.
  const Bytes good1(B, 0x11), good2 = {0x36, 0x01}, long1(B + 1, 0x11);
  TIFSignature<2048> otherSize;
  struct Case {
    const char* what;
    uint32_t id;
    bool keyed, generator;
    const uint8_t* hash;
    uint32_t len;
    bool nullSig, wrongClass;
    Status status;
  };
  // RSA2 accepts a representative only if the low nibble of its first byte is 6 or 12: 0x36 and
  // 0xCC pass, 0x35 and 0x0E do not. RSA1 has no such rule, since good1 ends in nibble 1 and
  // signs.
  const Case cases[] = {
      {"null hash before no key", kAlgRsa1, false, true, nullptr, 1, false, false, kNullPointer},
      {"no key before long", kAlgRsa1, false, false, long1.data(), B + 1, false, false, kNoKey},
      {"long before no generator", kAlgRsa1, true, false, long1.data(), B + 1, false, false, kOutOfRange},
      {"no generator", kAlgRsa2, true, false, good2.data(), 2, false, false, kNotInitialised},
      {"null signature", kAlgRsa1, true, true, good1.data(), B, true, false, kNullPointer},
      {"signature of another size", kAlgRsa1, true, true, good1.data(), B, false, true, kKindNotServed},
      {"RSA2 nibble 5", kAlgRsa2, true, true, (const uint8_t*)"\x35", 1, false, false, kRsaRejected},
      {"RSA2 nibble 14", kAlgRsa2, true, true, (const uint8_t*)"\x0E", 1, false, false, kRsaRejected},
      {"RSA2 empty", kAlgRsa2, true, true, good2.data(), 0, false, false, kRsaRejected},
      {"RSA2 nibble 6", kAlgRsa2, true, true, (const uint8_t*)"\x36", 1, false, false, kOk},
      {"RSA2 nibble 12", kAlgRsa2, true, true, (const uint8_t*)"\xCC", 1, false, false, kOk},
      {"RSA1 full length", kAlgRsa1, true, true, good1.data(), B, false, false, kOk},
  };
  for (const Case& c : cases) {
    PrivateKey key = MakeRsaKey(c.id, 1024, 0, c.generator ? TestGenerator() : nullptr);
    if (c.keyed) {
      ASSERT_EQ(key->ImportKey(blob.data(), static_cast<uint32_t>(blob.size()), 0, 1), kOk);
    }
    Signature sig = NewSignature(*key);
    // The target gets a known nonzero value before signing, so that a refused call that cleared or
    // partly wrote it would be noticed. Equal bytes make the pattern independent of byte order.
    const Bytes marker(B, 0x5A);
    ASSERT_EQ(sig->Import(marker.data(), B, 0, 0), kOk);
    ISignature* target = c.nullSig ? nullptr : (c.wrongClass ? static_cast<ISignature*>(&otherSize) : sig.get());
    EXPECT_EQ(key->Sign(c.hash, c.len, target), c.status) << c.what;
    if (c.status != kOk) {
      EXPECT_EQ(ExportOf(*sig), marker) << c.what;  // unchanged
    }
  }
  // The object of the wrong size was passed as a target once and must still hold its initial zero.
  EXPECT_TRUE(IsZero(otherSize.Value().Single()));
}

TEST(RsaVerifyTest, StatusTable) {
  constexpr uint32_t B = 128;
  PrivateKey key = ImportedKey(kAlgRsa1, Key1024(), 1024, 1);
  PublicKey pub = Derive(*key);
  // This object is created but never given a key, for the last two rows of the table.
  IDSPublicKey* raw = nullptr;
  ASSERT_EQ(key->CreatePublicKey(&raw), kOk);
  PublicKey empty(raw);
  const Bytes hash(B, 0x21), long1(B + 1, 0x21);
  Signature sig = NewSignature(*key);
  ASSERT_EQ(key->Sign(hash.data(), B, sig.get()), kOk);
  Signature zero = NewSignature(*key);
  TIFSignature<512> otherSize;
  struct Case {
    const char* what;
    IDSPublicKey* pub;
    const uint8_t* hash;
    uint32_t len;
    const ISignature* sig;
    Status status;
  };
  // A hash that is too long is reported before a null signature. Dropping one byte in the row
  // "another hash" clears the top byte of the representative, since short input is zero-extended.
  // Without a key the answer is kOutOfRange, unlike Sign, which reports kNoKey.
  const Case cases[] = {
      {"valid", pub.get(), hash.data(), B, sig.get(), kOk},
      {"null hash", pub.get(), nullptr, B, sig.get(), kNullPointer},
      {"long before the signature", pub.get(), long1.data(), B + 1, nullptr, kOutOfRange},
      {"null signature", pub.get(), hash.data(), B, nullptr, kNullPointer},
      {"another class", pub.get(), hash.data(), B, &otherSize, kKindNotServed},
      {"zero value", pub.get(), hash.data(), B, zero.get(), kOutOfRange},
      {"another hash", pub.get(), hash.data(), B - 1, sig.get(), kSignatureInvalid},
      {"no key", empty.get(), hash.data(), B, sig.get(), kOutOfRange},
      {"no key, zero value", empty.get(), hash.data(), B, zero.get(), kOutOfRange},
  };
  for (const Case& c : cases) EXPECT_EQ(c.pub->Verify(c.hash, c.len, c.sig), c.status) << c.what;
}

// ---------------------------------------------------------------------------
// Values that must never verify, and representatives without an inverse.

// A public key (n, e) with e given as a big-endian hex number.
PublicKey PublicKeyWith(const IDSPrivateKey& key, const BIGNUM* n, const char* eHex, size_t B) {
  // BN_hex2bn allocates a number only if the pointer it is given holds null, so the initialiser is
  // needed. Ownership passes to the smart pointer next, and e stays usable as a plain alias.
  BIGNUM* e = nullptr;
  EXPECT_NE(BN_hex2bn(&e, eHex), 0);
  BnPtr owned(e);
  // The public blob is n followed by e, both little-endian and both padded to B bytes: 256 bytes
  // in all for a 1024-bit key.
  Bytes blob = LittleEndian(n, B);
  const Bytes eBytes = LittleEndian(e, B);
  blob.insert(blob.end(), eBytes.begin(), eBytes.end());
  return ImportedPublicKey(key, blob);
}

TEST(RsaVerifyTest, UsesTheWholePublicExponent) {
  // Under e = 2^32 + 1 the low word alone is 1, and s would "verify" the
  // representative s without any private key.
  const PeerRsaKey& peer = Key1024();
  constexpr size_t B = 128;
  PrivateKey key = MakeRsaKey(kAlgRsa1, 1024);
  // The exponents are 2^32 + 1, 2^64 + 3 and 3 * 2^96 + 1. Cutting the second to 64 bits leaves 3,
  // which the first check cannot notice because s^3 is not s; the check against the true power
  // catches it.
  for (const char* eHex : {"100000001", "10000000000000003", "3000000000000000000000001"}) {
    PublicKey pub = PublicKeyWith(*key, peer.n.get(), eHex, B);
    // Seeding inside the loop gives all three exponents the same signature value.
    std::mt19937_64 rng(2405);
    const Bytes sBE = RandomBlock(rng, B);
    EXPECT_EQ(VerifyBigEndian(*pub, Reversed(sBE), sBE), kSignatureInvalid) << eHex;
    // The true power verifies.
    BnPtr s(BN_bin2bn(sBE.data(), B, nullptr)), e(nullptr), t(BN_new());
    BIGNUM* eRaw = nullptr;
    BN_hex2bn(&eRaw, eHex);
    e.reset(eRaw);
    BnCtxPtr ctx = NewBnCtx();
    ASSERT_EQ(BN_mod_exp(t.get(), s.get(), e.get(), peer.n.get(), ctx.get()), 1);
    EXPECT_EQ(VerifyBigEndian(*pub, LittleEndian(t.get(), B), sBE), kOk) << eHex;
  }
}

TEST(RsaVerifyTest, ZeroExponentAndModuliWithoutARingNeverVerify) {
  const PeerRsaKey& peer = Key1024();
  constexpr size_t B = 128;
  PrivateKey key = MakeRsaKey(kAlgRsa1, 1024);
  const Bytes one = {1};
  std::mt19937_64 rng(2406);
  const Bytes sBE = RandomBlock(rng, B);
  // e = 0: every power would be 1.
  EXPECT_EQ(VerifyBigEndian(*PublicKeyWith(*key, peer.n.get(), "0", B), one, sBE), kSignatureInvalid);
  // An even modulus: s^e mod n computed by OpenSSL still does not verify.
  BnPtr even(BN_dup(peer.n.get())), s(BN_bin2bn(sBE.data(), B, nullptr)), e(BN_new()), t(BN_new());
  // n is odd, so adding 1 makes it even while keeping its size.
  BN_add_word(even.get(), 1);
  BN_set_word(e.get(), 3);
  BnCtxPtr ctx = NewBnCtx();
  ASSERT_EQ(BN_mod_exp(t.get(), s.get(), e.get(), even.get(), ctx.get()), 1);
  EXPECT_EQ(VerifyBigEndian(*PublicKeyWith(*key, even.get(), "3", B), LittleEndian(t.get(), B), sBE),
            kSignatureInvalid);
  // n = 1 and n = 2: no value lies in range.
  BnPtr small(BN_new());
  // The value 1 is not below n = 1, so the range check refuses it. For n = 2 it passes that check,
  // but 1^3 mod 2 is 1 and not the representative 0.
  for (unsigned long n : {1ul, 2ul}) {
    BN_set_word(small.get(), n);
    PublicKey pub = PublicKeyWith(*key, small.get(), "3", B);
    EXPECT_EQ(VerifyBigEndian(*pub, Bytes{0}, Bytes{1}), n == 1 ? kOutOfRange : kSignatureInvalid) << n;
  }
  // RSA2 with an even modulus and s at the bound.
  PrivateKey key2 = MakeRsaKey(kAlgRsa2, 1024);
  // With n = 8 the RSA2 bound is 4, and s = 4 passes it. Then 4^3 = 64 is 0 mod 8, and neither 0
  // nor its complement is the representative 12, so the answer is a mismatch and not a range
  // error.
  BN_set_word(small.get(), 8);
  IDSPublicKey* raw = nullptr;
  ASSERT_EQ(key2->CreatePublicKey(&raw), kOk);
  PublicKey pub2(raw);
  Bytes blob = LittleEndian(small.get(), B);
  Bytes eBytes(B, 0);
  eBytes[0] = 3;
  blob.insert(blob.end(), eBytes.begin(), eBytes.end());
  ASSERT_EQ(pub2->ImportKey(blob.data(), 2 * B, 0, 0), kOk);
  EXPECT_EQ(VerifyBigEndian(*pub2, Bytes{0x0C}, Bytes{4}), kSignatureInvalid);
}

// Zero and the multiples of p or q share a factor with n and so have no inverse modulo n. Any step
// that divides by the representative would break on them, yet the signature must still be the
// plain power that OpenSSL computes.
TEST(RsaSignTest, RepresentativesWithoutAnInverseSignToTheirPower) {
  const PeerRsaKey& peer = Key1024();
  constexpr size_t B = 128;
  PrivateKey key = ImportedKey(kAlgRsa1, peer, 1024, 1);
  PublicKey pub = Derive(*key);
  BnCtxPtr ctx = NewBnCtx();
  BnPtr twoP(BN_new());
  BN_lshift1(twoP.get(), peer.p.get());
  struct Case {
    const char* what;
    Bytes hash;
  };
  const Case cases[] = {
      {"empty", {}},
      {"all zero", Bytes(B, 0)},
      {"n itself", LittleEndian(peer.n.get(), B)},
      {"p", LittleEndian(peer.p.get(), B)},
      {"q", LittleEndian(peer.q.get(), B)},
      {"2p", LittleEndian(twoP.get(), B)},
  };
  for (const Case& c : cases) {
    BnPtr m(BN_lebin2bn(c.hash.data(), static_cast<int>(c.hash.size()), nullptr)), s(BN_new());
    ASSERT_EQ(BN_mod_exp(s.get(), m.get(), peer.d.get(), peer.n.get(), ctx.get()), 1);
    const Bytes expect = Reversed(LittleEndian(s.get(), B));
    EXPECT_EQ(SignBigEndian(*key, c.hash), expect) << c.what;
  }
  // A representative not below n signs as its residue, so it does not verify
  // as itself.
  Bytes above = LittleEndian(peer.n.get(), B);
  // The addition does not carry, so it yields n + 2 only while the low byte of n is below 0xFE.
  // Signing then works on the residue 2, and verification recovers 2, not n + 2.
  above[0] += 2;
  const Bytes s = SignBigEndian(*key, above);
  EXPECT_EQ(VerifyBigEndian(*pub, above, s), kSignatureInvalid);
}

// A small case: n = 33, e = 3, d = 7 and representative 6 give 6^7 = 30 mod 33. That is above 16,
// so RSA2 stores 33 - 30 = 3. Verifying gives 3^3 = 27 = 33 - 6, which RSA2 accepts as the
// complement of 6 and RSA1 refuses.
TEST(RsaSignTest, Rsa2StoresTheSmallerOfSAndItsComplement) {
  const PeerRsaKey& peer = Key1024();
  constexpr size_t B = 128;
  PrivateKey key = ImportedKey(kAlgRsa2, peer, 1024, 1);
  PublicKey pub = Derive(*key);
  PrivateKey key1 = ImportedKey(kAlgRsa1, peer, 1024, 1);
  PublicKey pub1 = Derive(*key1);
  BnPtr half(BN_dup(peer.n.get()));
  BN_rshift1(half.get(), half.get());
  std::mt19937_64 rng(2407);
  int complements = 0;
  for (int round = 0; round < 16; ++round) {
    // One byte less than the modulus keeps the representative below n. The low nibble alternates
    // between 6 and 12, the two that RSA2 signs.
    Bytes hash = RandomBytes(rng, B - 1);
    hash[0] = static_cast<uint8_t>((hash[0] & 0xF0) | (round % 2 == 0 ? 6 : 12));
    const Bytes s = SignBigEndian(*key, hash);
    BnPtr sBn(BN_bin2bn(s.data(), B, nullptr)), plain(BN_new());
    EXPECT_LE(BN_cmp(sBn.get(), half.get()), 0);
    EXPECT_EQ(VerifyBigEndian(*pub, hash, s), kOk);
    // Which form was stored: RSA1 signs m itself to s or n - s.
    const Bytes s1 = SignBigEndian(*key1, hash);
    if (s1 != s) {
      ++complements;
      // The complement verifies only through the RSA2 rule (e is odd).
      EXPECT_EQ(VerifyBigEndian(*pub1, hash, s), kSignatureInvalid);
    }
  }
  // Both bounds together show that the rounds met both forms, the power itself and its complement;
  // otherwise the checks above could pass with one of them untried.
  EXPECT_GT(complements, 0);
  EXPECT_LT(complements, 16);
}

TEST(RsaVerifyTest, LongImportsAreJudgedOnTheirLowWords) {
  const PeerRsaKey& peer = Key1024();
  constexpr size_t B = 128;
  PrivateKey key = ImportedKey(kAlgRsa1, peer, 1024, 1);
  PublicKey pub = Derive(*key);
  const Bytes hash(B - 3, 0x42);
  Signature sig = NewSignature(*key);
  ASSERT_EQ(key->Sign(hash.data(), static_cast<uint32_t>(hash.size()), sig.get()), kOk);
  Bytes longValue = ExportOf(*sig);
  // The import takes up to twice the modulus length. Bytes 0 to 127 hold the value, 128 to 131 are
  // the zero word, and 132 to 255 keep the 0xFF filler, which must not influence the verdict.
  longValue.resize(2 * B, 0xFF);  // garbage above the value words
  std::fill(longValue.begin() + B, longValue.begin() + B + 4, 0);  // the guard word stays 0
  ASSERT_EQ(sig->Import(longValue.data(), 2 * B, 0, 0), kOk);
  EXPECT_EQ(pub->Verify(hash.data(), static_cast<uint32_t>(hash.size()), sig.get()), kOk);
}

// s^1 is s, so any value in range verifies itself. This is the counterpart of the test with e =
// 2^32 + 1, where the same pairing must fail.
TEST(RsaVerifyTest, ExponentOneVerifiesTheValueItself) {
  const PeerRsaKey& peer = Key1024();
  constexpr size_t B = 128;
  PrivateKey key = MakeRsaKey(kAlgRsa1, 1024);
  PublicKey pub = PublicKeyWith(*key, peer.n.get(), "1", B);
  std::mt19937_64 rng(2408);
  const Bytes sBE = RandomBlock(rng, B);
  EXPECT_EQ(VerifyBigEndian(*pub, Reversed(sBE), sBE), kOk);
}

TEST(RsaCloneTest, CopiesSignLikeTheSourceAndOutliveIt) {
  const PeerRsaKey& peer = Key1024();
  for (uint32_t id : {kAlgRsa1, kAlgRsa2}) {
    PrivateKey key = ImportedKey(id, peer, 1024, 1, 3);
    IDSPrivateKey* raw = nullptr;
    ASSERT_EQ(key->Clone(&raw), kOk);
    PrivateKey copy(raw);
    // The first byte has low nibble 6, so the same representative serves RSA2 as well as RSA1.
    const Bytes hash = {0x36, 0x99, 0x10};
    const Bytes s = SignBigEndian(*key, hash);
    PublicKey pub = Derive(*key);
    IDSPublicKey* pubRaw = nullptr;
    ASSERT_EQ(pub->Clone(&pubRaw), kOk);
    PublicKey pubCopy(pubRaw);
    // The source is destroyed before its copy is used, so a copy that still pointed into it would
    // fail here. The reference signature and the public key were taken beforehand.
    key.reset();
    EXPECT_EQ(SignBigEndian(*copy, hash), s);
    EXPECT_EQ(VerifyBigEndian(*pubCopy, hash, s), kOk);
    EXPECT_EQ(VerifyBigEndian(*Derive(*copy), hash, s), kOk);
  }
}

TEST(RsaVerifyTest, OnePublicKeyVerifiesOnSeveralThreadsAtOnce) {
  const PeerRsaKey& peer = Key1024();
  PrivateKey key = ImportedKey(kAlgRsa1, peer, 1024, 1);
  PublicKey pub = Derive(*key);
  std::mt19937_64 rng(2413);
  std::vector<Bytes> hashes;
  std::vector<Signature> sigs;
  for (int i = 0; i < 8; ++i) {
    Bytes block = RandomBlock(rng, 128);
    hashes.push_back(Reversed(block));
    sigs.push_back(NewSignature(*key));
    ASSERT_EQ(key->Sign(hashes.back().data(), 128, sigs.back().get()), kOk);
  }
  std::vector<int> failures(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop variable changes while the threads run; the rest is
    // shared by reference and outlives them through the joins below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        const size_t i = static_cast<size_t>(round + t) % hashes.size();
        // Each thread counts in its own element, so no lock is needed. That holds for a vector of
        // int, whose elements are separate objects, but not for a vector of bool.
        if (pub->Verify(hashes[i].data(), 128, sigs[i].get()) != kOk) ++failures[static_cast<size_t>(t)];
        // The neighbour's signature is genuine but belongs to another hash. In thread 3, round 7
        // uses hash 2 with signature 2 and then with signature 3, so matching and failing
        // verifications overlap on the shared key.
        const size_t j = (i + 1) % hashes.size();
        if (pub->Verify(hashes[i].data(), 128, sigs[j].get()) != kSignatureInvalid) ++failures[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// The first key comes with CRT parts and the second without them, so parts left over from the
// first import would lead to a signature that differs from the second peer's.
TEST(RsaSignTest, SecondImportReplacesTheKeyAndRing) {
  PrivateKey key = ImportedKey(kAlgRsa1, LoadPeerKey("rsa-1024-e3"), 1024, 1);
  const PeerRsaKey second = LoadPeerKey("rsa-1024");
  const Bytes blob = PrivateBlob0(second, 128);
  ASSERT_EQ(key->ImportKey(blob.data(), 256, 0, 0), kOk);
  std::mt19937_64 rng(2409);
  const Bytes block = RandomBlock(rng, 128);
  EXPECT_EQ(SignBigEndian(*key, Reversed(block)), PeerSignRaw(second, block));
}

}  // namespace
}  // namespace lumvarin::test
