// The virtual card on its own: command APDU parsing, the card image file and
// the card's answers to each command it serves (selection, reads and updates,
// PIN tries and blocking, key generation and the security operation), and
// the link to the PC/SC driver.
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tools/vcard/apdu.h"
#include "tools/vcard/brevanta_card.h"
#include "tools/vcard/card_image.h"
#include "tools/vcard/vpcd_link.h"

namespace lumvarin::vcard {
namespace {

// Decodes a command written in the test; spaces are allowed, so header and data can be set apart.
// Bad hex fails the test but still returns an empty value, since a fatal assertion cannot be used
// in a function that returns one.
Bytes H(std::string_view hex) {
  auto b = FromHex(hex);
  EXPECT_TRUE(b.has_value()) << hex;
  return b.value_or(Bytes{});
}

// A file that cannot be opened gives an empty string, which then fails the caller's comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The tests only load this file. Changes made by a card go to the fixture's saved_ or nowhere, so
// every test starts from the same image.
const std::string kDefaultImage = std::string(LUMVARIN_SOURCE_DIR) + "/tests/e2e/cards/default.card";

// ---------------------------------------------------------------- APDU parsing

struct ParseCase {
  // One row of the table: the command, whether it parses and, only if it does, the expected data
  // length, the expected answer length and whether an Le was present. has_le tells an absent Le
  // from one that was given.
  const char* hex;
  bool ok;
  size_t nc;
  size_t ne;
  bool has_le;
};

// The fifth byte decides the form. If it is 00 and more bytes follow, the lengths after it take
// two bytes each. In 00D60000 00 0002 1122 0000, the marker 00 is followed by Lc 2, the data 1122
// and Le 0000, which means 65536. With exactly two bytes after the marker they are an Le, not an
// Lc of zero.
TEST(ParseCommandApdu, FourCasesShortAndExtended) {
  const ParseCase cases[] = {
      {"00A40400", true, 0, 0, false},                   // case 1
      {"00B0006201", true, 0, 1, true},                  // case 2, Le 1
      {"D0CA000100", true, 0, 256, true},                // case 2, Le 00 = 256
      {"00A4040008A000000003000000", true, 8, 0, false},  // case 3
      {"00A4040002AABB00", true, 2, 256, true},          // case 4
      {"00B00000000000", true, 0, 65536, true},          // case 2 extended, Le 0000
      {"00B00000000100", true, 0, 256, true},            // case 2 extended, Le 0100
      {"00D6000000000211220000", true, 2, 65536, true},  // case 4 extended
      {"00D60000000002112", false, 0, 0, false},         // odd hex is rejected by the helper below
      {"00A404", false, 0, 0, false},                    // shorter than a header
      {"00A4040003AABB", false, 0, 0, false},            // Lc says 3, 2 bytes follow
      {"00A4040002AABBCCDD", false, 0, 0, false},        // too many bytes after the data
      {"00B0000000", true, 0, 256, true},                // 5 bytes: Le 00, not an extended Lc
      {"00B000000000", false, 0, 0, false},              // 6 bytes starting an extended field
      {"00D60000000000", true, 0, 65536, true},          // 7 bytes: extended Le 0000
      {"00D600000000001122", false, 0, 0, false},        // extended Lc 0000 with data
  };
  for (const auto& c : cases) {
    auto bytes = FromHex(c.hex);
    // A row whose hex does not decode never reaches the parser. It must be marked as failing,
    // which also catches a typing slip in a row meant to parse.
    if (!bytes) {
      EXPECT_FALSE(c.ok) << c.hex;
      continue;
    }
    auto apdu = ParseCommandApdu(*bytes);
    // Fatal, because the lines below read the parsed command. When both sides agree on a refusal
    // there is nothing more to compare.
    ASSERT_EQ(apdu.has_value(), c.ok) << c.hex;
    if (!apdu) continue;
    EXPECT_EQ(apdu->data.size(), c.nc) << c.hex;
    EXPECT_EQ(apdu->ne, c.ne) << c.hex;
    EXPECT_EQ(apdu->has_le, c.has_le) << c.hex;
  }
}

// ---------------------------------------------------------------- card images

TEST(CardImage, DefaultImageParsesAndRoundTrips) {
  std::string error;
  auto image = LoadCardImage(kDefaultImage, &error);
  ASSERT_TRUE(image) << error;
  EXPECT_EQ(ToHex(image->serial), "4C554D5641524E01");
  EXPECT_EQ(image->pin, Bytes({'1', '2', '3', '4', '5', '6', '7', '8'}));
  ASSERT_EQ(image->applications.size(), 10u);
  // A point is two coordinates of the field length: 2 * 33 = 66 bytes for the 257-bit curve, and 2
  // * 54 = 108 for the 431-bit one below.
  EXPECT_EQ(image->FindApplication(0x02)->public_point.size(), 66u);
  EXPECT_EQ(image->FindApplication(0x04)->public_point.size(), 108u);
  EXPECT_FALSE(image->FindApplication(0x12)->HasKey());
  ElementaryFile* store = image->FindFile({0x3F00, 0xDF01, 0xEF0A});
  // Must stop the test on null, since the next lines read through the pointer.
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->content.size(), 8192u);
  EXPECT_EQ(store->sfi, 10);
  // The store-remainder word of an empty store: S - 4, little-endian.
  EXPECT_EQ(ToHex(std::span(image->FindFile({0x3F00, 0xDF01, 0xEF01})->content).first(4)), "FC1F0000");

