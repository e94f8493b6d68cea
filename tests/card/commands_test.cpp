/*
 * Pins the exact bytes of the card commands built by the functions in the command namespace. Each
 * table row pairs a builder with its expected hex, and one loop runs them all on a fresh
 * ApduBuffer. A second test passes arguments outside the accepted ranges and checks that the
 * shared buffer stays empty. No card or reader is involved.
 */
#include <gtest/gtest.h>

#include <functional>
#include <numeric>

#include "card/commands.h"
#include "card/key_application.h"
#include "tests/support/vectors.h"

namespace lumvarin {
namespace {

using test::FromHex;

struct CommandCase {
  const char* name;
  // Builders that take only the buffer are stored directly; those with further arguments are
  // wrapped in a lambda that supplies them.
  std::function<CK_RV(ApduBuffer&)> build;
  const char* bytes;
};

// The fixed-extent spans below do not check their source at run time, so both PINs must stay 8
// bytes long and kHash 32.
const std::vector<uint8_t> kPinA = FromHex("3132333435363738");
const std::vector<uint8_t> kPinB = FromHex("a1a2a3a4a5a6a7a8");
const std::vector<uint8_t> kHash = FromHex(
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

TEST(Commands, CatalogueBytes) {
  const std::vector<uint8_t> point66(66, 0x66);
  const std::vector<uint8_t> point108(108, 0x6C);
  const CommandCase cases[] = {
      {"SelectCardManager", command::SelectCardManager, "00a4040008a000000003000000"},
      {"GetSerialNumber", command::GetSerialNumber, "d0ca000100"},
      {"SelectKeyApplication",
       [](ApduBuffer& a) { return command::SelectKeyApplication(a, MakeKeyApplicationAid(0x24)); },
       "00a404000aa042726576616e746124"},
      {"SelectTokenFlagsFile", command::SelectTokenFlagsFile, "00a40800063f00df01ef01"},
      {"SelectObjectStoreFile", command::SelectObjectStoreFile, "00a40800063f00df01ef0a"},
      {"ReadTokenFlags", command::ReadTokenFlags, "00b0006201"},
      {"UpdateTokenFlags", [](ApduBuffer& a) { return command::UpdateTokenFlags(a, 0x5C); },
       "00d60062015c"},
      {"ReadStoreLengthWord", [](ApduBuffer& a) { return command::ReadStore(a, 0, 4); },
       "00b0000004"},
      {"ReadStore", [](ApduBuffer& a) { return command::ReadStore(a, 0x01FE, 255); },
       "00b001feff"},
      {"UpdateStore",
       [](ApduBuffer& a) {
         const uint8_t bytes[] = {0xDE, 0xAD};
         // 0x7FFF is the highest offset accepted. The next one, 0x8000, would produce the same P1
         // and P2 as the remainder-word commands below.
         return command::UpdateStore(a, 0x7FFF, bytes);
       },
       "00d67fff02dead"},
      {"ReadStoreRemainderWord", command::ReadStoreRemainderWord, "00b0800004"},
      {"UpdateStoreRemainderWord",
       [](ApduBuffer& a) {
         const uint8_t word[4] = {1, 2, 3, 4};
         return command::UpdateStoreRemainderWord(a, word);
       },
       "00d680000401020304"},
      {"Verify",
       [](ApduBuffer& a) { return command::Verify(a, std::span<const uint8_t, 8>(kPinA)); },
       "00200001083132333435363738"},
      {"ChangeReferenceData",
       [](ApduBuffer& a) {
         // The old PIN goes first and the new one follows without a separator, giving the length
         // byte 0x10 for 8 + 8 bytes.
         return command::ChangeReferenceData(a, std::span<const uint8_t, 8>(kPinA),
                                             std::span<const uint8_t, 8>(kPinB));
       },
       "00240001103132333435363738a1a2a3a4a5a6a7a8"},
      {"ReadPublicKey", command::ReadPublicKey, "0046010000"},
      {"GenerateKeyPair", command::GenerateKeyPair, "0046000000"},
      {"ComputeDigitalSignature",
       [](ApduBuffer& a) {
         // The builder sends the hash in the order given. Reversal is the signing operation's job,
         // so reversing here too would undo it.
         return command::ComputeDigitalSignature(a, std::span<const uint8_t, 32>(kHash));
       },
       "002a9e9a20000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
  };
  for (const auto& c : cases) {
    ApduBuffer apdu;
    ASSERT_EQ(c.build(apdu), CKR_OK) << c.name;
    EXPECT_EQ(test::ToHex(apdu.data, apdu.length), c.bytes) << c.name;
  }
  ApduBuffer apdu;
  ASSERT_EQ(command::KeyAgreement(apdu, point108), CKR_OK);
  EXPECT_EQ(test::ToHex(apdu.data, 5), "002a80846c");
  EXPECT_EQ(apdu.length, 5u + 108u);
  // The buffer still holds the longer command, so this also shows that a rebuild replaces the
  // length byte: 0x6c for 108 bytes becomes 0x42 for 66.
  ASSERT_EQ(command::KeyAgreement(apdu, point66), CKR_OK);
  EXPECT_EQ(test::ToHex(apdu.data, 5), "002a808442");
}

TEST(Commands, OutOfRangeArgumentsBuildNothing) {
  // One buffer serves all the calls, so the length check at the end catches any refused call that
  // had begun to write.
  ApduBuffer apdu;
  std::vector<uint8_t> bytes(256, 0);
  EXPECT_EQ(command::ReadStore(apdu, 0, 0), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(command::ReadStore(apdu, 0, 256), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(command::ReadStore(apdu, 0x8000, 1), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(command::UpdateStore(apdu, 0, {}), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(command::UpdateStore(apdu, 0, bytes), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(command::UpdateStore(apdu, 0x8000, std::span(bytes).first(1)), CKR_ARGUMENTS_BAD);
  // 67 bytes is neither of the point sizes accepted above, 66 and 108.
  EXPECT_EQ(command::KeyAgreement(apdu, std::span(bytes).first(67)), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(command::SelectKeyApplication(apdu, {}), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(apdu.length, 0u);
}

}  // namespace
}  // namespace lumvarin
