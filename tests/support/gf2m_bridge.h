// OpenSSL's GF(2^m) arithmetic (BN_GF2m_*_arr) as a reference for the binary
// fields: values cross as little-endian 32-bit word arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lumvarin::test {

class Gf2mReference {
 public:
  // exponents: those of f(x), highest first, ending with 0.
  explicit Gf2mReference(std::vector<int> exponents);
  ~Gf2mReference();
  Gf2mReference(const Gf2mReference&) = delete;
  Gf2mReference& operator=(const Gf2mReference&) = delete;

  // Results have `words` words.
  std::vector<uint32_t> Mod(std::span<const uint32_t> x, size_t words) const;
  std::vector<uint32_t> Mul(std::span<const uint32_t> a, std::span<const uint32_t> b, size_t words) const;
  std::vector<uint32_t> Sqr(std::span<const uint32_t> a, size_t words) const;
  std::vector<uint32_t> Inv(std::span<const uint32_t> a, size_t words) const;
  std::vector<uint32_t> Sqrt(std::span<const uint32_t> a, size_t words) const;
  std::vector<uint32_t> Exp(std::span<const uint32_t> a, std::span<const uint32_t> e, size_t words) const;
  // A root of z^2 + z = c, none when OpenSSL finds none.
  std::optional<std::vector<uint32_t>> SolveQuad(std::span<const uint32_t> c, size_t words) const;
  // The polynomial f itself.
  std::vector<uint32_t> Polynomial(size_t words) const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace lumvarin::test