  // Compares formatted text with formatted text: a second pass through the parser must change
  // nothing. The layout of the original file is not compared.
  auto again = ParseCardImage(FormatCardImage(*image), &error);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(FormatCardImage(*again), FormatCardImage(*image));
  EXPECT_EQ(again->FindFile({0x3F00, 0xDF01, 0xEF01})->content, image->FindFile({0x3F00, 0xDF01, 0xEF01})->content);
}

// Only the last two of 100 bytes are set, at 0x62 = 98 and at 99. The 98 zeros in front and the
// file size must both come back, whatever way the formatter writes them.
TEST(CardImage, FormatKeepsContentAtItsOffsets) {
  CardImage image;
  image.serial = H("0102030405060708");
  image.pin = H("3132333435363738");
  image.pin_tries_left = 1;
  image.response_mode = ResponseMode::kGetResponse;
  ElementaryFile f;
  f.path = {0x3F00, 0xDF01, 0xEF01};
  f.sfi = 7;
  f.content.assign(100, 0);
  f.content[0x62] = 0x88;
  f.content[99] = 0x01;
  image.files.push_back(f);
  std::string error;
  auto back = ParseCardImage(FormatCardImage(image), &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->files[0].content, f.content);
  EXPECT_EQ(back->files[0].sfi, 7);
  EXPECT_EQ(back->pin_tries_left, 1u);
  EXPECT_EQ(back->response_mode, ResponseMode::kGetResponse);
}

TEST(CardImage, RejectsBrokenImagesWithTheLine) {
  const std::string head = "serial 0102030405060708\npin 3132333435363738\n";
  // Each case breaks one rule. For example, a file of 2 bytes given 2 bytes of content at offset 1
  // would end at 3, past its size. Type 52 is refused although its low nibble 2 is a known key
  // type, so the high nibble is checked as well.
  const struct {
    std::string text;
    const char* why;
  } cases[] = {
      {"pin 3132333435363738\n", "no serial"},
      {"serial 01020304050607\npin 3132333435363738\n", "serial must be 8 bytes"},
      {head + "pin 3132333435363738\n", "line 3: pin given twice"},
      {head + "pin-tries 4 3\n", "line 3: pin-tries"},
      {head + "ef 3F00/DF01/EF01 0\n", "line 3: file size"},
      {head + "ef DF01/EF01 10\n", "line 3: bad path"},
      {head + "ef 3F00/DF01 10\nef 3F00/DF01/EF01 10\n", "line 4: file 3F00/DF01/EF01 nests"},
      {head + "@0000 01\n", "line 3: content line before any ef"},
      {head + "ef 3F00/EF01 2\n@0001 0102\n", "line 4: content runs past"},
      {head + "app 05\n", "line 3: app type byte"},
      {head + "app 52\n", "line 3: app type byte"},
      {head + "app 02 public 0102\n", "line 3: public point of app 02 must be 66 bytes"},
      {head + "app 02\napp 02\n", "line 4: app 02 given twice"},
      {head + "colour blue\n", "line 3: unknown keyword colour"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(ParseCardImage(c.text, &error)) << c.text;
    // Only a part of the message is compared, so its remaining wording can change without breaking
    // the test.
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
  }
}

// ---------------------------------------------------------------- the card

// Signs and agrees with fixed answers, so the paths around the engine show.
class FixedEngine final : public KeyEngine {
 public:
  bool Generate(uint8_t type_byte, Bytes* pub, Bytes* priv) override {
    // The fill byte is the number of calls so far: the first pair's point is all 01, the second's
    // all 02. That lets a test see that a new pair really replaced the old one.
    pub->assign(2 * FieldLength(type_byte), static_cast<uint8_t>(++generated));
    priv->assign(FieldLength(type_byte), 0x77);
    return true;
  }
  std::optional<Bytes> Sign(const KeyApplication&, std::span<const uint8_t> hash) override {
    // Keeps the hash as the card passed it on, so a test can check that its bytes and their order
    // were not changed.
    last_hash.assign(hash.begin(), hash.end());
    // 64 bytes is not the length of a real signature for these curves; the card is expected to
    // hand on the engine's answer as it is.
    return Bytes(64, 0x5A);
  }
  std::optional<Bytes> Agree(const KeyApplication& key, std::span<const uint8_t>) override {
    return Bytes(FieldLength(key.type_byte), 0xE5);
  }
  int generated = 0;
  Bytes last_hash;
};

// Runs a card in process, with commands given as hex and answers read back as hex or as a status
// word. Make builds the card around engine_ and a save callback that records the state instead of
// writing a file. engine_ is declared before card_, so it is still there when the card is
// destroyed.
class CardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    auto image = LoadCardImage(kDefaultImage, &error);
    ASSERT_TRUE(image) << error;
    Make(std::move(*image));
  }

