// DSTU 4145 private keys, pre-signature nonces and their Fe imported out of
// range or out of step: whatever the string, a key signs with the d it
// derives its public key from and a nonce with the e its Fe comes from, so
// every signature made verifies under the derived key, or the import or the
// signature is refused. OpenSSL's BN gives the values modulo n the imports
// must keep; the known signatures give the Fe of each e.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crypto/core/released.h"
#include "crypto/sig/factory.h"
#include "crypto/sig/signature.h"
#include "tests/support/bn_bridge.h"
#include "tests/support/vectors.h"
#include "tests/support/xorshift_rng.h"

namespace lumvarin {
namespace {

using test::BnPtr;
using test::ToHex;
using test::XorShiftRng;
using Bytes = std::vector<uint8_t>;
using PrivateKey = Released<IDSPrivateKey>;
using PublicKey = Released<IDSPublicKey>;
using Signature = Released<ISignature>;

uint32_t Len(const Bytes& b) { return static_cast<uint32_t>(b.size()); }

BnPtr FromLe(const Bytes& b) { return BnPtr(BN_lebin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }

// b as `len` little-endian bytes (b fits).
Bytes ToLe(const BIGNUM* b, size_t len) {
  Bytes out(len);
  EXPECT_EQ(BN_bn2lebinpad(b, out.data(), static_cast<int>(len)), static_cast<int>(len));
  return out;
}

// a n + c (c > -n), n << shift and 2^bits - 1 as little-endian strings of
// len bytes.
Bytes Linear(const Bytes& n, unsigned a, int c, size_t len) {
  BnPtr v = FromLe(n);
  EXPECT_EQ(BN_mul_word(v.get(), a), 1);
  EXPECT_EQ(c < 0 ? BN_sub_word(v.get(), static_cast<BN_ULONG>(-c)) : BN_add_word(v.get(), static_cast<BN_ULONG>(c)), 1);
  return ToLe(v.get(), len);
}
Bytes Shifted(const Bytes& n, int shift, size_t len) {
  BnPtr v = FromLe(n);
  EXPECT_EQ(BN_lshift(v.get(), v.get(), shift), 1);
  return ToLe(v.get(), len);
}
Bytes AllOnes(int bits, size_t len) {
  BnPtr v = test::NewBn();
  EXPECT_EQ(BN_set_bit(v.get(), bits), 1);
  EXPECT_EQ(BN_sub_word(v.get(), 1), 1);
  return ToLe(v.get(), len);
}

// x mod n as len bytes, and whether it is zero.
Bytes Mod(const Bytes& x, const Bytes& n, size_t len) {
  BnPtr r = test::NewBn(), xv = FromLe(x), nv = FromLe(n);
  test::BnCtxPtr ctx = test::NewBnCtx();
  EXPECT_EQ(BN_mod(r.get(), xv.get(), nv.get(), ctx.get()), 1);
  return ToLe(r.get(), len);
}
bool IsZeroBytes(const Bytes& b) {
  for (uint8_t v : b) {
    if (v != 0) return false;
  }
  return true;
}
bool Below(const Bytes& x, const Bytes& n) { return BN_cmp(FromLe(x).get(), FromLe(n).get()) < 0; }

struct Curve {
  int m;
  Bytes n;
  size_t L, B;
};

std::vector<Curve> Curves() {
  std::vector<Curve> out;
  for (const test::VectorRecord& r : test::LoadVectors("dstu4145-curves.txt")) {
    const int m = static_cast<int>(r.Number("M"));
    if (m != 163 && m != 257 && m != 431) continue;
    out.push_back({m, r.Bytes("N_LE"), static_cast<size_t>((m + 7) / 8), static_cast<size_t>(8 * ((m + 31) / 32))});
  }
  EXPECT_EQ(out.size(), 3u);
  return out;
}

PrivateKey MakeKey(int bits, IRNG* rng) {
  IDSPrivateKey* raw = nullptr;
  EXPECT_EQ(CreateSigner(kAlgDstu4145, rng, bits, 0, 0, &raw), kOk);
  return PrivateKey(raw);
}

Bytes ExportedKey(const IDSPrivateKey& key, size_t len) {
  Bytes out(len);
  uint32_t n = Len(out);
  EXPECT_EQ(key.ExportKey(out.data(), &n, 0), kOk);
  return out;
}

// Signs hash and checks the outcome under the key's derived public key:
// kOk only for a signature that verifies, otherwise kPreSignatureMissing.
// The signature bytes on kOk, else none.
Bytes SignChecked(IDSPrivateKey& key, const Bytes& hash) {
  IDSPublicKey* raw = nullptr;
  EXPECT_EQ(key.DerivePublicKey(&raw), kOk);
  PublicKey pub(raw);
  if (!pub) return {};
  ISignature* sigRaw = nullptr;
  EXPECT_EQ(pub->CreateSignature(&sigRaw), kOk);
  Signature sig(sigRaw);
  const Status st = key.Sign(hash.data(), Len(hash), sig.get());
  if (st != kOk) {
    EXPECT_EQ(st, kPreSignatureMissing);
    return {};
  }
  EXPECT_EQ(pub->Verify(hash.data(), Len(hash), sig.get()), kOk)
      << "Sign returned kOk for a signature the verifier refuses";
  Bytes out(static_cast<size_t>(sig->GetSize()));
  uint32_t len = Len(out);
  EXPECT_EQ(sig->Export(out.data(), &len, 0, 0), kOk);
  return out;
}

// Signs hash with the key's ready pre-signature, which must sign; the
// signature bytes, or none.
Bytes SignAndVerify(IDSPrivateKey& key, const Bytes& hash) {
  Bytes out = SignChecked(key, hash);
  EXPECT_FALSE(out.empty()) << "no signature";
  return out;
}

// s cut or zero-extended to `from` bytes, then non-zero bytes up to
// `longest`.
Bytes FilledAbove(Bytes s, size_t from, size_t longest) {
  s.resize(from, 0);
  for (size_t i = from; i < longest; ++i) s.push_back(static_cast<uint8_t>(0x5A ^ i) | 1);
  return s;
}

// Keys from strings up to the longest import, with and without the range
// check: the key is the string's low W = ceil(m/32) + 1 words, bytes above
// them left out, kept modulo n (refused when that is 0, and when it is not
// below n under the check), and it signs what it derives.
TEST(Dstu4145Import, KeysOutOfRangeSignWhatTheyDerive) {
  const Bytes hash(32, 0x5C);
  for (const Curve& c : Curves()) {
    const size_t D = (static_cast<size_t>(c.m) + 31) / 32;  // words of an element's value
    const size_t keyBytes = 4 * (D + 1);                     // the key's words: one more
    Bytes guardBit(keyBytes, 0);                             // the bit just above the value's
    guardBit[0] = 7;
    guardBit[4 * D] = 1;
    Bytes topBit(c.B, 0);
    topBit[0] = 1;
    topBit[c.B - 1] = 0x80;
    const struct {
      const char* what;
      Bytes d;
    } cases[] = {
        {"n - 1", Linear(c.n, 1, -1, c.L)},
        {"n + 1", Linear(c.n, 1, 1, c.L)},
        {"2n + 5", Linear(c.n, 2, 5, c.L)},
        {"2^m - 1", AllOnes(c.m, c.L)},
        {"a bit above the value words", guardBit},
        {"1 + the top bit of the longest string", topBit},
        {"the longest string of ones", Bytes(c.B, 0xFF)},
        {"n shifted to the high words", Shifted(c.n, static_cast<int>(32 * D), c.B)},
        {"3n", Linear(c.n, 3, 0, c.L)},
        {"n - 1 in the key words, bytes above", FilledAbove(Linear(c.n, 1, -1, c.L), keyBytes, c.B)},
        {"n in the key words, bytes above", FilledAbove(Linear(c.n, 1, 0, c.L), keyBytes, c.B)},
        {"n + 1 in the key words, a byte above", FilledAbove(Linear(c.n, 1, 1, c.L), keyBytes, keyBytes + 1)},
        {"0 in the key words, bytes above", FilledAbove({}, keyBytes, c.B)},
    };
    XorShiftRng rng(static_cast<uint64_t>(c.m));
    for (const auto& k : cases) {
      const Bytes& d = k.d;
      const Bytes low(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(std::min(d.size(), keyBytes)));
      const Bytes reduced = Mod(low, c.n, c.L);
      for (const uint8_t check : {uint8_t{0}, uint8_t{1}}) {
        SCOPED_TRACE("m = " + std::to_string(c.m) + ", d = " + k.what + ", check " + std::to_string(check));
        const bool valid = !IsZeroBytes(reduced) && (check == 0 || Below(low, c.n));
        PrivateKey key = MakeKey(c.m, &rng);
        ASSERT_TRUE(key);
        const Status st = key->ImportKey(d.data(), Len(d), check, 0);
        EXPECT_EQ(st, valid ? kOk : kPrivateKeyInvalid);
        if (st != kOk) continue;
        EXPECT_EQ(ToHex(ExportedKey(*key, c.L)), ToHex(reduced));
        EXPECT_EQ(key->PrepareSign(), kOk);
        SignAndVerify(*key, hash);
      }
    }
  }
}

// One nonce e of the table below, on a key of d.
void ExpectNonceSigns(const Curve& c, const Bytes& d, const Bytes& e, const Bytes& hash, IRNG& rng) {
  const Bytes reduced = Mod(e, c.n, c.L);
  const bool none = IsZeroBytes(e);
  const bool refused = !none && IsZeroBytes(reduced);

  // e alone: PrepareSign computes Fe from it (or draws a pair for none).
  PrivateKey key = MakeKey(c.m, &rng);
  ASSERT_TRUE(key);
  ASSERT_EQ(key->ImportKey(d.data(), Len(d), 1, 0), kOk);
  IPreSignature* pre = key->GetPreSignature();
  ASSERT_EQ(pre->ImportPart(0, e.data(), Len(e), 0), refused ? kPreSignatureMissing : kOk);
  if (refused) {
    const Bytes zeros(2 * c.L, 0);
    ASSERT_EQ(pre->Import(zeros.data(), Len(zeros)), kOk);
    Bytes pair = e;
    pair.insert(pair.end(), c.L, 0x11);
    EXPECT_EQ(pre->Import(pair.data(), Len(pair)), kPreSignatureMissing);
    Bytes kept(2 * c.L);
    uint32_t len = Len(kept);
    ASSERT_EQ(pre->Export(kept.data(), &len), kOk);
    EXPECT_EQ(ToHex(kept), ToHex(zeros));  // the refused import changed nothing
    return;
  }
  ASSERT_EQ(pre->ImportPart(1, nullptr, 0, 0), kOk);
  ASSERT_EQ(key->PrepareSign(), kOk);
  Bytes pair(2 * c.L);
  uint32_t len = Len(pair);
  ASSERT_EQ(pre->Export(pair.data(), &len), kOk);
  if (!none) {
    EXPECT_EQ(ToHex(Bytes(pair.begin(), pair.begin() + c.L)), ToHex(reduced));
  }
  const Bytes first = SignAndVerify(*key, hash);

  // The same e, unreduced, with its Fe, on a second key of the same d.
  PrivateKey second = MakeKey(c.m, &rng);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->ImportKey(d.data(), Len(d), 1, 0), kOk);
  ASSERT_EQ(second->PrepareSign(), kOk);
  Bytes given = e;
  given.insert(given.end(), pair.begin() + c.L, pair.end());
  ASSERT_EQ(second->GetPreSignature()->Import(given.data(), Len(given)), kOk);
  if (none) {
    // An Fe without its e: s would be r d, which no key verifies.
    IDSPublicKey* pubRaw = nullptr;
    ASSERT_EQ(second->DerivePublicKey(&pubRaw), kOk);
    PublicKey pub(pubRaw);
    ISignature* sigRaw = nullptr;
    ASSERT_EQ(pub->CreateSignature(&sigRaw), kOk);
    Signature sig(sigRaw);
    EXPECT_EQ(second->Sign(hash.data(), Len(hash), sig.get()), kPreSignatureMissing);
    return;
  }
  EXPECT_EQ(ToHex(SignAndVerify(*second, hash)), ToHex(first));
}

// Nonces imported as a part (Fe then computed from e) or with their Fe:
// e is kept modulo n, a non-zero multiple of n is refused, and a zero e
// never signs. Both ways give the same signature for the same e.
TEST(Dstu4145Import, NoncesOutOfRangeSignOnlyValidSignatures) {
  const Bytes hash(32, 0xA3);
  for (const Curve& c : Curves()) {
    const Bytes d = Linear(c.n, 0, 12345, c.L);
    const struct {
      const char* what;
      Bytes e;
    } cases[] = {
        {"0", Bytes(c.L, 0)},
        {"n - 1", Linear(c.n, 1, -1, c.L)},
        {"n", Linear(c.n, 1, 0, c.L)},
        {"n + 1", Linear(c.n, 1, 1, c.L)},
        {"2n + 5", Linear(c.n, 2, 5, c.L)},
        {"2^m - 1", AllOnes(c.m, c.L)},
    };
    XorShiftRng rng(static_cast<uint64_t>(c.m) + 1);
    for (const auto& k : cases) {
      SCOPED_TRACE("m = " + std::to_string(c.m) + ", e = " + k.what);
      ExpectNonceSigns(c, d, k.e, hash, rng);
    }
  }
}

// The pre-signature as Export writes it.
Bytes ExportedPair(const IPreSignature& pre, size_t L) {
  Bytes out(2 * L);
  uint32_t len = Len(out);
  EXPECT_EQ(pre.Export(out.data(), &len), kOk);
  return out;
}

// A known signature's e imported with its own Fe and with Fe values that do
// not belong to it, as one pair and as two parts, over a ready pre-signature:
// only the right Fe signs (the known signature); an Fe with bits at or above
// m is refused at import, nothing changed; any other wrong Fe is refused by
// Sign, which leaves the pre-signature as it was, so that the right Fe then
// still signs.
TEST(Dstu4145Import, ImportedFeSignsOnlyWhenItIsTheNoncesX) {
  std::vector<test::VectorRecord> records = test::LoadVectors("dstu4145-sign.txt");
  ASSERT_FALSE(records.empty());
  XorShiftRng rng(77);
  for (size_t i = 0; i < records.size(); ++i) {
    const test::VectorRecord& rec = records[i];
    const int m = static_cast<int>(rec.Number("M"));
    const size_t L = static_cast<size_t>((m + 7) / 8);
    const size_t B = static_cast<size_t>(8 * ((m + 31) / 32));
    const Bytes d = rec.Bytes("D"), e = rec.Bytes("E"), fe = rec.Bytes("FE"), hash = rec.Bytes("HASH");
    // Another record of the same curve: its Fe is x of another e.
    const test::VectorRecord& other = records[i % 3 == 2 ? i - 2 : i + 1];
    ASSERT_EQ(other.Number("M"), rec.Number("M"));
    ASSERT_NE(ToHex(other.Bytes("E")), ToHex(e));

    Bytes offByOne = fe;
    offByOne[static_cast<size_t>(m / 16)] ^= 0x10;  // a bit in the middle
    Bytes bitAtM = fe;
    bitAtM[static_cast<size_t>(m / 8)] |= static_cast<uint8_t>(1u << (m % 8));
    Bytes topOfLongest(B, 0);
    std::copy(fe.begin(), fe.end(), topOfLongest.begin());
    topOfLongest[B - 1] = 0x80;
    const struct {
      const char* what;
      Bytes fe;
      bool signs;     // the known signature
      bool imports;   // else kPreSignatureMissing at import
    } cases[] = {
        {"the right Fe", fe, true, true},
        {"Fe off by one bit", offByOne, false, true},
        {"Fe = 0", Bytes(L, 0), false, true},
        {"Fe with a bit at m", bitAtM, false, false},
        {"Fe with the top bit of the longest part", topOfLongest, false, false},
        {"Fe of another e", other.Bytes("FE"), false, true},
    };
    for (const auto& k : cases) {
      for (const bool parts : {false, true}) {
        if (!parts && k.fe.size() > L) continue;  // a pair holds L bytes of Fe
        SCOPED_TRACE("m = " + std::to_string(m) + " count " + rec.Text("COUNT") + ", " + k.what +
                     (parts ? ", as parts" : ", as a pair"));
        PrivateKey key = MakeKey(m, &rng);
        ASSERT_TRUE(key);
        ASSERT_EQ(key->ImportKey(d.data(), Len(d), 1, 0), kOk);
        ASSERT_EQ(key->PrepareSign(), kOk);
        IPreSignature* pre = key->GetPreSignature();
        const Bytes fresh = ExportedPair(*pre, L);

        const Status want = k.imports ? kOk : kPreSignatureMissing;
        if (parts) {
          ASSERT_EQ(pre->ImportPart(0, e.data(), Len(e), 0), kOk);
          const Bytes held = ExportedPair(*pre, L);
          ASSERT_EQ(pre->ImportPart(1, k.fe.data(), Len(k.fe), 0), want);
          if (!k.imports) {
            EXPECT_EQ(ToHex(ExportedPair(*pre, L)), ToHex(held));
          }
        } else {
          Bytes pair = e;
          pair.insert(pair.end(), k.fe.begin(), k.fe.end());
          ASSERT_EQ(pre->Import(pair.data(), Len(pair)), want);
          if (!k.imports) {
            EXPECT_EQ(ToHex(ExportedPair(*pre, L)), ToHex(fresh));
          }
        }
        // A refused pair import kept the fresh pre-signature, which signs.
        const bool freshKept = !k.imports && !parts;
        const Bytes before = ExportedPair(*pre, L);
        const Bytes sig = SignChecked(*key, hash);
        if (k.signs) {
          EXPECT_EQ(ToHex(sig), ToHex(rec.Bytes("SIG")));
          continue;
        }
        EXPECT_EQ(sig.empty(), !freshKept);
        if (freshKept) continue;
        // The refusal used nothing: the pair is still there, and with its
        // right Fe it gives the known signature.
        EXPECT_EQ(ToHex(ExportedPair(*pre, L)), ToHex(before));
        ASSERT_EQ(pre->ImportPart(1, fe.data(), Len(fe), 0), kOk);
        EXPECT_EQ(ToHex(SignChecked(*key, hash)), ToHex(rec.Bytes("SIG")));
      }
    }
  }
}

}  // namespace
}  // namespace lumvarin
