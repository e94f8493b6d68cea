#include <gtest/gtest.h>

#include <chrono>
#include <utility>

#include "card/apdu.h"
#include "card/card_device.h"
#include "card/pcsc.h"
#include "tests/support/connected_reader.h"
#include "tests/support/pcsc_shim.h"
#include "tests/support/vectors.h"

namespace lumvarin {
namespace {

using test::Apdu;
using test::FromHex;

// One reader with a card, connected the way enumeration connects it.
class TransmitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    card_ = test::ConnectReader(shim_, device_, record_);
    ASSERT_NE(card_, nullptr);
  }

  CK_RV Send(const std::string& command_hex, uint16_t expected) {
    return SendOn(record_, command_hex, expected);
  }
  CK_RV SendOn(SlotRecord& record, const std::string& command_hex, uint16_t expected) {
    Apdu command = FromHex(command_hex);
    apdu_.length = static_cast<uint32_t>(command.size());
    std::copy(command.begin(), command.end(), apdu_.data);
    return TransmitApdu(record, apdu_, expected);
  }

  // Another program connects to the reader: at once when no transaction
  // holds it (the simulated service ends the binary otherwise).
  void AnotherProgramConnects() {
    SCARDCONTEXT other = 0;
    ASSERT_EQ(shim_.EstablishContext(SCARD_SCOPE_SYSTEM, &other), SCARD_S_SUCCESS);
    SCARDHANDLE handle = 0;
    DWORD protocol = 0;
    EXPECT_EQ(shim_.Connect(other, "Reader A", SCARD_SHARE_DIRECT, 0, &handle, &protocol),
              SCARD_S_SUCCESS);
    EXPECT_EQ(shim_.ReleaseContext(other), SCARD_S_SUCCESS);
  }

  std::string Sent(size_t i) const { return test::ToHex(card_->commands.at(i)); }

  test::PcscShim shim_;
  test::ShimCard* card_ = nullptr;
  CardDevice device_;
  SlotRecord record_;
  ApduBuffer apdu_;
};

struct ExchangeCase {
  const char* name;
  const char* command;
  std::vector<const char*> replies;  // hex, in order
  uint16_t expected;
  CK_RV rv;
  std::vector<const char*> sent;  // every command the card must see
  const char* data;               // response data on success
  uint32_t status_word;
};

const ExchangeCase kExchanges[] = {
    {"BareStatusWord", "00a4040008a000000003000000", {"9000"}, 0x9000, CKR_OK,
     {"00a4040008a000000003000000"}, "", 0x9000},
    {"DataAndStatus", "d0ca000100", {"01020304050607089000"}, 0x9000, CKR_OK,
     {"d0ca000100"}, "0102030405060708", 0x9000},
    {"AnyStatusAccepted", "0020000108ffffffffffffffff", {"63c2"}, 0, CKR_OK,
     {"0020000108ffffffffffffffff"}, "", 0x63C2},
    {"StatusMismatch", "0020000108ffffffffffffffff", {"6983"}, 0x9000, CKR_DEVICE_ERROR,
     {"0020000108ffffffffffffffff"}, nullptr, 0},
    {"MoreDataFetchedOnce", "00a4080006 3f00df01ef0a", {"610d", "850d01009000"}, 0x9000, CKR_OK,
     {"00a40800063f00df01ef0a", "00c000000d"}, "850d0100", 0x9000},
    {"SecondMoreDataIsFinal", "00a40800063f00df01ef0a", {"6104", "6102"}, 0x9000,
     CKR_DEVICE_ERROR, {"00a40800063f00df01ef0a", "00c0000004"}, nullptr, 0},
    {"SecondMoreDataAcceptedAsIs", "00a40800063f00df01ef0a", {"6104", "aabb6102"}, 0, CKR_OK,
     {"00a40800063f00df01ef0a", "00c0000004"}, "aabb", 0x6102},
    {"WrongLengthResentOnce", "00b0006201", {"6c10", "000102030405060708090a0b0c0d0e0f9000"},
     0x9000, CKR_OK, {"00b0006201", "00b0006210"}, "000102030405060708090a0b0c0d0e0f", 0x9000},
    {"SecondWrongLengthIsFinal", "00b0006201", {"6c10", "6c08"}, 0x9000, CKR_DEVICE_ERROR,
     {"00b0006201", "00b0006210"}, nullptr, 0},
    {"WrongLengthToCommandWithData", "00d6006201aa", {"6c01"}, 0, CKR_DEVICE_ERROR,
     {"00d6006201aa"}, nullptr, 0},
    {"WrongLengthToBareCommand", "00a40000", {"6c01"}, 0, CKR_DEVICE_ERROR, {"00a40000"},
     nullptr, 0},
    {"OneByteAnswer", "d0ca000100", {"90"}, 0, CKR_DEVICE_ERROR, {"d0ca000100"}, nullptr, 0},
    {"EmptyAnswer", "d0ca000100", {""}, 0, CKR_DEVICE_ERROR, {"d0ca000100"}, nullptr, 0},
    {"EmptyAnswerToGetResponse", "00a40800063f00df01ef0a", {"6110", ""}, 0, CKR_DEVICE_ERROR,
     {"00a40800063f00df01ef0a", "00c0000010"}, nullptr, 0},
    {"LongerThanAsked", "00b0006201", {"0102039000"}, 0x9000, CKR_DEVICE_ERROR,
     {"00b0006201"}, nullptr, 0},
    {"GetResponseLongerThanAsked", "00a40800063f00df01ef0a", {"6102", "0102039000"}, 0x9000,
     CKR_DEVICE_ERROR, {"00a40800063f00df01ef0a", "00c0000002"}, nullptr, 0},
};

