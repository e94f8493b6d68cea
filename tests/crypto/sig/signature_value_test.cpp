// Signature values, byte-string loading and the DSTU 4145 curve table; the
// table is checked against OpenSSL's binary-curve arithmetic (G on the curve,
// n*G at infinity, h*n of m or m + 1 bits).
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/core/released.h"
#include "crypto/sig/byte_loading.h"
#include "crypto/sig/curve_params.h"
#include "crypto/sig/ec_signature.h"
#include "tests/support/vectors.h"

namespace lumvarin {
namespace {

using test::FromHex;
using test::ToHex;
using Bytes = std::vector<uint8_t>;

constexpr int kDegrees[] = {163, 167, 173, 179, 191, 233, 257, 307, 367, 431};

using Signature = Released<ISignature>;

Bytes ExportSig(const ISignature& sig, uint8_t swap = 0, uint8_t be = 0) {
  Bytes out(static_cast<size_t>(sig.GetSize()));
  uint32_t len = static_cast<uint32_t>(out.size());
  EXPECT_EQ(sig.Export(out.data(), &len, swap, be), kOk);
  return out;
}

uint32_t Len(const Bytes& b) { return static_cast<uint32_t>(b.size()); }

// Signature values: lengths, halves, byte orders.
TEST(ECSignature, ImportExportForms) {
  ISignature* raw = nullptr;
  ASSERT_EQ(NewECSignature<257>(&raw), kOk);
  ASSERT_NE(raw, nullptr);
  Signature sig(raw);
  EXPECT_EQ(sig->GetSize(), 66);
  EXPECT_EQ(ToHex(ExportSig(*sig)), std::string(132, '0'));
  Bytes in(64);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i + 1);
  ASSERT_EQ(sig->Import(in.data(), 64, 0, 0), kOk);
  Bytes out = ExportSig(*sig);
  EXPECT_EQ(ToHex(Bytes(out.begin(), out.begin() + 32)), ToHex(Bytes(in.begin(), in.begin() + 32)));
  EXPECT_EQ(ToHex(Bytes(out.begin() + 33, out.begin() + 65)), ToHex(Bytes(in.begin() + 32, in.end())));
  ASSERT_EQ(sig->Import(in.data(), 64, 1, 0), kOk);
  out = ExportSig(*sig);
  EXPECT_EQ(ToHex(Bytes(out.begin(), out.begin() + 32)), ToHex(Bytes(in.begin() + 32, in.end())));
  // Round trips in every form.
  for (uint8_t swap = 0; swap < 2; ++swap) {
    for (uint8_t be = 0; be < 2; ++be) {
      ASSERT_EQ(sig->Import(in.data(), 64, 0, 0), kOk);
      const Bytes plain = ExportSig(*sig);
      const Bytes form = ExportSig(*sig, swap, be);
      ASSERT_EQ(sig->Import(form.data(), Len(form), swap, be), kOk);
      EXPECT_EQ(ToHex(ExportSig(*sig)), ToHex(plain));
    }
  }
  const Bytes big(131, 0);
  EXPECT_EQ(sig->Import(big.data(), 130, 0, 0), kOk);
  EXPECT_EQ(sig->Import(big.data(), 131, 0, 0), kOutOfRange);
  EXPECT_EQ(sig->Import(big.data(), 129, 0, 0), kOptionNotAccepted);
  EXPECT_EQ(sig->Import(big.data(), 0, 0, 0), kOk);
  EXPECT_EQ(sig->Import(nullptr, 0, 0, 0), kNullPointer);
  // Big-endian halves: a zero inside counts, leading zeros do not.
  const Bytes be = FromHex("000100020003");
  ASSERT_EQ(sig->Import(be.data(), 6, 0, 1), kOk);
  out = ExportSig(*sig);
  EXPECT_EQ(ToHex(Bytes(out.begin(), out.begin() + 3)), "000100");
  EXPECT_EQ(ToHex(Bytes(out.begin() + 33, out.begin() + 36)), "030002");
  out = ExportSig(*sig, 0, 1);
  EXPECT_EQ(ToHex(Bytes(out.begin() + 30, out.begin() + 33)), "000100");
  EXPECT_EQ(ToHex(Bytes(out.begin() + 63, out.end())), "020003");
  uint32_t len = 65;
  EXPECT_EQ(sig->Export(out.data(), &len, 0, 0), kOutOfRange);
  EXPECT_EQ(len, 66u);
  len = 0;
  EXPECT_EQ(sig->Export(nullptr, &len, 0, 0), kNullPointer);
  EXPECT_EQ(len, 66u);
}

// A half longer than L bytes: zero beyond L loads the value in full; a
// non-zero byte beyond L, in either byte order, is refused and changes
// nothing, where a load of the low words alone would pass a truncated value.
TEST(ECSignature, LongHalvesAreNeverTruncated) {
  TECSignature<257> sig;
  Bytes in(130, 0);
  for (size_t i = 0; i < 33; ++i) {
    in[i] = static_cast<uint8_t>(0x80 + i);
    in[65 + i] = static_cast<uint8_t>(0x10 + i);
  }
  ASSERT_EQ(sig.Import(in.data(), 130, 0, 0), kOk);
  EXPECT_EQ(ToHex(reinterpret_cast<const uint8_t*>(sig.r.words), 33), ToHex(Bytes(in.begin(), in.begin() + 33)));
  EXPECT_EQ(ToHex(reinterpret_cast<const uint8_t*>(sig.s.words), 33),
            ToHex(Bytes(in.begin() + 65, in.begin() + 98)));
  const TBigNum<257> r0 = sig.r, s0 = sig.s;
  struct Case {
    size_t index;  // the stray byte
    uint8_t bigEndian;
  };
  for (const Case c : {Case{33, 0}, Case{40, 0}, Case{64, 0}, Case{65 + 33, 0}, Case{65 + 64, 0},
                       Case{0, 1}, Case{31, 1}, Case{65, 1}}) {
    SCOPED_TRACE(c.index);
    Bytes bad = c.bigEndian != 0 ? Bytes(130, 0) : in;
    bad[c.index] = 1;
    EXPECT_EQ(sig.Import(bad.data(), 130, 0, c.bigEndian), kOutOfRange);
    EXPECT_TRUE(std::equal(std::begin(sig.r.words), std::end(sig.r.words), std::begin(r0.words)));
    EXPECT_TRUE(std::equal(std::begin(sig.s.words), std::end(sig.s.words), std::begin(s0.words)));
  }
  // Big-endian: the leading bytes beyond L are the ones that must be zero.
  Bytes be(130, 0);
  be[64] = 7;
  be[32] = 9;  // byte L - 1 from the low end: still inside the half
  ASSERT_EQ(sig.Import(be.data(), 130, 0, 1), kOk);
  EXPECT_EQ(sig.r.words[0], 7u);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(sig.r.words)[32], 9u);
}

