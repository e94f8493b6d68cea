/*
 * Runs the PIN operations of CardBrevanta against a simulated card and compares the APDUs sent,
 * the flags byte on the card and the PIN value cached in the slot record. Commands pass through
 * the PC/SC shim to PinCard, which answers the PIN and flags commands itself and hands the rest to
 * the base model. A login selects and reads the flags, selects a key application, sends VERIFY and
 * writes the flags back if bits must change. Calls within one test build on each other, since they
 * share the model's try counter and the record's cache.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

#include "card/card_brevanta.h"
#include "card/pcsc.h"
#include "card/token_pin.h"
#include "tests/support/connected_reader.h"
#include "tests/support/pcsc_shim.h"
#include "tests/support/vectors.h"

namespace lumvarin {
namespace {

using test::Apdu;
using test::ToHex;

Apdu Bytes(const std::string& s) { return Apdu(s.begin(), s.end()); }

// The PIN side of a Brevanta card: the token flags byte in EF01, a user PIN
// with a try counter, and the key applications of the base model.
struct PinCard {
  test::BrevantaCardModel base;
  Apdu pin = Bytes("12345678");
  int tries = 3;
  uint8_t flags = 0;
  bool flags_file = true;
  bool key_applications = true;

  // Dispatches on the instruction byte, then on P1 for selects (08 by path, 04 by name) and on P2
  // for the flags byte at offset 0x62. A command too short to have an instruction falls through to
  // the base model.
  Apdu operator()(const Apdu& c) {
    const uint8_t ins = c.size() > 1 ? c[1] : 0;
    if (ins == 0xA4 && c[2] == 0x08) return flags_file ? Apdu{0x90, 0x00} : Apdu{0x6A, 0x82};
    if (ins == 0xA4 && c[2] == 0x04 && !key_applications) return {0x6A, 0x82};
    if (ins == 0xB0 && c[3] == 0x62) return {flags, 0x90, 0x00};
    if (ins == 0xD6 && c[3] == 0x62) {
      flags = c[5];
      return {0x90, 0x00};
    }
    if (ins == 0x20 || ins == 0x24) {
      // Checked before the PIN is compared, so a blocked card refuses even the right one.
      if (tries == 0) return {0x69, 0x83};
      // Five header bytes come first, so the presented PIN is bytes 5 to 12; a change carries the
      // new one in bytes 13 to 20.
      const Apdu given(c.begin() + 5, c.begin() + 13);
      if (given != pin) {
        --tries;
        // With three tries left, a miss leaves two and answers 63C2; the miss that uses up the
        // last one answers 6983.
        return tries == 0 ? Apdu{0x69, 0x83} : Apdu{0x63, static_cast<uint8_t>(0xC0 | tries)};
      }
      tries = 3;
      if (ins == 0x24) pin.assign(c.begin() + 13, c.begin() + 21);
      return {0x90, 0x00};
    }
    return base(c);
  }
};

class TokenPin : public ::testing::Test {
 protected:
  void SetUp() override {
    card_ = test::ConnectReader(shim_, device_, record_);
    ASSERT_NE(card_, nullptr);
    // The model is reached through the fixture, so a test can alter its flags, PIN or tries
    // between calls.
    card_->responder = [this](const Apdu& c) { return model_(c); };
    record_.reader_name = ProcessPcsc().readers[0].c_str();
    record_.serial_length = 8;
    std::memcpy(record_.serial, model_.base.serial.data(), 8);
  }

  // Commands by their first four bytes and data, as hex.
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const auto& c : card_->commands) out.push_back(ToHex(c));
    return out;
  }
  std::string Cache() const { return ToHex(record_.pin, record_.pin_length); }
  CK_RV Login(const std::string& pin) { return device_.Login(CKU_USER, Bytes(pin), record_); }

  // Works out the expected value with OpenSSL directly, so the tests do not check PinToCardValue
  // against itself.
  static std::string Sha1Prefix(const std::string& pin) {
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const uint8_t*>(pin.data()), pin.size(), digest);
    return ToHex(digest, 8);
  }

  test::PcscShim shim_;
  test::ShimCard* card_ = nullptr;
  PinCard model_;
  CardBrevanta device_;
  SlotRecord record_;
};

const std::string kSelectFlags = "00a40800063f00df01ef01";
const std::string kReadFlags = "00b0006201";
const std::string kSelect02 = "00a404000aa042726576616e746102";

// An 8-byte PIN goes to the card as it is, inside one transaction with the
// flags read and the application selection.
TEST_F(TokenPin, EightBytePinIsSentAsItIs) {
  ASSERT_EQ(Login("12345678"), CKR_OK);
  EXPECT_EQ(Sent(), (std::vector<std::string>{kSelectFlags, kReadFlags, kSelect02,
                                              "00200001083132333435363738"}));
  for (bool inside : card_->in_transaction) EXPECT_TRUE(inside);
  EXPECT_EQ(Cache(), "3132333435363738");
}

// Other lengths go as the first 8 bytes of their SHA-1.
TEST_F(TokenPin, OtherLengthsGoAsTheirSha1Prefix) {
  for (const std::string& pin : {std::string("123456"), std::string("a much longer passphrase"),
                                std::string(256, 'p')}) {
    Apdu value(8);
    ASSERT_EQ(PinToCardValue(Bytes(pin), std::span<uint8_t, 8>(value.data(), 8)),
              static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(ToHex(value), Sha1Prefix(pin)) << pin;
  }
  // The model compares raw card values, so it must hold the digest prefix for this login to
  // succeed.
  model_.pin = test::FromHex(Sha1Prefix("123456"));
  ASSERT_EQ(Login("123456"), CKR_OK);
  EXPECT_EQ(Sent().back(), "0020000108" + Sha1Prefix("123456"));
  EXPECT_EQ(Cache(), Sha1Prefix("123456"));
}

TEST_F(TokenPin, LengthOutsideSixTo256SendsNothing) {
  // 5 and 257 lie just outside the accepted range. SetPin applies it to the new PIN and to the old
  // one.
  for (size_t length : {0, 5, 257}) {
    EXPECT_EQ(Login(std::string(length, '1')), CKR_PIN_LEN_RANGE) << length;
    EXPECT_EQ(device_.SetPin(Bytes("12345678"), Apdu(length, '1'), record_), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(device_.SetPin(Apdu(length, '1'), Bytes("12345678"), record_), CKR_PIN_LEN_RANGE);
  }
  EXPECT_TRUE(card_->commands.empty());
  Apdu out(8);
  // Called directly, the conversion reports an empty PIN as a bad argument; the length-range code
  // comes from Login and SetPin.
  EXPECT_EQ(PinToCardValue({}, std::span<uint8_t, 8>(out.data(), 8)),
            static_cast<CK_RV>(CKR_ARGUMENTS_BAD));
}

// A wrong PIN marks the count low once; the cache keeps the value the card
// last accepted.
TEST_F(TokenPin, WrongPinMarksTheCountLow) {
  ASSERT_EQ(Login("12345678"), CKR_OK);
  card_->commands.clear();
  EXPECT_EQ(Login("87654321"), CKR_PIN_INCORRECT);
  EXPECT_EQ(Sent().back(), "00d600620101");
  EXPECT_EQ(model_.flags, kUserPinCountLow);
  EXPECT_EQ(Cache(), "3132333435363738");
  card_->commands.clear();
  // This second miss leaves one try in the model. Another wrong login before the right one would
  // block the card and break the steps below.
  EXPECT_EQ(Login("87654321"), CKR_PIN_INCORRECT);
  EXPECT_EQ(Sent().back().substr(0, 10), "0020000108");  // nothing written
  // The right PIN clears the count-low and final-try bits.
  model_.flags |= kUserPinFinalTry | kUserPinToBeChanged;
  card_->commands.clear();
  EXPECT_EQ(Login("12345678"), CKR_OK);
  // Login keeps the to-be-changed bit (08); a successful SetPin is what clears it.
  EXPECT_EQ(Sent().back(), "00d600620108");
  EXPECT_EQ(model_.flags, kUserPinToBeChanged);
}

TEST_F(TokenPin, CorrectPinWithCleanFlagsWritesNothing) {
  model_.flags = kUserPinToBeChanged;
  ASSERT_EQ(Login("12345678"), CKR_OK);
  // Two commands for the flags, one application select and the VERIFY; a flags write would be a
  // fifth.
  EXPECT_EQ(card_->commands.size(), 4u);
}

// The card's 6983 locks the PIN in the flags; afterwards no VERIFY is sent.
TEST_F(TokenPin, BlockedPinIsLockedWithoutFurtherTries) {
  model_.tries = 0;
  EXPECT_EQ(Login("12345678"), CKR_PIN_LOCKED);
  EXPECT_EQ(Sent().back(), "00d600620104");
  EXPECT_EQ(model_.flags, kUserPinLocked);
  card_->commands.clear();
  EXPECT_EQ(Login("12345678"), CKR_PIN_LOCKED);
  // The locked bit just read ends the login before any application is selected.
  EXPECT_EQ(Sent(), (std::vector<std::string>{kSelectFlags, kReadFlags}));
  EXPECT_EQ(device_.SetPin(Bytes("12345678"), Bytes("87654321"), record_), CKR_PIN_LOCKED);
  EXPECT_EQ(record_.pin_length, 0u);
}

TEST_F(TokenPin, NoKeyApplicationIsDeviceMemory) {
  model_.key_applications = false;
  EXPECT_EQ(Login("12345678"), CKR_DEVICE_MEMORY);
  EXPECT_EQ(card_->commands.size(), 2u + 10u);  // flags, then the whole scan order
}

// A successful change also clears the to-be-changed bit and caches the new
// value.
TEST_F(TokenPin, SetPinChangesTheCardPin) {
  model_.flags = kUserPinToBeChanged | kSoPinToBeChanged;
  ASSERT_EQ(device_.SetPin(Bytes("12345678"), Bytes("abcdef"), record_), CKR_OK);
  // Index 3 follows the two flags commands and the application select. The data is 16 bytes (Lc
  // 10): the 8-byte old PIN as it is, then the digest prefix of the 6-byte new one.
  EXPECT_EQ(Sent()[3], "0024000110" + ToHex(Bytes("12345678")) + Sha1Prefix("abcdef"));
  // The flags go from 88 to 80: the user's bit is cleared and the SO's bit stays.
  EXPECT_EQ(Sent().back(), "00d600620180");
  EXPECT_EQ(model_.flags, kSoPinToBeChanged);
  EXPECT_EQ(Cache(), Sha1Prefix("abcdef"));
  EXPECT_EQ(Login("abcdef"), CKR_OK);

  // Nine characters, so this goes out hashed and the card itself refuses it. A failed change must
  // leave the cached value alone.
  EXPECT_EQ(device_.SetPin(Bytes("wrong pin"), Bytes("87654321"), record_), CKR_PIN_INCORRECT);
  EXPECT_EQ(Cache(), Sha1Prefix("abcdef"));
}

TEST_F(TokenPin, TokenInformation) {
  model_.flags = kUserPinToBeChanged | kSoPinToBeChanged;
  CK_TOKEN_INFO info;
  std::memset(&info, 0, sizeof info);
  ASSERT_EQ(device_.GetTokenInfo(0x101, record_, &info), CKR_OK);
  auto text = [](const CK_UTF8CHAR* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); };
  // The text fields are padded with blanks to a fixed width and have no terminator, hence the
  // explicit lengths. The label is the 8 serial bytes as 16 hex digits plus 16 blanks.
  EXPECT_EQ(text(info.label, 32), "1021324354657687" + std::string(16, ' '));
  EXPECT_EQ(text(info.manufacturerID, 32), "QLN" + std::string(29, ' '));
  EXPECT_EQ(text(info.model, 16), "Brevanta 2/3/4  ");
  EXPECT_EQ(text(info.serialNumber, 16), "1021324354657687");
  // The last two values follow the to-be-changed bits set above; they are gone below once the
  // flags file cannot be selected, though the call still succeeds.
  EXPECT_EQ(info.flags, CKF_RNG | 0x40Cu | 0x80000u | 0x800000u);
  EXPECT_EQ(info.ulMaxSessionCount, 4u);
  EXPECT_EQ(info.ulMaxRwSessionCount, 4u);
  EXPECT_EQ(info.ulMaxPinLen, 256u);
  EXPECT_EQ(info.ulMinPinLen, 6u);
  EXPECT_EQ(info.ulTotalPublicMemory, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(info.ulFreePrivateMemory, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(info.hardwareVersion.major, 19);
  EXPECT_EQ(info.hardwareVersion.minor, 12);
  EXPECT_EQ(info.firmwareVersion.major, 3);
  EXPECT_EQ(info.firmwareVersion.minor, 0);

  model_.flags_file = false;
  ASSERT_EQ(device_.GetTokenInfo(0x101, record_, &info), CKR_OK);
  EXPECT_EQ(info.flags, CKF_RNG | 0x40Cu);
}

TEST_F(TokenPin, VerifyCarriesTheCachedValuePaddedWithFf) {
  ApduBuffer apdu;
  ASSERT_EQ(BuildVerifyApdu(apdu, record_), static_cast<CK_RV>(CKR_OK));
  // An empty cache still builds a full VERIFY, with all eight data bytes FF.
  EXPECT_EQ(ToHex(apdu.data, apdu.length), "0020000108ffffffffffffffff");
  std::memcpy(record_.pin, "12345678", 8);
  record_.pin_length = 8;
  ASSERT_EQ(BuildVerifyApdu(apdu, record_), static_cast<CK_RV>(CKR_OK));
  EXPECT_EQ(ToHex(apdu.data, apdu.length), "00200001083132333435363738");
  // The buffer still holds all eight digits, but just the first three may be sent; the bytes past
  // pin_length become FF.
  record_.pin_length = 3;
  ASSERT_EQ(BuildVerifyApdu(apdu, record_), static_cast<CK_RV>(CKR_OK));
  EXPECT_EQ(ToHex(apdu.data, apdu.length), "0020000108313233ffffffffff");
}

// Forgetting the PIN wipes the cache and resets the card, which drops its
// verified state; the record gets a fresh connection.
TEST_F(TokenPin, ForgetPinResetsAVerifiedCard) {
  ASSERT_EQ(Login("12345678"), CKR_OK);
  const SCARDHANDLE before = record_.card_handle;
  const int disconnects = shim_.disconnects;
  ASSERT_EQ(device_.ForgetPin(0, 0, record_), CKR_OK);
  EXPECT_EQ(record_.pin_length, 0u);
  EXPECT_EQ(ToHex(record_.pin, 8), "0000000000000000");
  EXPECT_EQ(shim_.disconnects, disconnects + 1);
  EXPECT_NE(record_.card_handle, 0u);
  EXPECT_NE(record_.card_handle, before);
  // One open handle means the old connection was closed and not left beside the new one.
  EXPECT_EQ(shim_.OpenHandles(), 1u);
  EXPECT_EQ(Login("12345678"), CKR_OK);  // the new connection works

  // Nothing cached: nothing to reset.
  ASSERT_EQ(device_.ForgetPin(0, 0, record_), CKR_OK);
  // The login above filled the cache again, so the ForgetPin before this line reset the card once
  // more. The handle is noted after it, and the next call is the one that finds the cache empty.
  const SCARDHANDLE now = record_.card_handle;
  ASSERT_EQ(device_.ForgetPin(0, 0, record_), CKR_OK);
  EXPECT_EQ(record_.card_handle, now);
}

}  // namespace
}  // namespace lumvarin
