// The exported form of a signature key, for tests that compare encodings.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "crypto/sig/signature.h"

namespace lumvarin::test {

// The bytes the public key exports in `format`; a refused export fails the
// calling test and gives no bytes.
inline std::vector<uint8_t> ExportPoint(const IDSPublicKey& key, uint32_t format) {
  std::vector<uint8_t> out(128);
  uint32_t len = static_cast<uint32_t>(out.size());
  EXPECT_EQ(key.ExportKey(out.data(), &len, format), kOk);
  out.resize(len);
  return out;
}

}  // namespace lumvarin::test
