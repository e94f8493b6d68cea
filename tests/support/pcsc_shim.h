// A simulated PC/SC service for unit tests: readers with optional cards,
// cards that answer from a script or a responder function, and a record of
// every command and connection the code under test made.
//
// As pcsc-lite's client library does, every call made through one context
// (or through a handle connected in it) holds that context for the whole
// call: a card whose responder blocks holds up every other call on its
// context, and only those. Calls may come from several threads.
//
// As pcscd does, a connection to a reader (also a direct one) and a
// transaction on another handle wait while a handle holds a transaction on
// that reader, until the card it holds is taken out. pcscd waits forever; the shim ends the test binary with a
// message naming the call once it has waited kReaderWaitLimit, since a wait
// that long is a wedge of the code under test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "card/pcsc.h"

namespace lumvarin::test {

using Apdu = std::vector<uint8_t>;

struct ShimReply {
  LONG result = SCARD_S_SUCCESS;
  Apdu bytes;  // response including SW1 SW2
  // Reported beyond what is written into the receive area: a reader that
  // over-reports its answer.
  DWORD over_report = 0;
};

struct ShimCard {
  // Replies in order; when empty, the responder answers; without one the
  // card stops answering (the exchange fails).
  std::deque<ShimReply> script;
  std::function<Apdu(const Apdu& command)> responder;
  DWORD protocol = SCARD_PROTOCOL_T1;
  // Told when the card is reset (by a connection that disconnects with
  // SCARD_RESET_CARD): a card drops its selection and verified PIN then.
  std::function<void()> on_reset;
  // Asked before every exchange: a result other than SCARD_S_SUCCESS fails
  // the exchange with it, and the card sees nothing (a reader that failed
  // the exchange, or reports a reset in the middle of a sequence).
  std::function<LONG(const Apdu& command)> transmit_failure;

  // Per command: the first bytes of the receive area as the caller handed
  // it over, before the answer was written.
  std::vector<Apdu> receive_areas;

  std::vector<Apdu> commands;         // every command received
  std::vector<bool> in_transaction;   // per command: sent inside a transaction

  void Script(std::initializer_list<Apdu> replies) {
    for (const auto& r : replies) script.push_back({SCARD_S_SUCCESS, r});
  }
};

class PcscShim final : public PcscApi {
 public:
  static constexpr std::chrono::seconds kReaderWaitLimit{3};

  struct Reader {
    std::string name;
    std::shared_ptr<ShimCard> card;          // null: no card
    std::optional<Apdu> vendor;              // SCARD_ATTR_VENDOR_NAME, if answered
    bool answers_presence = false;           // SCARD_ATTR_ICC_PRESENCE answered
  };

  std::vector<Reader> readers;
  LONG establish_result = SCARD_S_SUCCESS;
  LONG list_result = SCARD_S_SUCCESS;

  // Counters of what the code under test did.
  int establish_calls = 0;
  int release_calls = 0;
  int connects = 0;  // of every kind
  int shared_connects = 0;
  int disconnects = 0;  // of connections for card use
  int transactions_begun = 0;
  int transactions_ended = 0;
  int reconnects = 0;
  // Resets by another application that come right after the next
  // reconnections (one each), before the reconnected handle is used.
  int resets_after_reconnect = 0;
  // When set, what SCardStatus answers on every card connection.
  std::optional<LONG> status_answer;

  PcscShim();   // installs itself as the process PC/SC
  ~PcscShim() override;  // puts pcsc-lite back

  ShimCard& InsertCard(size_t reader);  // a new card in the reader
  void RemoveCard(size_t reader) { readers.at(reader).card.reset(); }
  size_t OpenHandles() const;
  // Another application disconnects from the reader's card with
  // SCARD_RESET_CARD: every connection to it answers SCARD_W_RESET_CARD until
  // it is reconnected.
  void ResetByAnother(size_t reader);
  // Contexts established and not yet released.
  size_t LiveContexts() const;
  // The context a handle was connected in, 0 for an unknown handle.
  SCARDCONTEXT ContextOf(SCARDHANDLE card) const;
  // The service restarts: every context and connection made so far is
  // dead, and the readers and cards stay as they are.
  void RestartService();