  // Replaces the card, for tests that need a changed image. The engine, saves_ and saved_ carry
  // over from the earlier card.
  void Make(CardImage image) {
    card_ = std::make_unique<BrevantaCard>(std::move(image), *engine_, [this](const CardImage& state) {
      // The state is counted and recorded even when persist_ok_ is false; only the result reported
      // to the card changes.
      ++saves_;
      saved_ = state;
      return persist_ok_;
    });
  }

  // Sends a command and returns the whole response, SW included, in hex.
  std::string Send(std::string_view hex) { return ToHex(card_->Transmit(H(hex)).response); }
  // The status word is the last two bytes, so 63 C2 becomes 0x63C2. An answer too short to hold
  // one gives 0, which matches no expected status.
  uint16_t Sw(std::string_view hex) {
    Bytes r = card_->Transmit(H(hex)).response;
    return r.size() < 2 ? 0 : static_cast<uint16_t>(r[r.size() - 2] << 8 | r.back());
  }

  // The application's identifier ends in its type byte, so one pattern serves all of them. A
  // failed assertion here leaves only this helper; the test itself goes on.
  void SelectApp(uint8_t type) {
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, "00A404000AA042726576616E7461%02X", type);
    ASSERT_EQ(Sw(cmd), 0x9000);
  }
  // The data is the default image's PIN, the digits 1 to 8 in ASCII. A key application normally
  // has to be selected first, because selecting one ends the verified state.
  void Login() { ASSERT_EQ(Sw("00200001083132333435363738"), 0x9000); }

  std::unique_ptr<FixedEngine> engine_ = std::make_unique<FixedEngine>();
  std::unique_ptr<BrevantaCard> card_;
  CardImage saved_;
  int saves_ = 0;
  bool persist_ok_ = true;
};

TEST_F(CardTest, AtrIsT1WithProductWordAndValidCheckByte) {
  Bytes atr = BrevantaCard::Atr();
  // 22 hex digits are 11 bytes: 3B, then 88, which announces one protocol byte and 8 historical
  // bytes, then 01 for T=1, then the 8 bytes of the product word.
  EXPECT_EQ(ToHex(atr).substr(0, 22), "3B8801" + ToHex(kProductWord));
  uint8_t x = 0;
  // Starts at 1 because the initial byte 3B is not part of the check sum.
  for (size_t i = 1; i < atr.size(); ++i) x ^= atr[i];
  EXPECT_EQ(x, 0) << "TCK makes T0..TCK XOR to zero";
}

TEST_F(CardTest, RecognitionSequence) {
  // The first commands are those the card layer sends to recognise a card. The rest vary one byte
  // or field at a time, so each refusal has a single cause.
  EXPECT_EQ(Send("00A4040008A000000003000000"), "9000");
  EXPECT_EQ(Send("D0CA000100"), "4C554D5641524E01" "9000");
  EXPECT_EQ(Sw("00CA000100"), 0x6E00) << "GET DATA answers only in class D0";
  EXPECT_EQ(Sw("D0CA000200"), 0x6A88);
  EXPECT_EQ(Sw("D0B0000001"), 0x6E00) << "class D0 is for GET DATA only";
  EXPECT_EQ(Send("00A404000AA042726576616E746102"), "9000");
  EXPECT_EQ(Sw("00A404000AA042726576616E746152"), 0x6A82);
  EXPECT_EQ(Sw("00A404000AA042726576616E740002"), 0x6A82) << "another product word";
  EXPECT_EQ(Sw("00FF000000"), 0x6D00);
  // Three bytes do not make a command header, so this never reaches an instruction and gets the
  // wrong-length status.
  EXPECT_EQ(Sw("00A404"), 0x6700);
}