TEST(ByteLoading, LimitsAndZeroFill) {
  TBigNum<257> num;
  std::fill(std::begin(num.words), std::end(num.words), 0xFFFFFFFFu);
  const Bytes longest(72, 0x11), tooLong(73, 0x22), short33(33, 0x33);
  EXPECT_EQ(LoadLittleEndian(num, tooLong.data(), 73), kOutOfRange);
  EXPECT_EQ(num.words[0], 0xFFFFFFFFu);
  EXPECT_EQ(LoadLittleEndian(num, nullptr, 1000), kNullPointer);
  EXPECT_EQ(LoadLittleEndian(num, short33.data(), 33), kOk);
  const auto* bytes = reinterpret_cast<const uint8_t*>(num.words);
  EXPECT_EQ(bytes[32], 0x33);
  EXPECT_TRUE(std::all_of(bytes + 33, bytes + sizeof num.words, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(LoadLittleEndian(num, longest.data(), 72), kOk);
  EXPECT_EQ(LoadLittleEndian(num, longest.data(), static_cast<uint32_t>(-1)), kOutOfRange);
  TBigPoly<431> poly;
  EXPECT_EQ(LoadLittleEndian(poly, longest.data(), 0), kOk);
  EXPECT_TRUE(IsZero(poly.Storage()));

  const uint8_t a[] = {1, 0, 0}, b[] = {0, 0, 5}, z[] = {0, 0, 0};
  EXPECT_EQ(FindHighestNonZeroByte(a, 3), 0);
  EXPECT_EQ(FindHighestNonZeroByte(b, 3), 2);
  EXPECT_EQ(FindHighestNonZeroByte(z, 3), 0);
  EXPECT_EQ(FindHighestNonZeroByte(b, 0), 0);
}

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

BnPtr FromLittleEndian(const uint8_t* bytes, uint32_t len) {
  return BnPtr(BN_lebin2bn(bytes, static_cast<int>(len), nullptr), BN_free);
}

// The table: lengths, cofactors and coefficients the front end relies on.
TEST(Dstu4145Curves, TableRows) {
  for (int i = 0; i < kDstu4145CurveCount; ++i) {
    const CurveParamsRecord& row = DSTU4145CurveTable[static_cast<size_t>(i)];
    EXPECT_EQ(static_cast<int>(row.bits), kDegrees[i]);
    EXPECT_EQ(Dstu4145CurveRow(kDegrees[i]), i);
    EXPECT_EQ(row.h, row.a == 1 ? 2 : 4);
    EXPECT_EQ(row.modulusLength, (row.bits + 7) / 8);
    EXPECT_EQ(row.modulus[row.bits / 8] >> (row.bits % 8), 1) << "top term x^m";
    EXPECT_EQ(row.modulus[0] & 1, 1);
  }
  EXPECT_EQ(Dstu4145CurveRow(256), -1);
}

// The ten rows equal the standard's curves byte for byte: every stored
// string has the file's length and bytes, and m, a and h agree.
TEST(Dstu4145Curves, RowsEqualTheCurveFile) {
  const auto records = test::LoadVectors("dstu4145-curves.txt");
  ASSERT_EQ(records.size(), static_cast<size_t>(kDstu4145CurveCount));
  for (const auto& rec : records) {
    const auto index = static_cast<size_t>(rec.Number("INDEX"));
    ASSERT_LT(index, DSTU4145CurveTable.size());
    const CurveParamsRecord& row = DSTU4145CurveTable[index];
    SCOPED_TRACE("row " + std::to_string(index));
    EXPECT_EQ(row.bits, rec.Number("M"));
    EXPECT_EQ(row.a, static_cast<int32_t>(rec.Number("A")));
    EXPECT_EQ(row.h, static_cast<int32_t>(rec.Number("H")));
    const struct {
      const char* name;
      const uint8_t* bytes;
      uint32_t length;
    } fields[] = {{"B_LE", row.b, row.bLength},    {"GX_LE", row.gx, row.gxLength}, {"GY_LE", row.gy, row.gyLength},
                  {"N_LE", row.n, row.nLength},    {"F_LE", row.modulus, row.modulusLength}};
    for (const auto& f : fields) {
      SCOPED_TRACE(f.name);
      EXPECT_EQ(ToHex(f.bytes, f.length), ToHex(rec.Bytes(f.name)));
    }
  }
}

// Every row against OpenSSL: G lies on the curve y^2 + xy = x^3 + ax^2 + b
// over GF(2)[x]/f, n*G is the point at infinity and h*n has m or m + 1 bits.
TEST(Dstu4145Curves, RowsAreCurvesWithBasePointsOfOrderN) {
  for (const CurveParamsRecord& row : DSTU4145CurveTable) {
    SCOPED_TRACE("m = " + std::to_string(row.bits));
    BnPtr f = FromLittleEndian(row.modulus, row.modulusLength);
    BnPtr a(BN_new(), BN_free);
    ASSERT_EQ(BN_set_word(a.get(), static_cast<BN_ULONG>(row.a)), 1);
    BnPtr b = FromLittleEndian(row.b, row.bLength);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(
        EC_GROUP_new_curve_GF2m(f.get(), a.get(), b.get(), ctx.get()), EC_GROUP_free);
    ASSERT_TRUE(group);
    std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> g(EC_POINT_new(group.get()), EC_POINT_free);
    BnPtr gx = FromLittleEndian(row.gx, row.gxLength);
    BnPtr gy = FromLittleEndian(row.gy, row.gyLength);
    ASSERT_EQ(EC_POINT_set_affine_coordinates(group.get(), g.get(), gx.get(), gy.get(), ctx.get()), 1);
    EXPECT_EQ(EC_POINT_is_on_curve(group.get(), g.get(), ctx.get()), 1);
    BnPtr n = FromLittleEndian(row.n, row.nLength);
    std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> ng(EC_POINT_new(group.get()), EC_POINT_free);
    ASSERT_EQ(EC_POINT_mul(group.get(), ng.get(), nullptr, g.get(), n.get(), ctx.get()), 1);
    EXPECT_EQ(EC_POINT_is_at_infinity(group.get(), ng.get()), 1);
    BnPtr hn(BN_new(), BN_free);
    ASSERT_EQ(BN_mul_word(BN_copy(hn.get(), n.get()), static_cast<BN_ULONG>(row.h)), 1);
    const int bits = BN_num_bits(hn.get());
    EXPECT_TRUE(bits == static_cast<int>(row.bits) || bits == static_cast<int>(row.bits) + 1) << bits;
    EXPECT_EQ(BN_num_bits(f.get()), static_cast<int>(row.bits) + 1);
  }
}

}  // namespace
}  // namespace lumvarin
