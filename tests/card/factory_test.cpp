/*
 * Checks that the card factory yields a Brevanta device ahead of a generic one, and that a plain
 * CardDevice refuses card operations, two of which CardBrevanta accepts. No reader is connected,
 * so the answers come from the device objects alone.
 */
#include <gtest/gtest.h>

#include "card/card_factory.h"

namespace lumvarin {
namespace {

TEST(CardFactory, MakesBrevantaDeviceThenGenericDevice) {
  DeviceList devices = ProcessCardFactory().Create();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]->GetType(), kDeviceTypeBrevanta);
  EXPECT_EQ(devices[1]->GetType(), kDeviceTypeGeneric);
  // Each call makes new devices.
  DeviceList again = ProcessCardFactory().Create();
  EXPECT_NE(again[0], devices[0]);
}

TEST(CardDevice, GenericDeviceAnswersCardOperationsNotSupported) {
  CardDevice device;
  SlotRecord record;
  CK_TOKEN_INFO info{};
  CK_MECHANISM mechanism{CKM_SHA256, nullptr, 0};
  EXPECT_EQ(device.GetTokenInfo(257, record, &info), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(device.Login(CKU_USER, {}, record), CKR_FUNCTION_NOT_SUPPORTED);
  std::unique_ptr<DigestOperation> digest;
  EXPECT_EQ(device.DigestInit(&mechanism, digest), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(digest, nullptr);
  EXPECT_EQ(device.ReservedOperation8(0, 0), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(device.ReservedOperation9(), CKR_FUNCTION_NOT_SUPPORTED);
  // A listing has no return code to carry a refusal, so lack of support shows as an empty list.
  EXPECT_TRUE(device.ListPublicObjects(0, 257, record).empty());
  CardBrevanta brevanta;
  EXPECT_EQ(brevanta.ReservedOperation8(0, 0), CKR_OK);
  EXPECT_EQ(brevanta.ReservedOperation9(), CKR_OK);
}

}  // namespace
}  // namespace lumvarin