TEST_F(CardTest, AbsentApplicationsAreNotFound) {
  CardImage image = card_->image();
  // Works on a copy and builds a new card from it, since a running card's applications are not
  // changed from outside.
  std::erase_if(image.applications, [](const KeyApplication& a) { return a.type_byte != 0x34; });
  Make(std::move(image));
  for (uint8_t t : {0x02, 0x12, 0x22, 0x32, 0x42, 0x04, 0x14, 0x24}) {
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, "00A404000AA042726576616E7461%02X", t);
    EXPECT_EQ(Sw(cmd), 0x6A82) << int{t};
  }
  SelectApp(0x34);
}

TEST_F(CardTest, SelectByPathAnswersControlParameters) {
  // EF0A: 85 0D, the size 8192, then identifier, descriptor and short identifier.
  EXPECT_EQ(Send("00A4080006 3F00DF01EF0A"), "850D2000EF0A010A00000000000000" "9000");
  // The first 8 digits are tag 85, length 0D and the size: 0080 = 128 bytes. The full answer is 15
  // bytes, the tag and length plus 13 more.
  EXPECT_EQ(Send("00A4080006 3F00DF01EF01").substr(0, 8), "850D0080");
  EXPECT_EQ(Send("00A4080004 DF01EF01").substr(0, 8), "850D0080") << "path without the MF";
  EXPECT_EQ(Send("00A4080C04 DF01EF0A"), "9000") << "P2 0C: no data";
  EXPECT_EQ(Send("00A4080002 DF01"), "850D0000DF013800000000000000009000") << "a DF has size 0";
  EXPECT_EQ(Sw("00A4080006 3F00DF01EF02"), 0x6A82);
  // A path is made of 2-byte identifiers, so 5 bytes cannot be one.
  EXPECT_EQ(Sw("00A4080005 3F00DF01EF"), 0x6700);
  EXPECT_EQ(Sw("00A4010002 DF01"), 0x6A86);
  // By identifier inside the current DF.
  EXPECT_EQ(Sw("00A4000C02 3F00"), 0x9000);
  // These steps depend on each other: an identifier is looked up in the current DF, so the master
  // file, DF01 and EF01 have to be selected in that order.
  EXPECT_EQ(Sw("00A4000C02 DF01"), 0x9000);
  EXPECT_EQ(Sw("00A4000C02 EF01"), 0x9000);
  EXPECT_EQ(Send("00B0006201"), "00" "9000");
}

TEST_F(CardTest, ReadBinaryBothAddressingForms) {
  // Nothing has been selected on this new card. Later reads work only because of the SELECT that
  // follows.
  EXPECT_EQ(Sw("00B0000004"), 0x6986) << "no current file yet";
  ASSERT_EQ(Sw("00A4080006 3F00DF01EF01"), 0x9000);
  // Little-endian 0x1FFC = 8188, the 8192 bytes of EF0A less its 4-byte length word.
  EXPECT_EQ(Send("00B0000004"), "FC1F0000" "9000");
  EXPECT_EQ(Send("00B0800004"), "FC1F0000" "9000") << "short identifier 0: the current file";
  // EF01 has 128 bytes and 0x7E is 126, so 2 of the 4 requested bytes exist. They are returned
  // with a warning status, while an offset of 128 below is an error.
  EXPECT_EQ(Send("00B0007E04"), "0000" "6282") << "two bytes left before the end";
  EXPECT_EQ(Sw("00B0008001"), 0x6B00) << "offset at the end";
  // The top bit of P1 selects the short form, in which the low five bits name the file. C0 also
  // sets the next bit, which has to be clear.
  EXPECT_EQ(Sw("00B0C00001"), 0x6A86) << "bits 7-6 of P1 must be clear in the short form";
  EXPECT_EQ(Sw("00B00000 01AA 04"), 0x6700) << "READ BINARY takes no data";
  EXPECT_EQ(Sw("00B00000"), 0x6700) << "READ BINARY needs Le";

  // Short identifier 10 names EF0A in the current DF and selects it.
  EXPECT_EQ(Send("00B08A0004"), "00000000" "9000");
  // The short-form read before this one changed the current file. 256 bytes and the status word
  // give 2 * 256 + 4 hex digits.
  EXPECT_EQ(Send("00B0000000").size(), 2 * 256u + 4) << "EF0A is now current; Le 00 reads 256";
  EXPECT_EQ(Sw("00B09F0001"), 0x6A82);
  // Offsets above 255 need the offset form.
  EXPECT_EQ(Send("00B01FFF01"), "00" "9000");
}