class ExchangeTest : public TransmitTest, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(ExchangeTest, FollowsProcedureBytes) {
  const ExchangeCase& c = GetParam();
  for (const char* reply : c.replies) card_->Script({FromHex(reply)});
  std::string command(c.command);
  std::erase(command, ' ');
  const Apdu sent_command = FromHex(command);

  EXPECT_EQ(Send(command, c.expected), c.rv);
  ASSERT_EQ(card_->commands.size(), c.sent.size());
  for (size_t i = 0; i < c.sent.size(); ++i) EXPECT_EQ(Sent(i), c.sent[i]) << i;
  if (c.rv == CKR_OK) {
    EXPECT_EQ(apdu_.status_word, c.status_word);
    EXPECT_EQ(test::ToHex(apdu_.data, apdu_.length), c.data);
  } else {
    // A refused exchange leaves the command in the buffer.
    EXPECT_EQ(apdu_.length, sent_command.size());
  }
  EXPECT_TRUE(card_->script.empty()) << "the card was asked fewer times than scripted";
}

INSTANTIATE_TEST_SUITE_P(Card, ExchangeTest, ::testing::ValuesIn(kExchanges),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransmitTest, LeZeroAcceptsExactly256Bytes) {
  card_->Script({Apdu(257, 0x5A)});
  card_->script.back().bytes.back() = 0x90;
  card_->script.back().bytes.push_back(0x00);
  ASSERT_EQ(card_->script.back().bytes.size(), 258u);
  EXPECT_EQ(Send("0046010000", 0x9000), CKR_OK);
  EXPECT_EQ(apdu_.length, 256u);
}

TEST_F(TransmitTest, ResponseFillingTheReceiveAreaFits) {
  Apdu reply(1024, 0x33);
  reply[1022] = 0x90;
  reply[1023] = 0x00;
  card_->Script({reply});
  EXPECT_EQ(Send("00a40800063f00df01ef0a", 0x9000), CKR_OK);
  EXPECT_EQ(apdu_.length, 1022u);
  EXPECT_EQ(apdu_.data[1021], 0x33);
}

// The receive area is cleared before every exchange, so a reader that
// reports more than it wrote hands on zeros, never bytes of an earlier
// answer or of the stack.
TEST_F(TransmitTest, ReceiveAreaIsClearedBeforeEveryExchange) {
  card_->Script({FromHex("eeeeeeeeeeeeeeee6104")});
  card_->script.push_back({SCARD_S_SUCCESS, FromHex("0102"), 2});
  ApduBuffer apdu;
  ASSERT_EQ(apdu.SetCommand(0x00, 0xA4, 0x08, 0x00, FromHex("3f00df01ef0a")), CKR_OK);
  EXPECT_EQ(TransmitApdu(record_, apdu, 0), CKR_OK);
  ASSERT_EQ(card_->receive_areas.size(), 2u);
  for (const Apdu& area : card_->receive_areas) {
    EXPECT_EQ(area, Apdu(area.size(), 0)) << test::ToHex(area);
  }
  // What the module took: the two data bytes, and the over-reported zeros
  // as the status word.
  EXPECT_EQ(test::ToHex(apdu.data, apdu.length), "0102");
  EXPECT_EQ(apdu.status_word, 0x0000u);
}

