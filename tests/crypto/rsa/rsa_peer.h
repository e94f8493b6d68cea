// OpenSSL as the peer of the RSA tests: keys made by `openssl genpkey`
// (tests/data/rsa/rsa-<bits>.pem), their numbers in the library's
// little-endian key layouts, and OpenSSL's raw and X9.31 private
// operations and public operation on byte strings.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/bn_bridge.h"

namespace lumvarin::test {

using Bytes = std::vector<uint8_t>;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct PeerRsaKey {
  PkeyPtr pkey;
  BnPtr n, e, d, p, q, dP, dQ, qInv;
  unsigned bits = 0;  // bit length of n
};

// The key of tests/data/rsa/<name>.pem; a failure fails the calling test.
PeerRsaKey LoadPeerKey(const std::string& name);
// A fresh key from OpenSSL's generator (bits, public exponent).
PeerRsaKey GeneratePeerKey(unsigned bits, unsigned long e);

// b as exactly len little-endian bytes (b must fit).
Bytes LittleEndian(const BIGNUM* b, size_t len);
Bytes Reversed(Bytes v);

// The library's layouts for a modulus size of B bytes: format 0 (n, d),
// format 1 (n, e as 4 bytes, d, p, q, dP, dQ, qInv) and the public blob
// (n, e, B bytes each).
Bytes PrivateBlob0(const PeerRsaKey& key, size_t B);
Bytes PrivateBlob1(const PeerRsaKey& key, size_t B);
Bytes PublicBlob(const PeerRsaKey& key, size_t B);

// OpenSSL's private operation without padding on a big-endian block of
// RSA_size bytes (below n): the big-endian signature.
Bytes PeerSignRaw(const PeerRsaKey& key, const Bytes& blockBigEndian);
// X9.31 signature of a SHA-256 hash (OpenSSL builds the block and keeps
// min(s, n - s)): big-endian.
Bytes PeerSignX931(const PeerRsaKey& key, const Bytes& sha256);
// The X9.31 block OpenSSL builds for a SHA-256 hash in a key of len bytes:
// 6B BB .. BB BA || hash || 34 CC, big-endian.
Bytes X931Block(const Bytes& sha256, size_t len);
// s^e mod n for a big-endian signature, as a big-endian block of RSA_size
// bytes; empty when OpenSSL refuses it.
Bytes PeerPublicRaw(const PeerRsaKey& key, const Bytes& sigBigEndian);

// Random bytes from a seeded generator.
Bytes RandomBytes(std::mt19937_64& rng, size_t len);

}  // namespace lumvarin::test
