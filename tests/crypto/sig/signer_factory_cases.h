// The factory's status table, shared by the DSTU 4145 and ECDSA tests: each
// row calls CreateSigner and checks what it returns and what it leaves in
// *out.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>

#include "crypto/core/status.h"
#include "crypto/sig/factory.h"
#include "crypto/sig/signature.h"

namespace lumvarin::test {

struct SignerFactoryCase {
  uint32_t id;
  int bits;
  uint8_t precompute;
  int threadMode;
  Status expect;
};

// kOk: a key of the row's identifier and size. kWrongFamily: *out as it was
// (another factory may take the identifier). Any other refusal: null.
inline void ExpectSignerFactoryStatuses(std::span<const SignerFactoryCase> cases) {
  for (const SignerFactoryCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.id << std::dec << " bits " << c.bits << " precompute "
                                    << int(c.precompute) << " mode " << c.threadMode);
    IDSPrivateKey* const sentinel = reinterpret_cast<IDSPrivateKey*>(&cases);  // never dereferenced
    IDSPrivateKey* out = sentinel;
    EXPECT_EQ(CreateSigner(c.id, nullptr, c.bits, c.precompute, c.threadMode, &out), c.expect);
    if (c.expect == kWrongFamily) {
      EXPECT_EQ(out, sentinel);
    } else if (c.expect != kOk) {
      EXPECT_EQ(out, nullptr);
    } else {
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(out->GetAlgorithmId(), c.id);
      EXPECT_EQ(out->GetKeyBits(), c.bits);
      static_cast<void>(out->Release());
    }
  }
}

}  // namespace lumvarin::test
