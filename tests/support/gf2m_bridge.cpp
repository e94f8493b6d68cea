#include "tests/support/gf2m_bridge.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/err.h>

#include <stdexcept>

namespace lumvarin::test {

namespace {

BIGNUM* WordsToBn(std::span<const uint32_t> words) {
  std::vector<uint8_t> bytes(4 * words.size());
  for (size_t i = 0; i < words.size(); ++i) {
    for (size_t j = 0; j < 4; ++j) bytes[4 * i + j] = static_cast<uint8_t>(words[i] >> (8 * j));
  }
  BIGNUM* b = BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr);
  if (b == nullptr) throw std::runtime_error("BN_lebin2bn failed");
  return b;
}

std::vector<uint32_t> BnToWords(const BIGNUM* b, size_t words) {
  std::vector<uint8_t> bytes(4 * words);
  if (BN_bn2lebinpad(b, bytes.data(), static_cast<int>(bytes.size())) < 0) {
    ADD_FAILURE() << "value does not fit in " << words << " words";
    return std::vector<uint32_t>(words, 0);
  }
  std::vector<uint32_t> out(words);
  for (size_t i = 0; i < words; ++i) {
    for (size_t j = 0; j < 4; ++j) out[i] |= static_cast<uint32_t>(bytes[4 * i + j]) << (8 * j);
  }
  return out;
}

struct Bn {
  BIGNUM* p;
  explicit Bn(BIGNUM* b) : p(b) {}
  Bn() : p(BN_new()) {}
  ~Bn() { BN_free(p); }
  Bn(const Bn&) = delete;
  Bn& operator=(const Bn&) = delete;
};

void Check(int ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

}  // namespace

struct Gf2mReference::Impl {
  std::vector<int> arr;  // exponents ending with -1
  BN_CTX* ctx;
};

Gf2mReference::Gf2mReference(std::vector<int> exponents) : impl_(new Impl) {
  impl_->arr = std::move(exponents);
  impl_->arr.push_back(-1);
  impl_->ctx = BN_CTX_new();
}

Gf2mReference::~Gf2mReference() {
  BN_CTX_free(impl_->ctx);
  delete impl_;
}

std::vector<uint32_t> Gf2mReference::Mod(std::span<const uint32_t> x, size_t words) const {
  Bn a(WordsToBn(x)), r;
  Check(BN_GF2m_mod_arr(r.p, a.p, impl_->arr.data()), "BN_GF2m_mod_arr");
  return BnToWords(r.p, words);
}

std::vector<uint32_t> Gf2mReference::Mul(std::span<const uint32_t> a, std::span<const uint32_t> b,
                                         size_t words) const {
  Bn x(WordsToBn(a)), y(WordsToBn(b)), r;
  Check(BN_GF2m_mod_mul_arr(r.p, x.p, y.p, impl_->arr.data(), impl_->ctx), "BN_GF2m_mod_mul_arr");
  return BnToWords(r.p, words);
}

std::vector<uint32_t> Gf2mReference::Sqr(std::span<const uint32_t> a, size_t words) const {
  Bn x(WordsToBn(a)), r;
  Check(BN_GF2m_mod_sqr_arr(r.p, x.p, impl_->arr.data(), impl_->ctx), "BN_GF2m_mod_sqr_arr");
  return BnToWords(r.p, words);
}

std::vector<uint32_t> Gf2mReference::Inv(std::span<const uint32_t> a, size_t words) const {
  Bn x(WordsToBn(a)), r, f;
  Check(BN_GF2m_arr2poly(impl_->arr.data(), f.p), "BN_GF2m_arr2poly");
  Check(BN_GF2m_mod_inv(r.p, x.p, f.p, impl_->ctx), "BN_GF2m_mod_inv");
  return BnToWords(r.p, words);
}

std::vector<uint32_t> Gf2mReference::Sqrt(std::span<const uint32_t> a, size_t words) const {
  Bn x(WordsToBn(a)), r;
  Check(BN_GF2m_mod_sqrt_arr(r.p, x.p, impl_->arr.data(), impl_->ctx), "BN_GF2m_mod_sqrt_arr");
  return BnToWords(r.p, words);
}

std::vector<uint32_t> Gf2mReference::Exp(std::span<const uint32_t> a, std::span<const uint32_t> e,
                                         size_t words) const {
  Bn x(WordsToBn(a)), y(WordsToBn(e)), r;
  Check(BN_GF2m_mod_exp_arr(r.p, x.p, y.p, impl_->arr.data(), impl_->ctx), "BN_GF2m_mod_exp_arr");
  return BnToWords(r.p, words);
}

std::optional<std::vector<uint32_t>> Gf2mReference::SolveQuad(std::span<const uint32_t> c,
                                                              size_t words) const {
  Bn x(WordsToBn(c)), r;
  if (!BN_GF2m_mod_solve_quad_arr(r.p, x.p, impl_->arr.data(), impl_->ctx)) {
    ERR_clear_error();
    return std::nullopt;
  }
  return BnToWords(r.p, words);
}

std::vector<uint32_t> Gf2mReference::Polynomial(size_t words) const {
  Bn f;
  Check(BN_GF2m_arr2poly(impl_->arr.data(), f.p), "BN_GF2m_arr2poly");
  return BnToWords(f.p, words);
}

}  // namespace lumvarin::test
