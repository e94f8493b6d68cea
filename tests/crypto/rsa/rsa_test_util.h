// Shared helpers of the RSA tests: owning handles of the library objects
// and a factory call that fails the test when it builds nothing.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/core/released.h"
#include "crypto/rng/test_rng.h"
#include "crypto/rsa/rsa_factory.h"
#include "crypto/rsa/rsa_keys.h"
#include "crypto/rsa/rsa_params.h"
#include "crypto/sig/signature.h"

namespace lumvarin::test {

using PrivateKey = Released<IDSPrivateKey>;
using PublicKey = Released<IDSPublicKey>;
using Signature = Released<ISignature>;

// A generator for the signers' presence test (RSA signing draws nothing).
inline IRNG* TestGenerator() {
  // The generator is never deleted, so one object serves the whole process and stays valid for
  // keys that are destroyed late, even during static destruction.
  static IRNG* rng = new CTestRand(0x07000000);
  return rng;
}

// The checks are EXPECT because ASSERT cannot be used in a function that returns a value. A failed
// call is therefore reported and a handle still comes back, empty if the factory wrote nothing, so
// the caller must test it before use.
inline PrivateKey MakeRsaKey(uint32_t id, int bits, int threadMode = 0, IRNG* rng = TestGenerator()) {
  IDSPrivateKey* raw = nullptr;
  EXPECT_EQ(CreateIFSigner(id, rng, bits, 0, threadMode, &raw), kOk) << bits << " bits, mode " << threadMode;
  return PrivateKey(raw);
}

inline Signature NewSignature(const IDSPrivateKey& key) {
  ISignature* raw = nullptr;
  EXPECT_EQ(key.CreateSignature(&raw), kOk);
  return Signature(raw);
}

inline PublicKey Derive(const IDSPrivateKey& key) {
  IDSPublicKey* raw = nullptr;
  EXPECT_EQ(key.DerivePublicKey(&raw), kOk);
  return PublicKey(raw);
}

inline std::vector<uint8_t> ExportOf(const IDSPrivateKey& key, uint32_t format) {
  uint32_t len = 0;
  // The first call, with no buffer, is a size query: kNullPointer is its expected status, and len
  // then holds the size to allocate for the second call.
  EXPECT_EQ(key.ExportKey(nullptr, &len, format), kNullPointer);
  std::vector<uint8_t> out(len);
  EXPECT_EQ(key.ExportKey(out.data(), &len, format), kOk);
  return out;
}

inline std::vector<uint8_t> ExportOf(const IDSPublicKey& key) {
  uint32_t len = 0;
  EXPECT_EQ(key.ExportKey(nullptr, &len, 0), kNullPointer);
  std::vector<uint8_t> out(len);
  EXPECT_EQ(key.ExportKey(out.data(), &len, 0), kOk);
  return out;
}

inline std::vector<uint8_t> ExportOf(const ISignature& sig, uint8_t bigEndian = 0) {
  // No size query is needed here, since GetSize gives the length.
  std::vector<uint8_t> out(static_cast<size_t>(sig.GetSize()));
  uint32_t len = static_cast<uint32_t>(out.size());
  EXPECT_EQ(sig.Export(out.data(), &len, 0, bigEndian), kOk);
  return out;
}

}  // namespace lumvarin::test
