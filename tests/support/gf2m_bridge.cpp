/*
 * Computes binary-field arithmetic through OpenSSL so that tests have independent results to
 * compare with. A call turns its word spans into BIGNUMs, runs a BN_GF2m routine under the
 * polynomial held in Impl, and returns the result as a vector of the requested word count. The
 * exponent list is fixed at construction, while the BN_CTX is scratch space shared by the const
 * methods, so one object must not be used from two threads at once. An OpenSSL failure becomes an
 * exception, except in SolveQuad, where it means that there is no root.
 */
#include "tests/support/gf2m_bridge.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/err.h>

#include <stdexcept>

#include "tests/support/bn_bridge.h"

namespace lumvarin::test {

namespace {

void Check(int ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// The value of the words (the reference throws when OpenSSL has no memory).
BnPtr Value(std::span<const uint32_t> words) {
  BnPtr b = ToBn(words);
  Check(b != nullptr, "BN_lebin2bn");
  return b;
}

// op(a) or op(a, b) modulo the polynomial of the exponent list arr.
using UnaryArr = int (*)(BIGNUM*, const BIGNUM*, const int[], BN_CTX*);
using BinaryArr = int (*)(BIGNUM*, const BIGNUM*, const BIGNUM*, const int[], BN_CTX*);

// The BIGNUM made by Value(a) is a temporary that lives until the full expression ends, so its
// pointer stays valid throughout op.
std::vector<uint32_t> Unary(UnaryArr op, const char* name, const int* arr, BN_CTX* ctx,
                            std::span<const uint32_t> a, size_t words) {
  BnPtr r = NewBn();
  Check(op(r.get(), Value(a).get(), arr, ctx), name);
  return BnWords(r.get(), words);
}

std::vector<uint32_t> Binary(BinaryArr op, const char* name, const int* arr, BN_CTX* ctx,
                             std::span<const uint32_t> a, std::span<const uint32_t> b, size_t words) {
  BnPtr r = NewBn();
  Check(op(r.get(), Value(a).get(), Value(b).get(), arr, ctx), name);
  return BnWords(r.get(), words);
}

}  // namespace

struct Gf2mReference::Impl {
  std::vector<int> arr;  // exponents ending with -1
  BN_CTX* ctx;
};

Gf2mReference::Gf2mReference(std::vector<int> exponents) : impl_(new Impl) {
  impl_->arr = std::move(exponents);
  // The _arr routines read the list until they meet -1, so it must be in place before any call:
  // {4, 1, 0} for x^4 + x + 1 is stored as {4, 1, 0, -1}.
  impl_->arr.push_back(-1);
  impl_->ctx = BN_CTX_new();
}

Gf2mReference::~Gf2mReference() {
  BN_CTX_free(impl_->ctx);
  delete impl_;
}

std::vector<uint32_t> Gf2mReference::Mod(std::span<const uint32_t> x, size_t words) const {
  BnPtr r = NewBn();
  Check(BN_GF2m_mod_arr(r.get(), Value(x).get(), impl_->arr.data()), "BN_GF2m_mod_arr");
  return BnWords(r.get(), words);
}

std::vector<uint32_t> Gf2mReference::Mul(std::span<const uint32_t> a, std::span<const uint32_t> b,
                                         size_t words) const {
  return Binary(BN_GF2m_mod_mul_arr, "BN_GF2m_mod_mul_arr", impl_->arr.data(), impl_->ctx, a, b, words);
}

std::vector<uint32_t> Gf2mReference::Sqr(std::span<const uint32_t> a, size_t words) const {
  return Unary(BN_GF2m_mod_sqr_arr, "BN_GF2m_mod_sqr_arr", impl_->arr.data(), impl_->ctx, a, words);
}

std::vector<uint32_t> Gf2mReference::Inv(std::span<const uint32_t> a, size_t words) const {
  BnPtr r = NewBn(), f = NewBn();
  // BN_GF2m_mod_inv takes its modulus as a BIGNUM, so the list is first expanded into one. Zero
  // has no inverse, and asking for it throws.
  Check(BN_GF2m_arr2poly(impl_->arr.data(), f.get()), "BN_GF2m_arr2poly");
  Check(BN_GF2m_mod_inv(r.get(), Value(a).get(), f.get(), impl_->ctx), "BN_GF2m_mod_inv");
  return BnWords(r.get(), words);
}

std::vector<uint32_t> Gf2mReference::Sqrt(std::span<const uint32_t> a, size_t words) const {
  return Unary(BN_GF2m_mod_sqrt_arr, "BN_GF2m_mod_sqrt_arr", impl_->arr.data(), impl_->ctx, a, words);
}

// e is a plain integer exponent, not a field element, and is not reduced by the polynomial.
std::vector<uint32_t> Gf2mReference::Exp(std::span<const uint32_t> a, std::span<const uint32_t> e,
                                         size_t words) const {
  return Binary(BN_GF2m_mod_exp_arr, "BN_GF2m_mod_exp_arr", impl_->arr.data(), impl_->ctx, a, e, words);
}

std::optional<std::vector<uint32_t>> Gf2mReference::SolveQuad(std::span<const uint32_t> c,
                                                              size_t words) const {
  BnPtr r = NewBn();
  if (!BN_GF2m_mod_solve_quad_arr(r.get(), Value(c).get(), impl_->arr.data(), impl_->ctx)) {
    // No root is an ordinary answer here, so the error OpenSSL queued is dropped before a later
    // look at the thread's queue can find it. When z is a root, z + 1 is one too, so callers
    // should check the equation instead of expecting one particular root.
    ERR_clear_error();
    return std::nullopt;
  }
  return BnWords(r.get(), words);
}

// f has one bit more than a field element: {4, 1, 0} gives 0x13, and a polynomial of degree 32
// needs two words although its elements fit in one.
std::vector<uint32_t> Gf2mReference::Polynomial(size_t words) const {
  BnPtr f = NewBn();
  Check(BN_GF2m_arr2poly(impl_->arr.data(), f.get()), "BN_GF2m_arr2poly");
  return BnWords(f.get(), words);
}

}  // namespace lumvarin::test