TEST_F(CardTest, UpdateBinaryWritesAndPersists) {
  ASSERT_EQ(Sw("00A4080006 3F00DF01EF0A"), 0x9000);
  // Writes at offset 1, so the read below also shows that the bytes on either side stay 00.
  EXPECT_EQ(Sw("00D6000104 AABBCCDD"), 0x9000);
  EXPECT_EQ(Send("00B0000006"), "00AABBCCDD00" "9000");
  // Fatal, because saved_ has no files until a save has happened and the next line reads through
  // the file it finds.
  ASSERT_EQ(saves_, 1);
  EXPECT_EQ(ToHex(std::span(saved_.FindFile({0x3F00, 0xDF01, 0xEF0A})->content).first(6)), "00AABBCCDD00");

  ASSERT_EQ(Sw("00A4080006 3F00DF01EF01"), 0x9000);
  EXPECT_EQ(Sw("00D6800004 C31C0000"), 0x9000) << "short-identifier form, current file";
  EXPECT_EQ(Send("00B0000004"), "C31C0000" "9000");
  // 127 + 2 = 129 is past the 128 bytes, though the offset itself is valid. An offset of 128 is
  // refused with a different status even for a single byte.
  EXPECT_EQ(Sw("00D6007F02 0102"), 0x6A84) << "runs past the end of the 128-byte file";
  EXPECT_EQ(Sw("00D6008001 01"), 0x6B00);
  EXPECT_EQ(Sw("00D60000"), 0x6700);
  EXPECT_EQ(saves_, 2) << "refused updates change nothing";

  // From here the callback reports failure, which the card must answer with a memory error instead
  // of 9000.
  persist_ok_ = false;
  EXPECT_EQ(Sw("00D6006201 01"), 0x6581);
}

TEST_F(CardTest, VerifyCountsTriesAndBlocks) {
  SelectApp(0x02);
  // VERIFY without data only asks for the state and costs no try. The low digit of 63Cx is the
  // number of tries left.
  EXPECT_EQ(Sw("00200001"), 0x63C3) << "state query: not verified, 3 tries";
  EXPECT_EQ(Sw("00200001083132333435363739"), 0x63C2);
  EXPECT_EQ(Sw("002000010731323334353637"), 0x6700) << "a PIN of the wrong length is not a try";
  // Still 2: the 7-byte PIN just before was refused for its length without touching the counter.
  EXPECT_EQ(Sw("00200001"), 0x63C2);
  Login();
  EXPECT_TRUE(card_->pin_verified());
  EXPECT_EQ(Sw("00200001"), 0x9000);
  EXPECT_EQ(saved_.pin_tries_left, 3u) << "a correct PIN restores the counter, on the card";

  // Login put the counter back to 3, so it runs 2, 1, 0 from here. The third wrong PIN still
  // answers 63C0; only commands after it get 6983.
  EXPECT_EQ(Sw("0020000108FFFFFFFFFFFFFFFF"), 0x63C2);
  EXPECT_FALSE(card_->pin_verified()) << "a wrong PIN ends the verified state";
  EXPECT_EQ(Sw("0020000108FFFFFFFFFFFFFFFF"), 0x63C1);
  EXPECT_EQ(Sw("0020000108FFFFFFFFFFFFFFFF"), 0x63C0);
  EXPECT_EQ(Sw("00200001083132333435363738"), 0x6983) << "blocked: even the right PIN is refused";
  EXPECT_EQ(Sw("00200001"), 0x6983);
  EXPECT_FALSE(card_->pin_verified());
  EXPECT_EQ(saved_.pin_tries_left, 0u);

  EXPECT_EQ(Sw("00200002083132333435363738"), 0x6A88) << "only the user PIN 01 exists";
  EXPECT_EQ(Sw("00200101083132333435363738"), 0x6A86);
}

TEST_F(CardTest, BlockedStateSurvivesTheImage) {
  // No application is selected first, so wrong tries have to count without one. After three of
  // them saved_ holds the blocked counter, and the text form has to carry it into the next card.
  for (int i = 0; i < 3; ++i) Sw("0020000108FFFFFFFFFFFFFFFF");
  std::string error;
  auto reloaded = ParseCardImage(FormatCardImage(saved_), &error);
  ASSERT_TRUE(reloaded) << error;
  Make(std::move(*reloaded));
  EXPECT_EQ(Sw("00200001083132333435363738"), 0x6983);
}

TEST_F(CardTest, ChangeReferenceData) {
  SelectApp(0x04);
  // The data must be the old and the new PIN, 8 + 8 = 16 bytes. These 15 cost no try, as the 63C2
  // of the next command shows.
  EXPECT_EQ(Sw("002400010F3132333435363738AABBCCDDEEFF00"), 0x6700);
  EXPECT_EQ(Sw("0024000110 3132333435363739 4142434445464748"), 0x63C2) << "wrong old PIN counts";
  EXPECT_EQ(Sw("0024000110 3132333435363738 4142434445464748"), 0x9000);
  // A successful change counts as presenting the PIN, so no VERIFY is needed after it.
  EXPECT_TRUE(card_->pin_verified());
  EXPECT_EQ(saved_.pin, H("4142434445464748"));
  EXPECT_EQ(saved_.pin_tries_left, 3u);
  // Ends the verified state the change left behind, so the two VERIFY commands below start from an
  // unverified session with all 3 tries.
  SelectApp(0x04);
  EXPECT_EQ(Sw("00200001083132333435363738"), 0x63C2) << "the old PIN is gone";
  EXPECT_EQ(Sw("00200001084142434445464748"), 0x9000);
}

