// What other applications and the readers do to the module's cards, seen
// through the Cryptoki functions on the real card device over the simulated
// PC/SC service: resets by another application, removals, swaps and returns
// of cards, and a module finalised and initialised again.
#include <gtest/gtest.h>

#include "tests/cryptoki/card_stack.h"

namespace lumvarin {
namespace {

using test::kRw;
using test::Raw;

class CardEvents : public test::CardStack {
 protected:
  CK_RV Sign(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key, CK_BYTE* first_byte = nullptr) {
    CK_MECHANISM raw = Raw();
    if (CK_RV rv = C_SignInit(h, &raw, key); rv != CKR_OK) return rv;
    CK_BYTE hash[32] = {}, signature[64] = {};
    CK_ULONG length = sizeof signature;
    const CK_RV rv = C_Sign(h, hash, 32, signature, &length);
    if (first_byte != nullptr) *first_byte = signature[0];
    return rv;
  }
};

// Another application logs out of the token (its module resets the card to
// clear the PIN) or exits: the card is still there, only its state is gone.
// This application's next signature reconnects, selects and verifies with
// its own cached PIN and signs, every time; its session stays logged in.
TEST_F(CardEvents, ResetByAnotherApplicationIsSurvived) {
  const CK_SESSION_HANDLE h = Open(257);
  LogIn(h);
  const CK_OBJECT_HANDLE key = AddKey(h, true);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    shim_.ResetByAnother(0);
    CK_BYTE first = 0;
    EXPECT_EQ(Sign(h, key, &first), CKR_OK);
    EXPECT_EQ(first, 0xA1);
  }
  EXPECT_EQ(cards_[0].resets, 3);
  EXPECT_EQ(shim_.reconnects, 3);
  CK_SESSION_INFO info;
  ASSERT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
  // The other card was not touched.
  EXPECT_EQ(cards_[1].resets, 0);
}

}  // namespace
}  // namespace lumvarin
