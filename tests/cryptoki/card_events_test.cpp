// What other applications and the readers do to the module's cards, seen
// through the Cryptoki functions on the real card device over the simulated
// PC/SC service: resets by another application, removals, swaps and returns
// of cards, and a module finalised and initialised again.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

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

// The module is finalised and initialised again, and the application keeps
// the slot ids it had (no new listing): the token's slot takes a session, a
// login and a signature, on each card, under the same ids as before.
TEST_F(CardEvents, ReinitialisedModuleServesTheSameSlotIds) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const CK_SESSION_HANDLE before = Open(257);
    LogIn(before);
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    for (const auto& [slot, fill] : {std::pair<CK_SLOT_ID, CK_BYTE>{257, 0xA1}, {513, 0xB2}}) {
      const CK_SESSION_HANDLE h = Open(slot);
      ASSERT_NE(h, 0u);
      LogIn(h);
      CK_BYTE first = 0;
      EXPECT_EQ(Sign(h, AddKey(h, true), &first), CKR_OK);
      EXPECT_EQ(first, fill);
      EXPECT_EQ(C_CloseSession(h), CKR_OK);
    }
    CK_SLOT_ID slots[4];
    CK_ULONG count = 4;
    ASSERT_EQ(C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    EXPECT_EQ(std::vector<CK_SLOT_ID>(slots, slots + count), (std::vector<CK_SLOT_ID>{257, 513}));
  }
}

// A listing outside an initialisation (after C_Finalize) sets up a PC/SC
// context and connects the cards; the next C_Initialize releases it with
// its connections, and the module then works on a context of its own.
TEST_F(CardEvents, ContextOfAListingOutsideAnInitialisationIsReleased) {
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(shim_.OpenHandles(), 0u);
  ASSERT_EQ(shim_.LiveContexts(), 0u);
  CK_ULONG count = 0;
  ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_GT(shim_.OpenHandles(), 0u);
  EXPECT_GT(shim_.LiveContexts(), 0u);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(shim_.LiveContexts(), 0u);
  EXPECT_EQ(shim_.OpenHandles(), 0u);
  const CK_SESSION_HANDLE h = Open(513);
  LogIn(h);
  CK_BYTE first = 0;
  EXPECT_EQ(Sign(h, AddKey(h, true), &first), CKR_OK);
  EXPECT_EQ(first, 0xB2);
}

}  // namespace
}  // namespace lumvarin
