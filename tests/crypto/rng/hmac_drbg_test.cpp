#include "crypto/rng/hmac_drbg.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/cipher/gost28147.h"
#include "crypto/cipher/dstu_params.h"
#include "crypto/hash/dstu7564.h"
#include "crypto/hash/gost34311.h"
#include "crypto/hash/sha.h"
#include "crypto/rng/trng.h"
#include "tests/crypto/rng/rng_doubles.h"
#include "tests/support/vectors.h"

namespace lumvarin::test {
namespace {

using Bytes = std::vector<uint8_t>;

template <class H>
using ScriptedHmacRng = TRNG<THMAC_DRBG<4096, THMAC<H>, ScriptedEntropy>>;

template <class H>
GeneratorPtr<ScriptedHmacRng<H>> MakeScripted() {
  return GeneratorPtr<ScriptedHmacRng<H>>(new ScriptedHmacRng<H>(0x07001465));
}

// The entropy draws of the generator take s bytes where a record has fewer
// entropy bytes: the record's input strings are the same when the split
// between entropy, nonce and personalisation moves (SP 800-90A only sees
// their concatenation). Returns false when a record cannot be arranged.
struct Arrangement {
  Bytes draw, nonce, personalization;
};
bool Arrange(uint32_t s, const Bytes& entropy, const Bytes& nonce, const Bytes& pers, Arrangement* out) {
  const Bytes all = Cat({entropy, nonce, pers});
  if (all.size() < s) return false;
  out->draw = Slice(all, 0, s);
  const Bytes rest = Slice(all, s, all.size());
  // The leftover is split into a nonce of at most s/2 bytes (only when the
  // record's own nonce survives intact) and the personalisation.
  if (entropy.size() == s) {
    out->nonce = nonce;
    out->personalization = pers;
  } else {
    out->nonce.clear();
    out->personalization = rest;
  }
  return true;
}

const uint8_t kDummy = 0;
const uint8_t* DataOf(const Bytes& b) { return b.empty() ? &kDummy : b.data(); }

// Runs one CAVP record; returns the second output, or an empty vector when
// the record cannot be arranged for this hash's entropy length.
template <class H>
Bytes RunRecord(const VectorRecord& r, bool* arranged) {
  using Gen = THMAC_DRBG<4096, THMAC<H>, ScriptedEntropy>;
  constexpr uint32_t s = Gen::kEntropyBytes;
  Arrangement init, reseed;
  const bool with_reseed = r.Text("RESEED") == "yes";
  *arranged = Arrange(s, r.Bytes("ENTROPY"), r.Bytes("NONCE"), r.Bytes("PERS"), &init);
  if (with_reseed) {
    // The reseed's material is entropy || additional input.
    *arranged = *arranged && Arrange(s, r.Bytes("ENTROPY_RESEED"), {}, r.Bytes("ADD_RESEED"), &reseed);
  }
  if (!*arranged) return {};

  auto rng = MakeScripted<H>();
  // Draws take the top of the pool: the first fill holds, from the top
  // down, the instantiation draw and then the reseed draw.
  Bytes script(1024 - 2 * s, 0xEE);
  script = Cat({script, with_reseed ? reseed.draw : Bytes(s, 0xEE)});
  script = Cat({script, init.draw});
  rng->Generator().Entropy().script = script;

  EXPECT_EQ(rng->SetParam(kRngParamPersonalization, DataOf(init.personalization),
                          static_cast<uint32_t>(init.personalization.size()), 0), kOk);
  EXPECT_EQ(rng->Init(init.nonce.empty() ? nullptr : init.nonce.data(),
                      static_cast<uint32_t>(init.nonce.size())), kOk);
  if (with_reseed) {
    EXPECT_EQ(rng->SetParam(kRngParamAdditionalInput, DataOf(reseed.personalization),
                            static_cast<uint32_t>(reseed.personalization.size()), 0), kOk);
    EXPECT_EQ(rng->Generator().Reseed(), kOk);
  }
  const uint32_t n = static_cast<uint32_t>(r.Number("RETURNED_BITS") / 8);
  Bytes out(n);
  for (const char* add : {"ADD1", "ADD2"}) {
    const Bytes a = r.Bytes(add);
    EXPECT_EQ(rng->SetParam(kRngParamAdditionalInput, DataOf(a), static_cast<uint32_t>(a.size()), 0), kOk);
    EXPECT_EQ(rng->Generate(out.data(), n), kOk);
  }
  return out;
}

TEST(HmacDrbgTest, Sp800_90aKnownAnswers) {
  const std::vector<VectorRecord> records = LoadVectors("hmac-drbg.txt");
  ASSERT_EQ(records.size(), 160u);
  int checked = 0, reseeded = 0;
  for (const VectorRecord& r : records) {
    const std::string hash = r.Text("HASH");
    bool arranged = false;
    Bytes got;
    if (hash == "sha1") got = RunRecord<CSHA160>(r, &arranged);
    if (hash == "sha224") got = RunRecord<CSHA224>(r, &arranged);
    if (hash == "sha256") got = RunRecord<CSHA256>(r, &arranged);
    if (hash == "sha384") got = RunRecord<CSHA384>(r, &arranged);
    if (hash == "sha512") got = RunRecord<CSHA512>(r, &arranged);
    if (!arranged) continue;
    EXPECT_EQ(ToHex(got), ToHex(r.Bytes("RETURNED")))
        << hash << " RESEED " << r.Text("RESEED") << " COUNT " << r.Text("COUNT")
        << " PERS " << r.Text("PERS_BITS") << " ADD " << r.Text("ADD_BITS");
    ++checked;
    reseeded += r.Text("RESEED") == "yes";
  }
  // SHA-1 to SHA-256 fit all 32 records each. SHA-384 draws 48 bytes: its
  // reseeds need the additional input to fill the draw (24 records). SHA-512
  // draws 64: instantiation needs the personalisation, a reseed also the
  // additional input (12 records).
  EXPECT_EQ(checked, 3 * 32 + 24 + 12);
  EXPECT_EQ(reseeded, 3 * 16 + 8 + 4);
}

TEST(HmacDrbgTest, InstantiationDependsOnlyOnItsInputsAndCutsLongNonces) {
  Bytes nonce(40);
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(i);
  auto a = MakeScripted<CSHA256>();
  auto b = MakeScripted<CSHA256>();
  ASSERT_EQ(a->Init(nonce.data(), 40), kOk);
  ASSERT_EQ(b->Init(nonce.data(), 16), kOk);
  EXPECT_EQ(Bytes(a->Generator().StateK(), a->Generator().StateK() + 32),
            Bytes(b->Generator().StateK(), b->Generator().StateK() + 32));
  EXPECT_EQ(Bytes(a->Generator().StateV(), a->Generator().StateV() + 32),
            Bytes(b->Generator().StateV(), b->Generator().StateV() + 32));

  auto c = MakeScripted<CSHA256>();
  ASSERT_EQ(c->Init(nonce.data(), 15), kOk);
  EXPECT_NE(Bytes(c->Generator().StateV(), c->Generator().StateV() + 32),
            Bytes(b->Generator().StateV(), b->Generator().StateV() + 32));

  // A null nonce or a length of 0: no nonce.
  auto d = MakeScripted<CSHA256>();
  auto e = MakeScripted<CSHA256>();
  ASSERT_EQ(d->Init(nullptr, 16), kOk);
  ASSERT_EQ(e->Init(nonce.data(), 0), kOk);
  EXPECT_EQ(Bytes(d->Generator().StateV(), d->Generator().StateV() + 32),
            Bytes(e->Generator().StateV(), e->Generator().StateV() + 32));
}

TEST(HmacDrbgTest, ParameterStatusesOfTheShaInstances) {
  auto rng = MakeScripted<CSHA256>();
  const Bytes key(32, 7);
  EXPECT_EQ(rng->SetParam(1, key.data(), 32, 0), kValueNotAcceptable) << "a key nothing reads";
  EXPECT_EQ(rng->SetParam(0, key.data(), 32, 0), kValueNotAcceptable);
  EXPECT_EQ(rng->SetParam(2, key.data(), 32, 0), kValueNotAcceptable);
  EXPECT_EQ(rng->SetParam(3, key.data(), 32, 0), kOk);
  EXPECT_EQ(rng->SetParam(4, key.data(), 0, 0), kOk);
  const Bytes zero(8, 0), big = {0x01, 0x00, 0x01, 0, 0, 0, 0, 0};
  EXPECT_EQ(rng->SetParam(6, zero.data(), 8, 0), kValueNotAcceptable);
  EXPECT_EQ(rng->SetParam(6, big.data(), 8, 0), kValueNotAcceptable);
  EXPECT_EQ(rng->SetParam(5, zero.data(), 8, 0), kOk);
  EXPECT_EQ(rng->Flags(), (1u << 3) | (1u << 4) | (1u << 5));
}

TEST(HmacDrbgTest, FailedReseedKeepsTheStateAndStaysDue) {
  auto rng = MakeScripted<CSHA256>();
  const Bytes one = {1, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(rng->SetParam(5, one.data(), 8, 0), kOk);
  ASSERT_EQ(rng->Init(nullptr, 0), kOk);
  auto& gen = rng->Generator();
  Bytes rest(gen.Entropy().PoolCount());
  ASSERT_EQ(gen.Entropy().Get(rest.data(), static_cast<uint32_t>(rest.size())), kOk);
  gen.Entropy().fail_on_fill = gen.Entropy().fills + 1;
  const Bytes k(gen.StateK(), gen.StateK() + 32), v(gen.StateV(), gen.StateV() + 32);
  Bytes out(32, 0xAA);
  EXPECT_EQ(rng->Generate(out.data(), 32), kEntropyFailed);
  EXPECT_EQ(out, Bytes(32, 0xAA));
  EXPECT_EQ(Bytes(gen.StateK(), gen.StateK() + 32), k);
  EXPECT_EQ(Bytes(gen.StateV(), gen.StateV() + 32), v);
  EXPECT_EQ(gen.ReseedCounter(), 1u);
  EXPECT_EQ(rng->Generate(out.data(), 32), kOk) << "the next chunk reseeds";
}

TEST(HmacDrbgTest, GostInstanceHandsItsLowIndexesToTheHash) {
  auto rng = MakeScripted<CGOST3431195>();
  const Bytes sixty_four(64, 0);
  EXPECT_EQ(rng->SetParam(3, sixty_four.data(), 64, 0), kOk);
  EXPECT_EQ(rng->Generator().AdditionalInputLength(), 0u) << "index 3 is the hash's";
  EXPECT_EQ(rng->SetParam(0, kGostDstu4145Sbox, 128, 0), kOk);
  EXPECT_EQ(rng->SetParam(0, kGostDstu4145Sbox, 127, 0), kOutOfRange);
  EXPECT_EQ(rng->SetParam(6, sixty_four.data(), 8, 0), kValueNotAcceptable) << "the generator's";
  EXPECT_EQ(rng->GetStrength(), 256);

  // The hash's S-box changes the output; its running state does not, since
  // every HMAC restarts the hash.
  auto other = MakeScripted<CGOST3431195>();
  std::vector<uint8_t> sbox(kGostDstu4145Sbox, kGostDstu4145Sbox + 128);
  std::swap(sbox[0], sbox[1]);
  ASSERT_EQ(other->SetParam(0, sbox.data(), 128, 0), kOk);
  auto plain = MakeScripted<CGOST3431195>();
  ASSERT_EQ(rng->Init(nullptr, 0), kOk);
  ASSERT_EQ(other->Init(nullptr, 0), kOk);
  ASSERT_EQ(plain->Init(nullptr, 0), kOk);
  Bytes a(32), b(32), c(32);
  ASSERT_EQ(rng->Generate(a.data(), 32), kOk);
  ASSERT_EQ(other->Generate(b.data(), 32), kOk);
  ASSERT_EQ(plain->Generate(c.data(), 32), kOk);
  EXPECT_EQ(a, c);
  EXPECT_NE(b, c);
}

template <class H>
void CheckDstu7564Instance() {
  constexpr uint32_t digest = H::kDigestSize;
  auto rng = MakeScripted<H>();
  const Bytes matrix(kDstuMixMatrix, kDstuMixMatrix + kDstuMixMatrixBytes);
  EXPECT_EQ(rng->SetParam(1, matrix.data(), 64, 0), kOk) << "the hash's mixing matrix";
  EXPECT_EQ(rng->SetParam(1, matrix.data(), 63, 0), kOutOfRange);
  EXPECT_EQ(rng->SetParam(0, kDstuSboxes, kDstuSboxSetBytes, 0), kOk);
  EXPECT_EQ(rng->SetParam(2, matrix.data(), 64, 0), kValueNotAcceptable);
  EXPECT_EQ(rng->SetParam(3, matrix.data(), 5, 0), kOk);
  EXPECT_EQ(rng->Generator().AdditionalInputLength(), 5u);
  EXPECT_EQ(rng->GetStrength(), static_cast<int>(8 * digest));
  ASSERT_EQ(rng->Init(nullptr, 0), kOk);
  uint8_t byte = 0;
  ASSERT_EQ(rng->Generate(&byte, 1), kOk);
  EXPECT_EQ(rng->Generator().FillCount(), digest - 1) << "one block per call";
}

TEST(HmacDrbgTest, Dstu7564InstancesTakeTheHashTablesAtIndexesZeroAndOne) {
  CheckDstu7564Instance<TDSTU75642014<512, 8, 10>>();
  CheckDstu7564Instance<TDSTU75642014<1024, 16, 14>>();
}

}  // namespace
}  // namespace lumvarin::test
