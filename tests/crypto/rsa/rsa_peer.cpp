/*
 * Wraps OpenSSL so the RSA tests have an independent source of keys and results to compare
 * against. Loaded and generated keys both pass through one helper that takes the OpenSSL handle
 * and pulls the numbers out of it. The blob builders lay those numbers out little-endian, while
 * the signing and public operations use the handle itself and work big-endian, so callers reverse
 * bytes between the two. OpenSSL errors in loading, generating, converting or signing are recorded
 * as non-fatal test failures, and the caller still gets a value back.
 */
#include "tests/crypto/rsa/rsa_peer.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>

namespace lumvarin::test {

namespace {

// Starting from a null b makes OpenSSL allocate the number, which the returned BnPtr then owns. If
// the lookup fails, the result is empty.
BnPtr Param(EVP_PKEY* pkey, const char* name) {
  BIGNUM* b = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(pkey, name, &b), 1) << name;
  return BnPtr(b);
}

// Takes ownership of raw. With null, the returned key has empty numbers and bits 0, so callers can
// pass on a failed load or generation unchecked.
PeerRsaKey FromPkey(EVP_PKEY* raw) {
  PeerRsaKey key;
  key.pkey.reset(raw);
  if (raw == nullptr) {
    ADD_FAILURE() << "no key";
    return key;
  }
  key.n = Param(raw, OSSL_PKEY_PARAM_RSA_N);
  key.e = Param(raw, OSSL_PKEY_PARAM_RSA_E);
  key.d = Param(raw, OSSL_PKEY_PARAM_RSA_D);
  key.p = Param(raw, OSSL_PKEY_PARAM_RSA_FACTOR1);
  key.q = Param(raw, OSSL_PKEY_PARAM_RSA_FACTOR2);
  key.dP = Param(raw, OSSL_PKEY_PARAM_RSA_EXPONENT1);
  key.dQ = Param(raw, OSSL_PKEY_PARAM_RSA_EXPONENT2);
  key.qInv = Param(raw, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  key.bits = static_cast<unsigned>(BN_num_bits(key.n.get()));
  return key;
}

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const noexcept { EVP_PKEY_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

}  // namespace

PeerRsaKey LoadPeerKey(const std::string& name) {
  const std::string path = std::string(LUMVARIN_TEST_DATA) + "/rsa/" + name + ".pem";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) {
    ADD_FAILURE() << "cannot open " << path;
    return {};
  }
  EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return FromPkey(pkey);
}

PeerRsaKey GeneratePeerKey(unsigned bits, unsigned long e) {
  CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* pkey = nullptr;
  BnPtr exponent(BN_new());
  BN_set_word(exponent.get(), e);
  // On failure pkey is still null, so FromPkey below reports a second failure and returns an empty
  // key.
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) != 1 ||
      EVP_PKEY_keygen(ctx.get(), &pkey) != 1) {
    ADD_FAILURE() << "OpenSSL key generation failed";
  }
  return FromPkey(pkey);
}

Bytes LittleEndian(const BIGNUM* b, size_t len) {
  Bytes out(len);
  // The return value is -1 when b needs more than len bytes. Shorter numbers are zero-filled at
  // the high end: 65537 in 4 bytes becomes 01 00 01 00.
  EXPECT_EQ(BN_bn2lebinpad(b, out.data(), static_cast<int>(len)), static_cast<int>(len));
  return out;
}

Bytes Reversed(Bytes v) {
  std::reverse(v.begin(), v.end());
  return v;
}

static void Append(Bytes& out, const Bytes& part) { out.insert(out.end(), part.begin(), part.end()); }

Bytes PrivateBlob0(const PeerRsaKey& key, size_t B) {
  Bytes out = LittleEndian(key.n.get(), B);
  Append(out, LittleEndian(key.d.get(), B));
  return out;
}

// p, q and the CRT values are padded to the full B bytes even though they are about half as long.
// For B = 128 the blob is 7 * 128 + 4 = 900 bytes.
Bytes PrivateBlob1(const PeerRsaKey& key, size_t B) {
  Bytes out = LittleEndian(key.n.get(), B);
  Append(out, LittleEndian(key.e.get(), 4));
  for (const BIGNUM* b : {key.d.get(), key.p.get(), key.q.get(), key.dP.get(), key.dQ.get(), key.qInv.get()}) {
    Append(out, LittleEndian(b, B));
  }
  return out;
}

Bytes PublicBlob(const PeerRsaKey& key, size_t B) {
  Bytes out = LittleEndian(key.n.get(), B);
  Append(out, LittleEndian(key.e.get(), B));
  return out;
}

static Bytes SignWith(const PeerRsaKey& key, int padding, const Bytes& in, bool sha256) {
  CtxPtr ctx(EVP_PKEY_CTX_new(key.pkey.get(), nullptr));
  size_t len = 0;
  // The digest before the padding: X9.31 refuses a padding without one.
  if (ctx == nullptr || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      (sha256 && EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, in.data(), in.size()) != 1) {
    ADD_FAILURE() << "OpenSSL sign set-up failed";
    return {};
  }
  // The call with a null buffer only reported the size needed; the next one reads len as capacity
  // and sets it to the bytes written.
  Bytes out(len);
  if (EVP_PKEY_sign(ctx.get(), out.data(), &len, in.data(), in.size()) != 1) {
    ADD_FAILURE() << "OpenSSL sign failed";
    return {};
  }
  out.resize(len);
  // Left-pad to the modulus length (OpenSSL writes RSA_size bytes).
  const size_t full = static_cast<size_t>(EVP_PKEY_get_size(key.pkey.get()));
  if (out.size() < full) out.insert(out.begin(), full - out.size(), 0);
  return out;
}

Bytes PeerSignRaw(const PeerRsaKey& key, const Bytes& blockBigEndian) {
  return SignWith(key, RSA_NO_PADDING, blockBigEndian, false);
}

Bytes PeerSignX931(const PeerRsaKey& key, const Bytes& sha256) { return SignWith(key, RSA_X931_PADDING, sha256, true); }

// len must be at least the hash size plus 4, or the subtraction wraps or BA overwrites 6B. For len
// 128 and a 32-byte hash, hashAt is 94: BB fills 1 to 92, BA sits at 93, the hash ends at 125.
Bytes X931Block(const Bytes& sha256, size_t len) {
  Bytes block(len, 0xBB);
  block[0] = 0x6B;
  const size_t hashAt = len - 2 - sha256.size();
  block[hashAt - 1] = 0xBA;
  std::copy(sha256.begin(), sha256.end(), block.begin() + static_cast<long>(hashAt));
  block[len - 2] = 0x34;
  block[len - 1] = 0xCC;
  return block;
}

Bytes PeerPublicRaw(const PeerRsaKey& key, const Bytes& sigBigEndian) {
  CtxPtr ctx(EVP_PKEY_CTX_new(key.pkey.get(), nullptr));
  size_t len = 0;
  if (ctx == nullptr || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
      EVP_PKEY_verify_recover(ctx.get(), nullptr, &len, sigBigEndian.data(), sigBigEndian.size()) != 1) {
    // A refusal is a result here, not a test failure, so tests can check for it.
    return {};
  }
  Bytes out(len);
  if (EVP_PKEY_verify_recover(ctx.get(), out.data(), &len, sigBigEndian.data(), sigBigEndian.size()) != 1) return {};
  out.resize(len);
  return out;
}

Bytes RandomBytes(std::mt19937_64& rng, size_t len) {
  Bytes out(len);
  // Each byte uses one full draw and keeps its low 8 bits, so len draws advance the caller's
  // generator.
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

}  // namespace lumvarin::test