  LONG EstablishContext(DWORD scope, SCARDCONTEXT* context) override;
  LONG ReleaseContext(SCARDCONTEXT context) override;
  LONG ListReaders(SCARDCONTEXT context, std::string& names) override;
  LONG Connect(SCARDCONTEXT context, const char* reader, DWORD share_mode, DWORD protocols,
               SCARDHANDLE* card, DWORD* active_protocol) override;
  LONG Disconnect(SCARDHANDLE card, DWORD disposition) override;
  LONG Reconnect(SCARDHANDLE card, DWORD share_mode, DWORD protocols, DWORD initialization,
                 DWORD* active_protocol) override;
  LONG BeginTransaction(SCARDHANDLE card) override;
  LONG EndTransaction(SCARDHANDLE card, DWORD disposition) override;
  LONG Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* send_pci, const BYTE* command,
                DWORD command_length, BYTE* response, DWORD* response_length) override;
  LONG GetAttrib(SCARDHANDLE card, DWORD attribute, BYTE* value, DWORD* length) override;
  LONG Status(SCARDHANDLE card, DWORD* state, DWORD* protocol) override;
  LONG GetReaderState(SCARDCONTEXT context, const char* reader, DWORD* event_state) override;

 private:
  struct Handle {
    SCARDCONTEXT context;
    size_t reader;
    std::shared_ptr<ShimCard> card;  // the card present when connected
    bool direct = false;  // a connection to the reader, not for card use
    bool transaction = false;
    bool reset = false;  // the card was reset since this connection saw it
  };
  void ResetCardOf(size_t reader, SCARDHANDLE except);
  // The handle other than except that holds a transaction on the reader, 0
  // when none.
  SCARDHANDLE ReaderHolder(size_t reader, SCARDHANDLE except) const;
  // Waits, as pcscd does, until no handle but except holds a transaction on
  // the reader; lock holds mutex_ once.
  void AwaitReader(std::unique_lock<std::recursive_mutex>& lock, size_t reader,
                   SCARDHANDLE except, const char* call);
  // The handle's card, or an error when the handle is unknown or its card
  // was taken out.
  LONG CardOf(SCARDHANDLE card, Handle** handle);
  bool Live(SCARDCONTEXT context) const { return context != 0 && contexts_.count(context) != 0; }
  // The call lock of a context, or of the context a handle was made in
  // (null when unknown): held by a call for as long as it runs.
  struct Hold {
    std::shared_ptr<std::mutex> mutex;
    std::unique_lock<std::mutex> lock;
  };
  Hold HoldContext(SCARDCONTEXT context);
  Hold HoldHandle(SCARDHANDLE card);

  // Guards the maps and counters; never held while a responder runs.
  mutable std::recursive_mutex mutex_;
  // Told whenever a transaction ends or a handle goes.
  std::condition_variable_any reader_released_;
  // Live contexts, each with the lock its calls hold.
  std::map<SCARDCONTEXT, std::shared_ptr<std::mutex>> contexts_;
  SCARDCONTEXT next_context_ = 0x1000;
  SCARDHANDLE next_handle_ = 0x2000;
  std::map<SCARDHANDLE, Handle> handles_;
};

// A card of the Brevanta family: it selects its card manager and the key
// applications it has, and answers GET DATA with its serial.
struct BrevantaCardModel {
  Apdu serial = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87};
  std::vector<uint8_t> applications = {0x02, 0x04};  // type bytes present
  bool has_card_manager = true;

  Apdu operator()(const Apdu& command) const;
};

}  // namespace lumvarin::test