TEST_F(TransmitTest, ResponseBeyondTheReceiveAreaIsADeviceError) {
  card_->Script({Apdu(1025, 0x33)});
  EXPECT_EQ(Send("00a40800063f00df01ef0a", 0x9000), CKR_DEVICE_ERROR);
}

TEST_F(TransmitTest, FailedTransmitWithCardPresentIsADeviceError) {
  card_->script.push_back({SCARD_F_COMM_ERROR, {}});
  EXPECT_EQ(Send("d0ca000100", 0x9000), CKR_DEVICE_ERROR);
}

TEST_F(TransmitTest, FailedTransmitWithCardGoneIsTokenNotPresent) {
  shim_.RemoveCard(0);
  EXPECT_EQ(Send("d0ca000100", 0x9000), CKR_TOKEN_NOT_PRESENT);
}

// After a failed exchange the connection's own status says whether its card
// is still there; only when it cannot tell does the reader state decide. No
// second connection is made for it.
TEST_F(TransmitTest, PresenceAfterAFailedExchangeIsAskedOfTheConnection) {
  struct Case {
    const char* name;
    LONG status;       // what SCardStatus answers on the connection
    bool card_in;      // whether the reader state shows a card
    CK_RV rv;
  };
  const Case cases[] = {
      {"Present", SCARD_S_SUCCESS, true, CKR_DEVICE_ERROR},
      {"Reset", SCARD_W_RESET_CARD, true, CKR_DEVICE_ERROR},
      // Another card in the reader is not the connection's card.
      {"Removed", SCARD_W_REMOVED_CARD, true, CKR_TOKEN_NOT_PRESENT},
      {"NoCard", SCARD_E_NO_SMARTCARD, true, CKR_TOKEN_NOT_PRESENT},
      {"UntoldCardIn", SCARD_F_COMM_ERROR, true, CKR_DEVICE_ERROR},
      {"UntoldReaderEmpty", SCARD_F_COMM_ERROR, false, CKR_TOKEN_NOT_PRESENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.status != SCARD_S_SUCCESS) shim_.status_answer = c.status;
    card_->transmit_failure = [](const Apdu&) { return SCARD_F_COMM_ERROR; };
    const std::shared_ptr<test::ShimCard> card = shim_.readers[0].card;
    if (!c.card_in) shim_.readers[0].card.reset();
    const int connects = shim_.connects;
    EXPECT_EQ(Send("d0ca000100", 0x9000), c.rv);
    EXPECT_EQ(shim_.connects, connects);
    shim_.readers[0].card = card;
    shim_.status_answer.reset();
  }
}

TEST_F(TransmitTest, CardThatStopsAnsweringIsReportedNotAwaited) {
  // No script and no responder: every exchange fails.
  EXPECT_EQ(Send("d0ca000100", 0x9000), CKR_DEVICE_ERROR);
  card_->Script({FromHex("6110")});
  EXPECT_EQ(Send("00a40800063f00df01ef0a", 0x9000), CKR_DEVICE_ERROR);
  card_->Script({FromHex("6c10")});
  EXPECT_EQ(Send("00b0006201", 0x9000), CKR_DEVICE_ERROR);
}

TEST_F(TransmitTest, RecordWithoutConnectionIsDeviceRemoved) {
  record_.card_handle = 0;
  EXPECT_EQ(Send("d0ca000100", 0x9000), CKR_DEVICE_REMOVED);
  EXPECT_TRUE(card_->commands.empty());
}

TEST_F(TransmitTest, CommandsShorterThanFourBytesAreNeverSent) {
  for (const char* command : {"", "00", "00a4", "00a404"}) {
    EXPECT_EQ(Send(command, 0), CKR_ARGUMENTS_BAD) << command;
  }
  EXPECT_TRUE(card_->commands.empty());
}

