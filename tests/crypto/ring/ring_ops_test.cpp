// The ring operations other than the powers, through IRing, against BN, for
// the three ring classes and every size.
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <functional>
#include <memory>
#include <random>

#include "crypto/core/runtime_rand.h"
#include "crypto/ring/ring.h"
#include "crypto/rng/byte_source.h"
#include "crypto/rng/irng.h"
#include "tests/crypto/ring/ring_support.h"

namespace lumvarin {
namespace {

using namespace test;

// One binary operation checked three ways: into a stale register, into the
// first operand and into the second.
template <unsigned N>
void CheckBinary(const char* what, const std::function<void(const Reg<N>&, const Reg<N>&, Reg<N>&)>& op,
                 const Reg<N>& a, const Reg<N>& b, const Reg<N>& want, std::mt19937_64& rng) {
  // Register words are first filled at random because SameValue also compares the guard word. An
  // operation that skipped a word of its result would then leave a mismatch instead of a lucky
  // zero.
  Reg<N> out;
  FillRandomWords(rng, out.Storage());
  op(a, b, out);
  ASSERT_TRUE(SameValue(out, want)) << what << "\n a " << WordsHex(a.Single()) << "\n b " << WordsHex(b.Single());
  Reg<N> x = a;
  op(x, b, x);
  ASSERT_TRUE(SameValue(x, want)) << what << " into a";
  Reg<N> y = b;
  op(a, y, y);
  ASSERT_TRUE(SameValue(y, want)) << what << " into b";
}

// Each expected value is computed by BN in t and turned into a register before t is reused. A
// check moved below the next BN call would therefore compare against the wrong operation. The
// operands a and b are residues, while the ring may be built on an odd or an even modulus.
template <unsigned N, class Num>
void CheckOps(IRing<N, Num>& ring, const Reg<N>& n, std::mt19937_64& rng, const std::string& what) {
  BnCtxPtr ctx = NewBnCtx();
  BnPtr bn = Bn(n), t(BN_new());
  auto residue = [&](const BIGNUM* v) {
    BnPtr r(BN_new());
    BN_nnmod(r.get(), v, bn.get(), ctx.get());
    return FromBnOrFail<N>(r.get());
  };
  ASSERT_EQ(ring.GetBitLength(), TopBitIndex(n.Single())) << what;
  ASSERT_TRUE(SameValue(ring.GetModulus(), n));
  Reg<N> n1 = n;
  // The borrow has to run through all the words, since an even modulus may have a low word of 0,
  // where a plain decrement of word 0 would wrap.
  SubOneWordInPlace<N / 32 + 1>(n1.Single(), 1);
  std::vector<Reg<N>> values = {Reg<N>{}, Word<N>(1), n1, Word<N>(2)};
  for (int i = 0; i < 4; ++i) values.push_back(RandomBelow<N>(rng, n));
  for (size_t i = 0; i < values.size(); ++i) {
    const Reg<N>& a = values[i];
    // With eight values, i * 3 + 2 mod 8 gives 2, 5, 0, 3, 6, 1, 4, 7, so each value serves once
    // as b. Index 0 pairs 0 with n - 1, index 2 pairs n - 1 with 0, and indices 3 and 7 pair a
    // value with itself.
    const Reg<N>& b = values[(i * 3 + 2) % values.size()];
    const BnPtr ba = Bn(a), bb = Bn(b);
    const std::string w = what + " #" + std::to_string(i);
    BN_mod_mul(t.get(), ba.get(), bb.get(), bn.get(), ctx.get());
    CheckBinary<N>(("Mul " + w).c_str(), [&](auto& x, auto& y, auto& o) { ring.Mul(x, y, o); }, a, b,
                   FromBnOrFail<N>(t.get()), rng);
    BN_mod_add(t.get(), ba.get(), bb.get(), bn.get(), ctx.get());
    CheckBinary<N>(("Add " + w).c_str(), [&](auto& x, auto& y, auto& o) { ring.Add(x, y, o); }, a, b,
                   FromBnOrFail<N>(t.get()), rng);
    Reg<N> y = b;
    // The second argument is the one updated, and t still holds the sum from BN_mod_add above.
    ring.AddInPlace(a, y);  // y = y + a
    ASSERT_TRUE(SameValue(y, FromBnOrFail<N>(t.get()))) << "AddInPlace " << w;
    // Differences below zero wrap around: for i = 0 this is 0 - (n - 1), which gives 1.
    BN_mod_sub(t.get(), ba.get(), bb.get(), bn.get(), ctx.get());
    CheckBinary<N>(("Sub " + w).c_str(), [&](auto& x, auto& y, auto& o) { ring.Sub(x, y, o); }, a, b,
                   FromBnOrFail<N>(t.get()), rng);
    y = a;
    ring.SubInPlace(b, y);  // y = y - b
    ASSERT_TRUE(SameValue(y, FromBnOrFail<N>(t.get()))) << "SubInPlace " << w;
    Reg<N> out;
    BN_mod_sqr(t.get(), ba.get(), bn.get(), ctx.get());
    ring.Sqr(a, out);
    ASSERT_TRUE(SameValue(out, FromBnOrFail<N>(t.get()))) << "Sqr " << w;
    out = a;
    ring.Sqr(out, out);
    ASSERT_TRUE(SameValue(out, FromBnOrFail<N>(t.get()))) << "Sqr in place " << w;
    // For a = n - 1 the doubled value is 2n - 2 and the residue n - 2. With a full-size modulus
    // the doubled value no longer fits in N bits.
    BN_mod_lshift1(t.get(), ba.get(), bn.get(), ctx.get());
    ring.Double(a, out);
    ASSERT_TRUE(SameValue(out, FromBnOrFail<N>(t.get()))) << "Double " << w;
    // The counts cover no shift, both sides of a word boundary, a whole word, and 100, which is
    // three words and 4 bits.
    for (uint32_t k : {0u, 1u, 31u, 32u, 33u, 100u}) {
      // The shift runs within the N + 32 bits of the register, then reduces.
      BN_lshift(t.get(), ba.get(), static_cast<int>(k));
      // BN_mask_bits reports an error and leaves the number alone when it is already short enough,
      // so its result is not checked. With N = 256 and k = 100, a 256-bit a grows to 356 bits and
      // loses the top 68.
      BN_mask_bits(t.get(), static_cast<int>(N + 32));
      BN_mod(t.get(), t.get(), bn.get(), ctx.get());
      out = a;
      ring.ShiftLeft(out, k, out);
      ASSERT_TRUE(SameValue(out, FromBnOrFail<N>(t.get()))) << "ShiftLeft " << k << " " << w;
      // No reduction is needed here, because a right shift of a residue is still below n.
      BN_rshift(t.get(), ba.get(), static_cast<int>(k));
      ring.ShiftRight(a, k, out);
      ASSERT_TRUE(SameValue(out, FromBnOrFail<N>(t.get()))) << "ShiftRight " << k << " " << w;
    }
    BN_rshift1(t.get(), ba.get());
    out = a;
    // This is a plain halving that drops the low bit, not a division modulo n: 1 gives 0.
    ring.ShiftRight1(out, out);
    ASSERT_TRUE(SameValue(out, FromBnOrFail<N>(t.get()))) << "ShiftRight1 " << w;
    for (uint32_t word : {0u, 1u, 7u, 0xFFFFFFFFu}) {
      BnPtr bw(BN_new());
      BN_set_word(bw.get(), word);
      const Reg<N> wr = residue(bw.get());
      if (!SameValue(wr, Word<N>(word))) continue;  // the word must itself be a residue
      // The word forms against BN; MulWord runs in place.
      const BIGNUM *pa = ba.get(), *pw = bw.get(), *pn = bn.get();
      BN_CTX* c = ctx.get();
      // Each entry pairs a ring call with its BN reference. The in-place forms load a into r
      // first, while AddWord and SubWord write over whatever the entry before them left in out.
      const struct {
        const char* name;
        std::function<void(Reg<N>&)> ours;
        std::function<void(BIGNUM*)> bignum;
      } word_ops[] = {
          {"MulWord", [&](Reg<N>& r) { r = a; ring.MulWord(r, word, r); },
           [&](BIGNUM* r) { BN_mod_mul(r, pa, pw, pn, c); }},
          {"AddWord", [&](Reg<N>& r) { ring.AddWord(a, word, r); }, [&](BIGNUM* r) { BN_mod_add(r, pa, pw, pn, c); }},
          {"AddWordInPlace", [&](Reg<N>& r) { r = a; ring.AddWordInPlace(word, r); },
           [&](BIGNUM* r) { BN_mod_add(r, pa, pw, pn, c); }},
          {"SubWord", [&](Reg<N>& r) { ring.SubWord(a, word, r); }, [&](BIGNUM* r) { BN_mod_sub(r, pa, pw, pn, c); }},
          {"SubWordInPlace", [&](Reg<N>& r) { r = a; ring.SubWordInPlace(word, r); },
           [&](BIGNUM* r) { BN_mod_sub(r, pa, pw, pn, c); }},
      };
      for (const auto& op : word_ops) {
        op.ours(out);
        op.bignum(t.get());
        ASSERT_TRUE(SameValue(out, FromBnOrFail<N>(t.get()))) << op.name << " " << word << " " << w;
      }
    }
    // Neg: n - x, so 0 gives n itself.
    BN_sub(t.get(), bn.get(), ba.get());
    // The reference is BN_sub without a reduction, because n, the result for 0, is not itself a
    // residue.
    ring.Neg(a, out);
    ASSERT_TRUE(SameValue(out, FromBnOrFail<N>(t.get()))) << "Neg " << w;
    out = a;
    ring.NegInPlace(out);
    ASSERT_TRUE(SameValue(out, FromBnOrFail<N>(t.get()))) << "NegInPlace " << w;
    // Inverse: written when it exists, otherwise out untouched.
    BnPtr inv(BN_new());
    // BN_mod_inverse returns null when a shares a factor with n, as 0 does, or 2 under an even
    // modulus.
    const bool exists = BN_mod_inverse(inv.get(), ba.get(), bn.get(), ctx.get()) != nullptr;
    // A missing inverse is an expected outcome here, so the error OpenSSL queued for it is
    // dropped.
    ERR_clear_error();
    FillRandomWords(rng, out.Storage());
    const Reg<N> stale = out;
    ASSERT_EQ(ring.Inverse(a, out), exists) << "Inverse " << w;
    ASSERT_TRUE(SameValue(out, exists ? FromBnOrFail<N>(inv.get()) : stale)) << "Inverse " << w;
    if (exists) {
      out = a;
      ASSERT_TRUE(ring.Inverse(out, out));
      ASSERT_TRUE(SameValue(out, FromBnOrFail<N>(inv.get()))) << "Inverse in place " << w;
    }
  }
  // Reduce: a double-width value, also in place.
  Reg<N> wide;
  // The value can be far above n squared: for N = 256 and a 64-bit modulus it has up to 512 bits
  // against 128.
  FillRandomWords(rng, std::span<uint32_t>(wide.words, 2 * N / 32));
  BN_mod(t.get(), BnDouble(wide).get(), bn.get(), ctx.get());
  Reg<N> out;
  ring.Reduce(wide, out);
  ASSERT_TRUE(SameValue(out, FromBnOrFail<N>(t.get()))) << "Reduce " << what;
  // A non-zero guard word in an operand is ignored by the products.
  Reg<N> g = values.back(), h = values.back();
  g[N / 32] = 0x12345;
  ring.Mul(g, g, out);
  // The upper half of wide still holds earlier data, which does no harm since SameValue looks only
  // at the single-width words.
  ring.Mul(h, h, wide);
  ASSERT_TRUE(SameValue(out, wide)) << "guard word " << what;
}

// A generator that fails or serves fixed bytes.
class ScriptedRng final : public CByteSource {
 public:
  Status result = kOk;
  uint8_t fill = 0;
  Status Generate(uint8_t* out, uint32_t length) override {
    if (result != kOk) return result;
    // The sum is cut to a byte: with fill 0 the bytes run 0, 37, 74, and so on, and index 7 gives
    // 259 - 256 = 3.
    for (uint32_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(fill + i * 37);
    return kOk;
  }
  Status SetParam(uint32_t, const uint8_t*, uint32_t, uint32_t) override { return kOk; }
};

template <unsigned N, class Num>
void CheckRandom(IRing<N, Num>& ring, const Reg<N>& n, std::mt19937_64& rng) {
  ScriptedRng gen;
  for (int i = 0; i < 8; ++i) {
    Reg<N> out;
    gen.fill = static_cast<uint8_t>(rng());
    ASSERT_EQ(ring.Random(&gen, out), kOk);
    ASSERT_LT(CompareWords(std::as_const(out).Single(), n.Single()), 0) << "a residue";
    ring.RandomFromRand(out);
    ASSERT_LT(CompareWords(std::as_const(out).Single(), n.Single()), 0) << "a residue";
  }
  // A failed draw: the status comes back and out holds nothing stale.
  for (Status failure : {kNotInitialised, kEntropyFailed, kNoKey}) {
    gen.result = failure;
    Reg<N> out;
    FillRandomWords(rng, out.Storage());
    // Setting a bit rules out a register that was zero by chance, so IsZero below can hold only if
    // Random cleared it.
    out[0] |= 1;
    EXPECT_EQ(ring.Random(&gen, out), failure);
    EXPECT_TRUE(IsZero(out.Single())) << "no stale register contents handed back as random";
  }
  gen.result = kOk;
  Reg<N> out;
  out[0] = 5;
  EXPECT_EQ(ring.Random(nullptr, out), kNullPointer);
  EXPECT_TRUE(IsZero(out.Single()));
}

template <class T>
class RingOps : public ::testing::Test {};
TYPED_TEST_SUITE(RingOps, IntegerSizes, SizeName);

TYPED_TEST(RingOps, EveryClassAgainstBn) {
  constexpr unsigned N = TypeParam::value;
  // The seed depends on N, so each size repeats its own sequence whichever other sizes run.
  std::mt19937_64 rng(1601 + N);
  for (const ModulusShape& shape : Shapes<N>()) {
    const std::string what = "N=" + std::to_string(N) + " " + shape.name;
    const Reg<N> odd = MakeModulus<N>(rng, shape, true);
    const Reg<N> even = MakeModulus<N>(rng, shape, false);
    auto plain = std::make_unique<Serial<TIntRing, N>>(odd);
    CheckOps<N, TLargeNum<N>>(*plain, odd, rng, what + " plain");
    auto plain_even = std::make_unique<Serial<TIntRing, N>>(even);
    CheckOps<N, TLargeNum<N>>(*plain_even, even, rng, what + " plain even");
    CheckRandom<N, TLargeNum<N>>(*plain_even, even, rng);
    // The 2x and Mx variants run on two shapes only. The Montgomery ring gets the odd modulus, as
    // its arithmetic needs n to be invertible modulo a power of two.
    if (shape.name == "full" || shape.name == "64-bit") {
      auto mont = std::make_unique<Two<TIntMontRing, N>>(odd);
      CheckOps<N, TLargeNum2x<N>>(*mont, odd, rng, what + " mont 2x");
      auto mx = std::make_unique<Loop<TIntRing, N>>(odd);
      CheckOps<N, TLargeNumMx<N>>(*mx, odd, rng, what + " plain mx");
      CheckRandom<N, TLargeNumMx<N>>(*mx, odd, rng);
    }
  }
}

// The random elements keep the layout of the 15-bit runtime generator: each
// word holds two draws, bits 15 and 31 clear before the cut.
TEST(RingRandom, RuntimeDrawLayoutAndFold) {
  Reg<256> n;
  for (size_t i = 0; i < 8; ++i) n[i] = 0xFFFFFFFFu;  // 2^256 - 1: no cut below bit 255
  // The modulus is now 2^256 - 15. A draw leaves bit 255 clear, so it is below n already and
  // reaches out unchanged.
  n[0] = 0xFFFFFFF1u;
  Serial<TIntRing, 256> ring(n);
  SeedRuntimeRand(99);
  Reg<256> out;
  ring.RandomFromRand(out);
  // The same seed again replays the draws RandomFromRand made, so the loop can rebuild each word,
  // lowest word first.
  SeedRuntimeRand(99);
  for (size_t i = 0; i < 8; ++i) {
    // The high half is drawn first. Separate statements fix that order, which a single expression
    // would leave to the compiler.
    const uint32_t hi = static_cast<uint32_t>(RuntimeRand());
    const uint32_t lo = static_cast<uint32_t>(RuntimeRand());
    EXPECT_EQ(out[i], (hi << 16) | lo) << i;
  }
  // A power of two: results stay below it.
  Reg<256> p2;
  p2[4] = 1;  // 2^128
  Serial<TIntRing, 256> ring2(p2);
  for (int i = 0; i < 20; ++i) {
    ring2.RandomFromRand(out);
    EXPECT_LT(CompareWords(std::as_const(out).Single(), p2.Single()), 0);
  }
}

}  // namespace
}  // namespace lumvarin