TEST_F(CardTest, VolatileStateEndsWithSelectionPowerAndReset) {
  SelectApp(0x02);
  Login();
  ASSERT_EQ(Sw("00A4080006 3F00DF01EF01"), 0x9000);
  EXPECT_TRUE(card_->pin_verified()) << "selecting a file keeps the application's session";
  // Reading the public key needs both a selected application and the PIN, so it serves here as a
  // probe for the session.
  EXPECT_EQ(Sw("0046010000"), 0x9000);

  SelectApp(0x02);
  EXPECT_FALSE(card_->pin_verified()) << "selecting a key application, even the same one, ends it";
  Login();
  ASSERT_EQ(Sw("00A4040008A000000003000000"), 0x9000);
  EXPECT_FALSE(card_->pin_verified());
  // 6985 means no key application is selected. With one selected but no PIN given, the status
  // would be 6982.
  EXPECT_EQ(Sw("0046010000"), 0x6985) << "the card manager holds no key";

  // Each way of ending the session is tried from the same full state: application, PIN and current
  // file. The three methods share one signature, which lets a single list hold them as member
  // pointers.
  for (auto drop : {&BrevantaCard::PowerOff, &BrevantaCard::Reset, &BrevantaCard::PowerOn}) {
    SelectApp(0x02);
    Login();
    ASSERT_EQ(Sw("00A4080006 3F00DF01EF01"), 0x9000);
    (card_.get()->*drop)();
    EXPECT_FALSE(card_->pin_verified());
    EXPECT_EQ(Sw("0046010000"), 0x6985) << "nothing selected after power or reset";
    EXPECT_EQ(Sw("00B0000001"), 0x6986) << "no current file either";
  }
}

TEST_F(CardTest, ReadPublicKeyAndGenerate) {
  // The refusals follow the order of the card's checks: no application gives 6985, no PIN 6982 and
  // no key 6A88, each reached only once the earlier condition is met.
  EXPECT_EQ(Sw("0046010000"), 0x6985);
  SelectApp(0x02);
  EXPECT_EQ(Sw("0046010000"), 0x6982) << "keys need the PIN";
  Login();
  // Taken as a copy, so the expected value does not depend on the card's state while the command
  // runs.
  const Bytes expected = card_->image().FindApplication(0x02)->public_point;
  Bytes r = card_->Transmit(H("0046010000")).response;
  ASSERT_EQ(r.size(), 66u + 2);
  EXPECT_EQ(Bytes(r.begin(), r.end() - 2), expected);
  EXPECT_EQ(Sw("0046020000"), 0x6A86);

  SelectApp(0x24);
  // Needed again because selecting another application ended the earlier verified state.
  Login();
  EXPECT_EQ(Sw("0046010000"), 0x6A88) << "a free application has no key";
  r = card_->Transmit(H("0046000000")).response;
  ASSERT_EQ(r.size(), 108u + 2);
  // All 01 is the first pair the fixed engine makes. The saved state below must hold both halves
  // of that pair, and a later read must return the same point.
  EXPECT_EQ(ToHex(r), ToHex(Bytes(108, 1)) + "9000");
  EXPECT_EQ(saved_.FindApplication(0x24)->public_point, Bytes(108, 1));
  EXPECT_EQ(saved_.FindApplication(0x24)->private_key, Bytes(54, 0x77));
  EXPECT_EQ(Send("0046010000"), ToHex(Bytes(108, 1)) + "9000");
  // Generating again replaces the pair.
  EXPECT_EQ(Send("0046000000"), ToHex(Bytes(108, 2)) + "9000");
}