TEST_F(TransmitTest, TransactionHoldsTheCardUntilItEnds) {
  card_->Script({FromHex("9000")});
  {
    CardTransaction transaction(record_);
    ASSERT_EQ(transaction.status(), CKR_OK);
    EXPECT_EQ(Send("d0ca000100", 0), CKR_OK);
  }
  ASSERT_EQ(card_->in_transaction.size(), 1u);
  EXPECT_TRUE(card_->in_transaction[0]);
  EXPECT_EQ(shim_.transactions_begun, 1);
  EXPECT_EQ(shim_.transactions_ended, 1);
}

TEST_F(TransmitTest, TransactionOnAGoneCardReportsIt) {
  shim_.RemoveCard(0);
  CardTransaction transaction(record_);
  EXPECT_EQ(transaction.status(), CKR_TOKEN_NOT_PRESENT);
  SlotRecord unconnected;
  CardTransaction none(unconnected);
  EXPECT_EQ(none.status(), CKR_DEVICE_REMOVED);
}

// What a transaction on the slot's connection meets after the card was
// reset, removed or swapped under it: a reset by another application is
// renewed in place (the record then names no selected application, so the
// next key operation selects and verifies again); a card that is no longer
// the connection's card is gone, even with another card in the reader.
TEST_F(TransmitTest, TransactionAfterACardEvent) {
  struct Case {
    const char* name;
    bool reset, removed, swapped;
    int resets_in_a_row;  // further resets, each right after a reconnection
    CK_RV status;
    int reconnections;
  };
  const Case cases[] = {
      {"ResetByAnother", true, false, false, 0, CKR_OK, 1},
      // A program that ends resets at its logout and again at its exit.
      {"ResetsInARow", true, false, false, 2, CKR_OK, 3},
      {"ResetThenRemoved", true, true, false, 0, CKR_TOKEN_NOT_PRESENT, 0},
      {"Removed", false, true, false, 0, CKR_TOKEN_NOT_PRESENT, 0},
      {"Swapped", false, true, true, 0, CKR_TOKEN_NOT_PRESENT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SlotRecord record;
    test::ShimCard* card = test::ConnectReader(shim_, device_, record);
    ASSERT_NE(card, nullptr);
    record.selected_application_length = 10;
    if (c.reset) shim_.ResetByAnother(0);
    if (c.removed) shim_.RemoveCard(0);
    if (c.swapped) shim_.InsertCard(0);
    shim_.resets_after_reconnect = c.resets_in_a_row;
    const int reconnects = shim_.reconnects;
    {
      CardTransaction transaction(record);
      EXPECT_EQ(transaction.status(), c.status);
    }
    EXPECT_EQ(shim_.transactions_begun, shim_.transactions_ended);
    if (c.reconnections > 0) {
      EXPECT_EQ(shim_.reconnects, reconnects + c.reconnections);
      EXPECT_EQ(record.selected_application_length, 0u);
      // The renewed connection works, in a transaction and out of one.
      shim_.readers[0].card->Script({FromHex("9000")});
      EXPECT_EQ(SendOn(record, "d0ca000100", 0x9000), CKR_OK);
    }
  }
}

// A failed exchange inside a transaction answers at once and leaves the
// reader free for everyone. Nothing its handling asks may wait for the reader
// the transaction holds (pcscd would wait forever; the simulated service
// ends the test binary). A reset in the middle of the sequence, reported or
// real, fails the sequence and renews the connection; so does one that comes
// after the last exchange, which would otherwise keep the transaction from
// ending. The connection then serves the next transaction.
TEST_F(TransmitTest, FailedExchangeInATransactionLeavesTheReaderFree) {
  struct Case {
    const char* name;
    LONG reported;    // the reader fails the exchange with this (0: it does not)
    bool reset;       // the card is reset inside the transaction, before the exchange
    bool removed;     // the card is taken out there
    CK_RV rv;
    int reconnections;
  };
  const Case cases[] = {
      {"ResetReported", SCARD_W_RESET_CARD, false, false, CKR_DEVICE_ERROR, 1},
      {"NotTransacted", SCARD_E_NOT_TRANSACTED, false, false, CKR_DEVICE_ERROR, 0},
      {"CommunicationError", SCARD_F_COMM_ERROR, false, false, CKR_DEVICE_ERROR, 0},
      {"CardReset", 0, true, false, CKR_DEVICE_ERROR, 1},
      {"CardRemoved", 0, false, true, CKR_TOKEN_NOT_PRESENT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ShimCard& card = shim_.InsertCard(0);
    card.responder = [](const Apdu&) { return FromHex("9000"); };
    SlotRecord record;
    ASSERT_EQ(ConnectRecord(record, "Reader A"), SCARD_S_SUCCESS);
    record.reader_index = 1;
    record.selected_application_length = 10;
    const int reconnects = shim_.reconnects;
    const auto started = std::chrono::steady_clock::now();
    {
      CardTransaction transaction(record);
      ASSERT_EQ(transaction.status(), CKR_OK);
      if (c.reported != 0) {
        card.transmit_failure = [&, failed = false](const Apdu&) mutable {
          return std::exchange(failed, true) ? SCARD_S_SUCCESS : c.reported;
        };
      }
      if (c.reset) shim_.ResetByAnother(0);
      if (c.removed) shim_.RemoveCard(0);
      EXPECT_EQ(SendOn(record, "d0ca000100", 0x9000), c.rv);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_EQ(shim_.transactions_begun, shim_.transactions_ended);
    EXPECT_EQ(shim_.reconnects, reconnects + c.reconnections);
    if (c.reconnections > 0) {
      EXPECT_EQ(record.selected_application_length, 0u);
    }

    AnotherProgramConnects();
    if (!c.removed) {
      CardTransaction next(record);
      EXPECT_EQ(next.status(), CKR_OK);
      EXPECT_EQ(SendOn(record, "d0ca000100", 0x9000), CKR_OK);
    }
    DisconnectRecord(record, SCARD_LEAVE_CARD);
  }
}

// A reset that comes after the last exchange of a transaction is taken in
// when the transaction ends: the reader is not left held, and the
// connection serves the next transaction. A card that is reset again after
// every renewal cannot end the transaction at all: its connection is left,
// which frees the reader, and the record has no connection until the next
// enumeration.
TEST_F(TransmitTest, ResetBeforeTheEndOfATransactionDoesNotKeepTheReader) {
  card_->responder = [](const Apdu&) { return FromHex("9000"); };
  for (const int resets_in_a_row : {0, 10}) {
    SCOPED_TRACE(resets_in_a_row);
    SlotRecord record;
    ASSERT_EQ(ConnectRecord(record, "Reader A"), SCARD_S_SUCCESS);
    record.reader_index = 1;
    {
      CardTransaction transaction(record);
      ASSERT_EQ(transaction.status(), CKR_OK);
      EXPECT_EQ(SendOn(record, "d0ca000100", 0x9000), CKR_OK);
      shim_.ResetByAnother(0);
      shim_.resets_after_reconnect = resets_in_a_row;
    }
    shim_.resets_after_reconnect = 0;
    AnotherProgramConnects();
    CardTransaction next(record);
    if (resets_in_a_row == 0) {
      EXPECT_EQ(shim_.transactions_begun, shim_.transactions_ended + 1);
      EXPECT_EQ(next.status(), CKR_OK);
      EXPECT_EQ(SendOn(record, "d0ca000100", 0x9000), CKR_OK);
    } else {
      EXPECT_EQ(record.card_handle, 0u);
      EXPECT_EQ(next.status(), CKR_DEVICE_REMOVED);
    }
  }
}

TEST(ApduBuffer, LongDataSwitchesToThreeByteLc) {
  ApduBuffer apdu;
  std::vector<uint8_t> data(300, 0x11);
  ASSERT_EQ(apdu.SetCommand(0x00, 0xD6, 0x00, 0x00, data), CKR_OK);
  EXPECT_TRUE(apdu.extended);
  EXPECT_EQ(apdu.length, 4u + 3u + 300u);
  EXPECT_EQ(apdu.data[4], 0x00);
  EXPECT_EQ(apdu.data[5], 0x01);
  EXPECT_EQ(apdu.data[6], 0x2C);
  // Later commands in the same buffer keep the long form.
  const uint8_t one[] = {0x22};
  ASSERT_EQ(apdu.SetCommand(0x00, 0xD6, 0x00, 0x00, one), CKR_OK);
  EXPECT_EQ(test::ToHex(apdu.data, apdu.length), "00d6000000000122");
  std::vector<uint8_t> too_long(1024, 0);
  EXPECT_EQ(apdu.SetCommand(0x00, 0xD6, 0x00, 0x00, too_long), CKR_ARGUMENTS_BAD);
}

}  // namespace
}  // namespace lumvarin
