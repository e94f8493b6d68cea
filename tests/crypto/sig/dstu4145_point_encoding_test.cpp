// The public-key encodings of the DSTU 4145 verification key against
// OpenSSL's EC_POINT_point2oct / EC_POINT_oct2point on the same curves: the
// uncompressed 04 form and the prefixed compressed form (02/03 and x, the
// selector bit being bit 0 of y/x, as in X9.62) are OpenSSL's with every
// coordinate little-endian, and OpenSSL's compressed strings import to the
// same point.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "crypto/rng/irng.h"
#include "crypto/sig/curve_params.h"
#include "crypto/sig/factory.h"
#include "crypto/sig/signature.h"
#include "tests/crypto/sig/key_export_support.h"
#include "tests/support/vectors.h"
#include "tests/support/xorshift_rng.h"

namespace lumvarin {
namespace {

using test::ExportPoint;
using test::ToHex;
using Bytes = std::vector<uint8_t>;

using test::XorShiftRng;

// Lets unique_ptr own library objects, which are given back through Release and not deleted; the
// cast discards the returned status.
struct Releaser {
  template <class T>
  void operator()(T* p) const {
    static_cast<void>(p->Release());
  }
};

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
BnPtr Le(const uint8_t* bytes, size_t len) {
  return BnPtr(BN_lebin2bn(bytes, static_cast<int>(len), nullptr), BN_free);
}

Bytes Reversed(Bytes b) {
  std::reverse(b.begin(), b.end());
  return b;
}

TEST(Dstu4145PointEncoding, AgreesWithOpenSsl) {
  for (const int m : {163, 257, 431}) {
    SCOPED_TRACE("m = " + std::to_string(m));
    const CurveParamsRecord& row = DSTU4145CurveTable[static_cast<size_t>(Dstu4145CurveRow(m))];
    // None of the three degrees is a multiple of 8, so the top byte of a coordinate is partly
    // unused: L is 21, 33 and 54 bytes.
    const size_t L = (row.bits + 7) / 8;
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    BnPtr f = Le(row.modulus, row.modulusLength), a(BN_new(), BN_free), b = Le(row.b, row.bLength);
    ASSERT_EQ(BN_set_word(a.get(), static_cast<BN_ULONG>(row.a)), 1);
    // f holds the reduction polynomial as a bit string, and with a and b it fixes the curve y^2 +
    // xy = x^3 + ax^2 + b. No generator is set, because encoding, decoding and comparing points
    // need only the curve equation.
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(
        EC_GROUP_new_curve_GF2m(f.get(), a.get(), b.get(), ctx.get()), EC_GROUP_free);
    ASSERT_TRUE(group);

    XorShiftRng rng(static_cast<uint64_t>(m));
    IDSPrivateKey* raw = nullptr;
    ASSERT_EQ(CreateSigner(kAlgDstu4145, &rng, m, 0, 0, &raw), kOk);
    std::unique_ptr<IDSPrivateKey, Releaser> key(raw);
    IDSPublicKey* praw = nullptr;
    ASSERT_EQ(key->CreatePublicKey(&praw), kOk);
    // One public-key object takes all eight imports of a curve, so each import must replace the
    // point left by the one before.
    std::unique_ptr<IDSPublicKey, Releaser> imported(praw);
    for (int i = 0; i < 8; ++i) {
      ASSERT_EQ(key->GenerateKey(), kOk);
      IDSPublicKey* draw = nullptr;
      ASSERT_EQ(key->DerivePublicKey(&draw), kOk);
      std::unique_ptr<IDSPublicKey, Releaser> pub(draw);
      const Bytes xy = ExportPoint(*pub, kPointXY);
      ASSERT_EQ(xy.size(), 2 * L);
      const Bytes x(xy.begin(), xy.begin() + static_cast<long>(L)), y(xy.begin() + static_cast<long>(L), xy.end());

      std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> p(EC_POINT_new(group.get()), EC_POINT_free);
      // The temporary BIGNUMs made by Le live until the call has returned, and OpenSSL copies
      // their values into p.
      ASSERT_EQ(EC_POINT_set_affine_coordinates(group.get(), p.get(), Le(x.data(), L).get(), Le(y.data(), L).get(),
                                                ctx.get()),
                1);
      ASSERT_EQ(EC_POINT_is_on_curve(group.get(), p.get(), ctx.get()), 1);
      // The buffer fits the longest form, 2L + 1 bytes, and is then cut to what was written: for m
      // = 257, 67 bytes uncompressed and 34 compressed.
      auto oct = [&](point_conversion_form_t form) {
        Bytes out(2 * L + 1);
        const size_t n = EC_POINT_point2oct(group.get(), p.get(), form, out.data(), out.size(), ctx.get());
        out.resize(n);
        return out;
      };
      const Bytes uncompressed = oct(POINT_CONVERSION_UNCOMPRESSED);
      const Bytes compressed = oct(POINT_CONVERSION_COMPRESSED);
      // Ours: 04 X Y and 02/03 x with little-endian coordinates.
      const Bytes ours04 = ExportPoint(*pub, kPointPrefixedXY);
      // The prefix byte is skipped and X and Y are reversed one at a time; reversing the whole
      // string would also swap the two coordinates.
      EXPECT_EQ(ToHex(ours04),
                "04" + ToHex(Reversed(Bytes(uncompressed.begin() + 1, uncompressed.begin() + 1 + static_cast<long>(L)))) +
                    ToHex(Reversed(Bytes(uncompressed.begin() + 1 + static_cast<long>(L), uncompressed.end()))));
      const Bytes ours03 = ExportPoint(*pub, kPointPrefixedCompressed);
      ASSERT_EQ(ours03.size(), compressed.size());
      // The prefix carries the selector bit and is a single byte with no byte order, so it is
      // compared apart from x.
      EXPECT_EQ(ours03[0], compressed[0]);
      EXPECT_EQ(ToHex(Bytes(ours03.begin() + 1, ours03.end())), ToHex(Reversed(Bytes(compressed.begin() + 1, compressed.end()))));

      // OpenSSL's compressed string, its x turned little-endian, imports to
      // the same point; so does OpenSSL's decoding of our string.
      Bytes in = {compressed[0]};
      const Bytes xle = Reversed(Bytes(compressed.begin() + 1, compressed.end()));
      in.insert(in.end(), xle.begin(), xle.end());
      ASSERT_EQ(imported->ImportKey(in.data(), static_cast<uint32_t>(in.size()), 1, 1), kOk);
      // Comparing X and Y, not x alone, also checks the selector bit: the points sharing this x
      // are (x, y) and (x, x + y), and the wrong bit would give the second.
      EXPECT_EQ(ToHex(ExportPoint(*imported, kPointXY)), ToHex(xy));
      Bytes ours_be = {ours03[0]};
      const Bytes xbe = Reversed(Bytes(ours03.begin() + 1, ours03.end()));
      ours_be.insert(ours_be.end(), xbe.begin(), xbe.end());
      std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> q(EC_POINT_new(group.get()), EC_POINT_free);
      ASSERT_EQ(EC_POINT_oct2point(group.get(), q.get(), ours_be.data(), ours_be.size(), ctx.get()), 1);
      // EC_POINT_cmp gives 0 for equal points, 1 for different ones and -1 on error, so expecting
      // 0 rules out both failures.
      EXPECT_EQ(EC_POINT_cmp(group.get(), p.get(), q.get(), ctx.get()), 0);
    }
  }
}

}  // namespace
}  // namespace lumvarin