TEST_F(CardTest, PerformSecurityOperationChecksBeforeTheEngine) {
  // The length byte 20 is 32, the one hash size accepted; 1F below is 31 and is refused.
  const std::string sign = "002A9E9A20" + ToHex(Bytes(32, 0xAB));
  EXPECT_EQ(Sw(sign), 0x6985);
  SelectApp(0x02);
  EXPECT_EQ(Sw(sign), 0x6982);
  Login();
  EXPECT_EQ(Sw("002A9E9A1F" + ToHex(Bytes(31, 0xAB))), 0x6700);
  EXPECT_EQ(Send(sign), ToHex(Bytes(64, 0x5A)) + "9000");
  // The hash reaches the engine in the card's byte order; any reversal is the engine's business.
  EXPECT_EQ(engine_->last_hash, Bytes(32, 0xAB));
  EXPECT_EQ(Sw("002A9E9B20" + ToHex(Bytes(32, 0xAB))), 0x6A86);

  SelectApp(0x12);
  Login();
  EXPECT_EQ(Sw(sign), 0x6A88) << "no key in a free application";

  SelectApp(0x04);
  Login();
  // 0x42 = 66 bytes would be a point of the 257-bit curve. 0x6C = 108 = 2 * 54 fits this key, and
  // the secret is one coordinate, 54 bytes.
  EXPECT_EQ(Sw("002A808442" + ToHex(Bytes(66, 1))), 0x6700) << "a 431-bit key takes 108 bytes";
  Exchange e = card_->Transmit(H("002A80846C" + ToHex(Bytes(108, 1))));
  EXPECT_EQ(ToHex(e.response), ToHex(Bytes(54, 0xE5)) + "9000");
  // The flag tells the log writer to hide the data of this answer.
  EXPECT_TRUE(e.response_data_secret);
}

TEST_F(CardTest, PlaceholderEngineRefusesSigningAndAgreement) {
  PlaceholderKeyEngine placeholder;
  // A second card on the fixture's image with its own engine. Without a save callback a lasting
  // change still succeeds, as the key generation below shows.
  BrevantaCard card(card_->image(), placeholder, nullptr);
  ASSERT_EQ(ToHex(card.Transmit(H("00A404000AA042726576616E746102")).response), "9000");
  ASSERT_EQ(ToHex(card.Transmit(H("00200001083132333435363738")).response), "9000");
  // An engine that returns nothing becomes 6A81, function not supported, after the application and
  // PIN checks have passed.
  EXPECT_EQ(ToHex(card.Transmit(H("002A9E9A20" + ToHex(Bytes(32, 1)))).response), "6A81");
  Bytes r = card.Transmit(H("0046000000")).response;
  // 2 * 33 = 66 bytes of point and 2 of status.
  ASSERT_EQ(r.size(), 68u) << "a placeholder key pair still has the right length";
  ASSERT_EQ(ToHex(card.Transmit(H("00A404000AA042726576616E746104")).response), "9000");
  ASSERT_EQ(ToHex(card.Transmit(H("00200001083132333435363738")).response), "9000");
  EXPECT_EQ(ToHex(card.Transmit(H("002A80846C" + ToHex(Bytes(108, 1)))).response), "6A81");
}

TEST_F(CardTest, GetResponseCarriesWhatDoesNotFit) {
  CardImage image = card_->image();
  image.response_mode = ResponseMode::kGetResponse;
  Make(std::move(image));
  EXPECT_EQ(Sw("00C0000010"), 0x6985) << "nothing pending";
  // 61xx gives the number of bytes waiting: 0F is the 15 bytes of control parameters. Taking 5
  // leaves 10, reported as 610A, and Le 00 then takes all that is left.
  EXPECT_EQ(Send("00A4080006 3F00DF01EF0A"), "610F") << "data without Le waits for GET RESPONSE";
  EXPECT_EQ(Send("00C0000005"), "850D2000EF" "610A");
  EXPECT_EQ(Send("00C0000000"), "0A010A00000000000000" "9000");
  EXPECT_EQ(Sw("00C0000001"), 0x6985) << "all taken";

  EXPECT_EQ(Send("00A4080006 3F00DF01EF0A"), "610F");
  // Any valid command will do here; this one reads the file the SELECT just made current.
  EXPECT_EQ(Sw("00B0000001"), 0x9000);
  EXPECT_EQ(Sw("00C000000F"), 0x6985) << "any other command drops the pending data";

  // An Le below the answer's length gives the first part at once.
  SelectApp(0x02);
  Login();
  // 0x10 = 16 of the 66 bytes come at once and 66 - 16 = 50 = 0x32 wait, which is the Le of the
  // next command.
  EXPECT_EQ(Send("0046010010"), ToHex(std::span(card_->image().FindApplication(0x02)->public_point).first(16)) + "6132");
  EXPECT_EQ(Send("00C0000032"), ToHex(std::span(card_->image().FindApplication(0x02)->public_point).subspan(16)) + "9000");
  EXPECT_EQ(Sw("00C1000000"), 0x6D00);
  EXPECT_EQ(Sw("00C0010000"), 0x6A86);
}

