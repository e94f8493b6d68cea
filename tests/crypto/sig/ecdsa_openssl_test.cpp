// ECDSA and EC-GDSA against OpenSSL on all seventeen curves: the built-in
// tables equal OpenSSL's EC_GROUP values, OpenSSL's ECDSA_do_verify accepts
// our signatures and ours accept ECDSA_do_sign's, and EC-GDSA equals an
// independent computation with BIGNUM and EC_POINT.
//
// The library reads a hash value as a little-endian number e reduced modulo
// n; OpenSSL reads the digest big-endian and keeps its leftmost bits(n)
// bits. The bridge hands OpenSSL e shifted so that exactly e survives.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/sig/curve_params.h"
#include "tests/crypto/sig/ecdsa_support.h"
#include "tests/support/bn_bridge.h"
#include "tests/support/vectors.h"

// The deprecated EC_KEY interface is the one with ECDSA_do_sign and
// ECDSA_do_verify on a raw digest.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace lumvarin {
namespace {

using Bytes = std::vector<uint8_t>;
using test::BnPtr;
using test::EcCurve;
using test::ScriptedRng;

struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct KeyFree {
  void operator()(EC_KEY* k) const { EC_KEY_free(k); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using GroupPtr = std::unique_ptr<EC_GROUP, GroupFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;
using KeyPtr = std::unique_ptr<EC_KEY, KeyFree>;
using SigPtr = std::unique_ptr<ECDSA_SIG, SigFree>;

BnPtr FromLe(const Bytes& le) { return BnPtr(BN_lebin2bn(le.data(), static_cast<int>(le.size()), nullptr)); }
BnPtr FromLe(const uint8_t* p, size_t n) { return BnPtr(BN_lebin2bn(p, static_cast<int>(n), nullptr)); }

Bytes ToLe(const BIGNUM* b, size_t len) {
  Bytes out(len);
  EXPECT_EQ(BN_bn2lebinpad(b, out.data(), static_cast<int>(len)), static_cast<int>(len));
  return out;
}

std::string Hex(const BIGNUM* b) {
  char* s = BN_bn2hex(b);
  std::string out = s;
  OPENSSL_free(s);
  return out;
}

const CurveParamsRecord& TableRow(const EcCurve& c) {
  if (c.subFamily == kSigSubFamilyRfc5639) return RFC5639CurveTable[static_cast<size_t>(Rfc5639CurveRow(c.bits))];
  if (c.binary) return FIPS1863BinaryCurveTable[static_cast<size_t>(Fips1863BinaryCurveRow(c.bits))];
  return FIPS1863PrimeCurveTable[static_cast<size_t>(Fips1863PrimeCurveRow(c.bits))];
}

// Random bytes; the buffer has room for one more, so that an empty hash
// still has an address.
Bytes RandomBytes(std::mt19937_64& gen, size_t len) {
  Bytes b(len);
  b.reserve(len + 1);
  for (auto& x : b) x = static_cast<uint8_t>(gen());
  return b;
}

// The digest OpenSSL turns into e: e big-endian in ceil(bits(n)/8) bytes,
// shifted left past the bits OpenSSL drops.
Bytes OpenSslDigest(const BIGNUM* e, const BIGNUM* n) {
  const int bits = BN_num_bits(n);
  const int len = (bits + 7) / 8;
  BnPtr shifted(BN_new());
  BN_lshift(shifted.get(), e, 8 * len - bits);
  Bytes out(static_cast<size_t>(len));
  BN_bn2binpad(shifted.get(), out.data(), len);
  return out;
}

// e = the little-endian hash value mod n.
BnPtr HashValue(const Bytes& hash, const BIGNUM* n, BN_CTX* ctx) {
  BnPtr e = FromLe(hash.data(), hash.size());
  BN_nnmod(e.get(), e.get(), n, ctx);
  return e;
}

class EcdsaOpenSsl : public ::testing::TestWithParam<EcCurve> {
 protected:
  void SetUp() override {
    group_.reset(EC_GROUP_new_by_curve_name(GetParam().nid));
    ASSERT_TRUE(group_);
    ctx_ = test::NewBnCtx();
  }
  const BIGNUM* Order() const { return EC_GROUP_get0_order(group_.get()); }

  // OpenSSL's key for our private key bytes.
  KeyPtr OpenSslKey(const Bytes& dLe) {
    KeyPtr key(EC_KEY_new());
    EC_KEY_set_group(key.get(), group_.get());
    BnPtr d = FromLe(dLe);
    EC_KEY_set_private_key(key.get(), d.get());
    PointPtr q(EC_POINT_new(group_.get()));
    EC_POINT_mul(group_.get(), q.get(), d.get(), nullptr, nullptr, ctx_.get());
    EC_KEY_set_public_key(key.get(), q.get());
    return key;
  }

  // The X || Y form of an OpenSSL point, L bytes each, little-endian.
  Bytes PointXY(const EC_POINT* p) {
    BnPtr x(BN_new());
    BnPtr y(BN_new());
    EXPECT_EQ(EC_POINT_get_affine_coordinates(group_.get(), p, x.get(), y.get(), ctx_.get()), 1);
    const size_t L = test::CoordBytes(GetParam().bits);
    Bytes out = ToLe(x.get(), L);
    const Bytes yb = ToLe(y.get(), L);
    out.insert(out.end(), yb.begin(), yb.end());
    return out;
  }

  GroupPtr group_;
  test::BnCtxPtr ctx_;
};

// Every value of the built-in row equals OpenSSL's EC_GROUP of that name.
TEST_P(EcdsaOpenSsl, TableEqualsOpenSslGroup) {
  const EcCurve& c = GetParam();
  const CurveParamsRecord& row = TableRow(c);
  const uint32_t L = test::CoordBytes(c.bits);
  EXPECT_EQ(row.bits, static_cast<uint32_t>(c.bits));
  for (uint32_t len : {row.bLength, row.gyLength, row.nLength, row.modulusLength}) EXPECT_EQ(len, L);
  EXPECT_EQ(row.gxLength, c.bits == 521 ? L - 1 : L);

  BnPtr p(BN_new());
  BnPtr a(BN_new());
  BnPtr b(BN_new());
  ASSERT_EQ(EC_GROUP_get_curve(group_.get(), p.get(), a.get(), b.get(), ctx_.get()), 1);
  EXPECT_EQ(Hex(FromLe(row.modulus, row.modulusLength).get()), Hex(p.get()));
  EXPECT_EQ(Hex(FromLe(row.b, row.bLength).get()), Hex(b.get()));
  EXPECT_EQ(Hex(FromLe(row.n, row.nLength).get()), Hex(Order()));
  EXPECT_EQ(BN_get_word(EC_GROUP_get0_cofactor(group_.get())), static_cast<BN_ULONG>(row.h));
  // a is kept as a small integer: p - 3 on the prime curves, 1 on the
  // binary ones.
  BnPtr small(BN_new());
  BN_set_word(small.get(), static_cast<BN_ULONG>(row.a < 0 ? -row.a : row.a));
  if (row.a < 0) BN_sub(small.get(), p.get(), small.get());
  EXPECT_EQ(Hex(small.get()), Hex(a.get()));

  BnPtr gx(BN_new());
  BnPtr gy(BN_new());
  ASSERT_EQ(EC_POINT_get_affine_coordinates(group_.get(), EC_GROUP_get0_generator(group_.get()), gx.get(),
                                            gy.get(), ctx_.get()),
            1);
  EXPECT_EQ(Hex(FromLe(row.gx, row.gxLength).get()), Hex(gx.get()));
  EXPECT_EQ(Hex(FromLe(row.gy, row.gyLength).get()), Hex(gy.get()));

  // The key object reports that base point.
  auto key = test::MakeEcKey(c, kSigSchemeEcdsa, nullptr);
  ASSERT_TRUE(key);
  Bytes g(2 * L + 1);
  uint32_t len = static_cast<uint32_t>(g.size());
  ASSERT_EQ(key->GetParam(0, g.data(), &len, 1), kOk);
  EXPECT_EQ(test::ToHex(Bytes(g.begin() + 1, g.end())), test::ToHex(PointXY(EC_GROUP_get0_generator(group_.get()))));
}

// Both directions with random keys and hashes of 0, 1, L and the limit
// bytes; one byte more is refused by signing and verification alike.
TEST_P(EcdsaOpenSsl, SignaturesCrossBothWays) {
  const EcCurve& c = GetParam();
  const uint32_t L = test::CoordBytes(c.bits);
  const uint32_t limit = test::HashLimit(c.bits);
  std::mt19937_64 gen(static_cast<uint64_t>(c.bits) * 7919u + c.subFamily);
  ScriptedRng rng(gen());
  auto key = test::MakeEcKey(c, kSigSchemeEcdsa, &rng);
  ASSERT_TRUE(key);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(key->GenerateKey(), kOk);
    Bytes d(L);
    uint32_t dLen = L;
    ASSERT_EQ(key->ExportKey(d.data(), &dLen, 0), kOk);
    KeyPtr ossl = OpenSslKey(d);
    auto pub = test::Derive(*key);
    ASSERT_TRUE(pub);
    EXPECT_EQ(test::ToHex(test::ExportPublic(*pub, kPointXY)), test::ToHex(PointXY(EC_KEY_get0_public_key(ossl.get()))));
    auto sig = test::MakeSignature(*key);
    for (uint32_t hashLen : {0u, 1u, L, limit}) {
      SCOPED_TRACE(testing::Message() << "round " << round << " hash " << hashLen);
      const Bytes hash = RandomBytes(gen, hashLen);
      const Bytes digest = OpenSslDigest(HashValue(hash, Order(), ctx_.get()).get(), Order());

      // Ours -> OpenSSL.
      ASSERT_EQ(key->Sign(hash.data(), hashLen, sig.get()), kOk);
      const Bytes ours = test::ExportSignature(*sig);
      SigPtr os(ECDSA_SIG_new());
      ECDSA_SIG_set0(os.get(), BN_lebin2bn(ours.data(), static_cast<int>(L), nullptr),
                     BN_lebin2bn(ours.data() + L, static_cast<int>(L), nullptr));
      EXPECT_EQ(ECDSA_do_verify(digest.data(), static_cast<int>(digest.size()), os.get(), ossl.get()), 1);
      EXPECT_EQ(pub->Verify(hash.data(), hashLen, sig.get()), kOk);

      // OpenSSL -> ours.
      SigPtr theirs(ECDSA_do_sign(digest.data(), static_cast<int>(digest.size()), ossl.get()));
      ASSERT_TRUE(theirs);
      Bytes both = ToLe(ECDSA_SIG_get0_r(theirs.get()), L);
      const Bytes s = ToLe(ECDSA_SIG_get0_s(theirs.get()), L);
      both.insert(both.end(), s.begin(), s.end());
      auto imported = test::MakeSignature(*key);
      ASSERT_EQ(imported->Import(both.data(), static_cast<uint32_t>(both.size()), 0, 0), kOk);
      EXPECT_EQ(pub->Verify(hash.data(), hashLen, imported.get()), kOk);
      // A changed hash value fails.
      Bytes other = hash;
      other.push_back(1);
      if (other.size() <= limit) {
        EXPECT_EQ(pub->Verify(other.data(), hashLen + 1, imported.get()), kSignatureInvalid);
      }
    }
    const Bytes tooLong = RandomBytes(gen, limit + 1);
    EXPECT_EQ(key->Sign(tooLong.data(), limit + 1, sig.get()), kOutOfRange);
    EXPECT_EQ(pub->Verify(tooLong.data(), limit + 1, sig.get()), kOutOfRange);
  }
}

// EC-GDSA (prime curves): s = (k r - e) d mod n and Q = d^-1 G by BIGNUM
// and EC_POINT; a signature computed there verifies here; and the EC-GDSA
// public key of d is the ECDSA public key of d^-1.
class EcgdsaOpenSsl : public EcdsaOpenSsl {};

TEST_P(EcgdsaOpenSsl, EqualsIndependentComputation) {
  const EcCurve& c = GetParam();
  const uint32_t L = test::CoordBytes(c.bits);
  const uint32_t limit = test::HashLimit(c.bits);
  const BIGNUM* n = Order();
  BN_CTX* ctx = ctx_.get();
  std::mt19937_64 gen(static_cast<uint64_t>(c.bits) * 104729u + c.subFamily);
  ScriptedRng rng(gen());
  auto key = test::MakeEcKey(c, kSigSchemeEcgdsa, &rng);
  ASSERT_TRUE(key);
  ASSERT_EQ(key->GenerateKey(), kOk);
  Bytes dLe(L);
  uint32_t dLen = L;
  ASSERT_EQ(key->ExportKey(dLe.data(), &dLen, 0), kOk);
  BnPtr d = FromLe(dLe);
  BnPtr dInv(BN_mod_inverse(nullptr, d.get(), n, ctx));
  ASSERT_TRUE(dInv);

  PointPtr q(EC_POINT_new(group_.get()));
  EC_POINT_mul(group_.get(), q.get(), dInv.get(), nullptr, nullptr, ctx);
  auto pub = test::Derive(*key);
  ASSERT_TRUE(pub);
  EXPECT_EQ(test::ToHex(test::ExportPublic(*pub, kPointXY)), test::ToHex(PointXY(q.get())));

  // ECDSA with d^-1 has the same public point.
  auto ecdsa = test::MakeEcKey(c, kSigSchemeEcdsa, nullptr);
  const Bytes dInvLe = ToLe(dInv.get(), L);
  ASSERT_EQ(ecdsa->ImportKey(dInvLe.data(), L, 1, 0), kOk);
  auto ecdsaPub = test::Derive(*ecdsa);
  ASSERT_TRUE(ecdsaPub);
  EXPECT_EQ(test::ToHex(test::ExportPublic(*ecdsaPub, kPointPrefixedXY)),
            test::ToHex(test::ExportPublic(*pub, kPointPrefixedXY)));

  // The EC-GDSA signature r || s (little-endian) of e with nonce k, by
  // OpenSSL's arithmetic: r = x(kG) mod n, s = (kr - e) d mod n.
  const auto peer_sign = [&](const BIGNUM* k, const BIGNUM* e) {
    PointPtr R(EC_POINT_new(group_.get()));
    EC_POINT_mul(group_.get(), R.get(), k, nullptr, nullptr, ctx);
    BnPtr x(BN_new()), r(BN_new()), s(BN_new());
    EC_POINT_get_affine_coordinates(group_.get(), R.get(), x.get(), nullptr, ctx);
    BN_nnmod(r.get(), x.get(), n, ctx);
    BN_mod_mul(s.get(), k, r.get(), n, ctx);
    BN_mod_sub(s.get(), s.get(), e, n, ctx);
    BN_mod_mul(s.get(), s.get(), d.get(), n, ctx);
    Bytes rs = ToLe(r.get(), L);
    const Bytes sb = ToLe(s.get(), L);
    rs.insert(rs.end(), sb.begin(), sb.end());
    return rs;
  };
  auto sig = test::MakeSignature(*key);
  for (uint32_t hashLen : {0u, 1u, L, limit}) {
    SCOPED_TRACE(testing::Message() << "hash " << hashLen);
    const Bytes hash = RandomBytes(gen, hashLen);
    BnPtr e = HashValue(hash, n, ctx);
    BnPtr k(BN_new());
    BN_rand_range(k.get(), n);
    if (BN_is_zero(k.get())) BN_one(k.get());
    rng.Push(ToLe(k.get(), L));
    ASSERT_EQ(key->Sign(hash.data(), hashLen, sig.get()), kOk);

    const Bytes want = peer_sign(k.get(), e.get());
    EXPECT_EQ(test::ToHex(test::ExportSignature(*sig)), test::ToHex(want));
    EXPECT_EQ(pub->Verify(hash.data(), hashLen, sig.get()), kOk);

    // The independent signature with another nonce verifies here.
    BN_rand_range(k.get(), n);
    if (BN_is_zero(k.get())) BN_one(k.get());
    const Bytes other = peer_sign(k.get(), e.get());
    auto imported = test::MakeSignature(*key);
    ASSERT_EQ(imported->Import(other.data(), static_cast<uint32_t>(other.size()), 0, 0), kOk);
    EXPECT_EQ(pub->Verify(hash.data(), hashLen, imported.get()), kOk);
    // The ECDSA key with the same point rejects the EC-GDSA signature.
    EXPECT_EQ(ecdsaPub->Verify(hash.data(), hashLen, imported.get()), kSignatureInvalid);
  }
}

// Points that pass the curve equation but are no public key: on a binary
// curve G + T, T the point (0, sqrt(b)) of order 2, has order 2n; on P-521 a
// coordinate plus p is the same residue in a non-canonical form. Both are
// refused as public keys and as base points, whatever the validate flag.
TEST(EcdsaOpenSslPoints, WrongOrderAndNonCanonicalRefused) {
  auto ctx = test::NewBnCtx();
  struct Case {
    const char* curve;
    bool addTwoTorsion;  // else x + p
    Status expect;
  };
  const Case cases[] = {
      {"B-163", true, kPointInvalid},
      {"B-571", true, kPointInvalid},
      {"P-521", false, kPointInvalid},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.curve);
    const EcCurve& c = *test::FindEcCurve(cs.curve);
    const size_t L = test::CoordBytes(c.bits);
    GroupPtr group(EC_GROUP_new_by_curve_name(c.nid));
    const EC_POINT* g = EC_GROUP_get0_generator(group.get());
    BnPtr x(BN_new());
    BnPtr y(BN_new());
    if (cs.addTwoTorsion) {
      PointPtr t(EC_POINT_new(group.get()));
      BnPtr zero(BN_new());
      BN_zero(zero.get());
      ASSERT_EQ(EC_POINT_set_compressed_coordinates(group.get(), t.get(), zero.get(), 0, ctx.get()), 1);
      PointPtr sum(EC_POINT_new(group.get()));
      ASSERT_EQ(EC_POINT_add(group.get(), sum.get(), g, t.get(), ctx.get()), 1);
      ASSERT_EQ(EC_POINT_is_on_curve(group.get(), sum.get(), ctx.get()), 1);
      EC_POINT_get_affine_coordinates(group.get(), sum.get(), x.get(), y.get(), ctx.get());
    } else {
      EC_POINT_get_affine_coordinates(group.get(), g, x.get(), y.get(), ctx.get());
      BnPtr p(BN_new());
      EC_GROUP_get_curve(group.get(), p.get(), nullptr, nullptr, ctx.get());
      BN_add(x.get(), x.get(), p.get());
      ASSERT_LE(BN_num_bytes(x.get()), static_cast<int>(L));
    }
    Bytes point{0x04};
    const Bytes xb = ToLe(x.get(), L);
    const Bytes yb = ToLe(y.get(), L);
    point.insert(point.end(), xb.begin(), xb.end());
    point.insert(point.end(), yb.begin(), yb.end());

    auto key = test::MakeEcKey(c, kSigSchemeEcdsa, nullptr);
    ASSERT_TRUE(key);
    for (uint8_t validate : {0, 1}) {
      IDSPublicKey* raw = nullptr;
      ASSERT_EQ(key->CreatePublicKey(&raw), kOk);
      test::PublicKey pub(raw);
      EXPECT_EQ(pub->ImportKey(point.data(), static_cast<uint32_t>(point.size()), validate, 1), cs.expect);
    }
    Bytes before(2 * L + 1);
    uint32_t len = static_cast<uint32_t>(before.size());
    ASSERT_EQ(key->GetParam(0, before.data(), &len, 1), kOk);
    EXPECT_EQ(key->SetParam(0, point.data(), static_cast<uint32_t>(point.size()), 1), cs.expect);
    Bytes after(2 * L + 1);
    ASSERT_EQ(key->GetParam(0, after.data(), &len, 1), kOk);
    EXPECT_EQ(after, before);
  }
}

std::string CurveName(const ::testing::TestParamInfo<EcCurve>& info) {
  std::string name = info.param.name;
  std::erase(name, '-');
  return name;
}

std::vector<EcCurve> PrimeCurves() {
  std::vector<EcCurve> out;
  for (const EcCurve& c : test::kEcCurves) {
    if (!c.binary) out.push_back(c);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Curves, EcdsaOpenSsl, ::testing::ValuesIn(test::kEcCurves), CurveName);
INSTANTIATE_TEST_SUITE_P(PrimeCurves, EcgdsaOpenSsl, ::testing::ValuesIn(PrimeCurves()), CurveName);

}  // namespace
}  // namespace lumvarin