TEST_F(CardTest, LogHidesPinValuesAndSharedSecrets) {
  Exchange e = card_->Transmit(H("00200001083132333435363738"));
  Bytes command = H("00200001083132333435363738");
  // The secret range is given in byte offsets of the command. It starts at 5, after the header and
  // length byte, so the 8 PIN bytes become 16 stars while the header stays readable.
  EXPECT_EQ(LogLine('>', command, e.command_secret_from, e.command_secret_to), "> 0020000108****************");
  e = card_->Transmit(H("0024000110 31323334353637384142434445464748"));
  // Both the old and the new PIN are covered: 16 bytes, 32 stars.
  EXPECT_EQ(LogLine('>', H("002400011031323334353637384142434445464748"), e.command_secret_from, e.command_secret_to),
            "> 0024000110" + std::string(32, '*'));
  e = card_->Transmit(H("0020000208FFFFFFFFFFFFFFFF"));  // refused early, still masked
  EXPECT_EQ(e.command_secret_from, 5u);
  e = card_->Transmit(H("00A4040008A000000003000000"));
  // Equal offsets form an empty range, so nothing is masked.
  EXPECT_EQ(e.command_secret_from, e.command_secret_to) << "nothing secret in a SELECT";
  // Bytes 0 and 1 are hidden and the status word after them stays visible.
  EXPECT_EQ(LogLine('<', H("AABB9000"), 0, 2), "< ****9000");
}

// ---------------------------------------------------------------- vpcd framing

TEST(VpcdLink, ServesFramesUntilTheReaderCloses) {
  std::string error;
  auto image = LoadCardImage(kDefaultImage, &error);
  ASSERT_TRUE(image) << error;
  PlaceholderKeyEngine engine;
  BrevantaCard card(std::move(*image), engine, nullptr);

  int fds[2];
  // Stands in for the network connection: the test plays the reader on fds[0] and the card is
  // served on fds[1].
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const std::string log_path = ::testing::TempDir() + "vcard_link_test.log";
  std::remove(log_path.c_str());
  std::ofstream log(log_path);
  bool clean = false;
  // Serving blocks until the reader closes, so it needs its own thread. clean is written there and
  // must not be read before the join.
  std::thread server([&] { clean = ServeCard(fds[1], card, &log); });

  auto send_frame = [&](const Bytes& body) {
    // A frame is a 2-byte big-endian length and then the body; 13 bytes are announced as 00 0D.
    Bytes frame = {static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    frame.insert(frame.end(), body.begin(), body.end());
    ASSERT_EQ(write(fds[0], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  };
  auto read_frame = [&]() {
    uint8_t len[2];
    // MSG_WAITALL waits for the full count, since a stream socket may deliver a frame in pieces.
    EXPECT_EQ(recv(fds[0], len, 2, MSG_WAITALL), 2);
    Bytes body(size_t{len[0]} << 8 | len[1]);
    if (!body.empty()) {
      EXPECT_EQ(recv(fds[0], body.data(), body.size(), MSG_WAITALL), static_cast<ssize_t>(body.size()));
    }
    return body;
  };

  // If power on were answered, the next read would get that answer instead of the ATR, so the
  // comparison below also proves the silence.
  send_frame({0x01});  // power on: no answer
  send_frame({0x04});  // ATR request
  EXPECT_EQ(read_frame(), BrevantaCard::Atr());
  send_frame(H("00A404000AA042726576616E746102"));
  EXPECT_EQ(ToHex(read_frame()), "9000");
  send_frame(H("00200001083132333435363738"));
  EXPECT_EQ(ToHex(read_frame()), "9000");
  // After the reset the state query reports 63C3 rather than 9000: the PIN is no longer verified,
  // while the try counter is untouched.
  send_frame({0x02});  // reset: no answer, PIN no longer verified
  send_frame(H("00200001"));
  EXPECT_EQ(ToHex(read_frame()), "63C3");
  // Control codes are frames of a single byte, so two bytes already count as a command.
  send_frame(H("00A4"));  // too short for a command: answered, not mistaken for a control code
  EXPECT_EQ(ToHex(read_frame()), "6700");
  // Closing the sending side is what ends ServeCard. It has to come before the join, which would
  // otherwise wait forever.
  shutdown(fds[0], SHUT_WR);
  server.join();
  close(fds[0]);
  close(fds[1]);
  EXPECT_TRUE(clean);
  // Flushes the buffered lines, so that the file is complete when it is read back.
  log.close();

  // The ATR request leaves no line in the log, and the PIN appears only as stars.
  EXPECT_EQ(ReadFile(log_path),
            "# power on\n"
            "> 00A404000AA042726576616E746102\n< 9000\n"
            "> 0020000108****************\n< 9000\n"
            "# reset\n"
            "> 00200001\n< 63C3\n"
            "> 00A4\n< 6700\n");
}

}  // namespace
}  // namespace lumvarin::vcard
