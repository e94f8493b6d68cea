/*
 * Plays the PC/SC service in memory, so that code written against PcscApi runs without a reader.
 * Calls on a context or handle first take that context's own lock, then mutex_, and only then look
 * the context or handle up, since it may have gone while they waited. Cards are told apart by
 * object identity, which is how a handle notices that its card was swapped. A transaction is a
 * flag on a handle; whatever clears the flag or erases the handle notifies the threads waiting in
 * AwaitReader.
 */
#include "tests/support/pcsc_shim.h"

#include <reader.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lumvarin::test {

PcscShim::PcscShim() { UsePcscApi(this); }
PcscShim::~PcscShim() { UsePcscApi(nullptr); }

// Makes a new card object even when the reader already holds one, so handles on the old card then
// see it as removed. An index out of range throws.
ShimCard& PcscShim::InsertCard(size_t reader) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  readers.at(reader).card = std::make_shared<ShimCard>();
  return *readers[reader].card;
}

size_t PcscShim::OpenHandles() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return handles_.size();
}

size_t PcscShim::LiveContexts() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return contexts_.size();
}

// Flags the card's other non-direct handles, which then answer SCARD_W_RESET_CARD until they
// reconnect. The callback is copied so that it can run after this lock is given up. Disconnect and
// Reconnect still hold mutex_ around this call, so on_reset must not wait for another thread that
// needs the shim.
void PcscShim::ResetCardOf(size_t reader, SCARDHANDLE except) {
  std::function<void()> told;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const auto& card = readers.at(reader).card;
    if (card == nullptr) return;
    for (auto& [handle, h] : handles_) {
      if (handle != except && !h.direct && h.card == card) h.reset = true;
    }
    told = card->on_reset;
  }
  if (told) told();
}

// Handle numbers start at 0x2000, so 0 exempts no connection.
void PcscShim::ResetByAnother(size_t reader) { ResetCardOf(reader, 0); }

// The caller must hold mutex_. BeginTransaction waits for other holders first, so there is
// normally at most one to find.
SCARDHANDLE PcscShim::ReaderHolder(size_t reader, SCARDHANDLE except) const {
  for (const auto& [handle, h] : handles_) {
    // A card taken out ends the transactions on it: the reader is free.
    if (handle != except && h.reader == reader && h.transaction && h.card == readers[reader].card) {
      return handle;
    }
  }
  return 0;
}

void PcscShim::AwaitReader(std::unique_lock<std::recursive_mutex>& lock, size_t reader,
                           SCARDHANDLE except, const char* call) {
  const auto released = [&] { return ReaderHolder(reader, except) == 0; };
  // The wait unlocks mutex_ once; a second hold by the same thread would keep out the very call
  // that has to end the transaction. The caller's context lock stays held meanwhile, so other
  // calls on that context wait too.
  if (reader_released_.wait_for(lock, kReaderWaitLimit, released)) return;
  // The condition was just found false with mutex_ held again, so ReaderHolder returns a real
  // handle and the lookup with at() succeeds.
  std::fprintf(stderr,
               "pcsc shim: %s on reader '%s' waited %lld s for the transaction of handle %#lx "
               "(context %#lx); pcscd would wait forever\n",
               call, readers[reader].name.c_str(),
               static_cast<long long>(kReaderWaitLimit.count()),
               static_cast<unsigned long>(ReaderHolder(reader, except)),
               static_cast<unsigned long>(handles_.at(ReaderHolder(reader, except)).context));
  std::abort();
}

SCARDCONTEXT PcscShim::ContextOf(SCARDHANDLE card) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = handles_.find(card);
  return it == handles_.end() ? 0 : it->second.context;
}

// The number counters are not set back, so a context or handle from before the restart stays
// unknown instead of matching a new one. Calls already running keep their context's mutex alive
// through their Hold and find the entry gone when they look it up.
void PcscShim::RestartService() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  contexts_.clear();
  handles_.clear();
  reader_released_.notify_all();
}

PcscShim::Hold PcscShim::HoldContext(SCARDCONTEXT context) {
  Hold hold;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = contexts_.find(context);
    if (it == contexts_.end()) return hold;
    hold.mutex = it->second;
  }
  // Taken only after mutex_ is released: the call now holding this context may need mutex_ to
  // finish, and waiting here with it would deadlock. An unknown context returns an empty Hold, and
  // the caller's own lookup reports the error.
  hold.lock = std::unique_lock<std::mutex>(*hold.mutex);
  return hold;
}

// The handle can disappear between the lookup and the hold, so callers must look it up again once
// they have mutex_.
PcscShim::Hold PcscShim::HoldHandle(SCARDHANDLE card) {
  return HoldContext(ContextOf(card));
}

LONG PcscShim::EstablishContext(DWORD, SCARDCONTEXT* context) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ++establish_calls;
  // A forced failure is counted but leaves *context unwritten and uses up no number.
  if (establish_result != SCARD_S_SUCCESS) return establish_result;
  *context = next_context_++;
  contexts_[*context] = std::make_shared<std::mutex>();
  return SCARD_S_SUCCESS;
}

LONG PcscShim::ReleaseContext(SCARDCONTEXT context) {
  // Waits for a call running in the context, as pcsc-lite does.
  Hold hold = HoldContext(context);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ++release_calls;
  // Of two threads releasing the same context, the second waits for the first and ends here,
  // though both are counted.
  if (!Live(context)) return SCARD_E_INVALID_HANDLE;
  // As pcsc-lite does, releasing a context ends the connections made in it.
  std::erase_if(handles_, [&](const auto& h) { return h.second.context == context; });
  // Only the map entry goes; hold still shares the mutex, which it must unlock on return.
  contexts_.erase(context);
  reader_released_.notify_all();
  return SCARD_S_SUCCESS;
}

LONG PcscShim::ListReaders(SCARDCONTEXT context, std::string& names) {
  Hold hold = HoldContext(context);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  names.clear();
  if (!Live(context)) return SCARD_E_INVALID_HANDLE;
  if (list_result != SCARD_S_SUCCESS) return list_result;
  if (readers.empty()) return SCARD_E_NO_READERS_AVAILABLE;
  // Builds a PC/SC multi-string, each name ended by a NUL and the list by one more: readers "A"
  // and "B" give the five bytes A, NUL, B, NUL, NUL.
  for (const auto& r : readers) {
    names += r.name;
    names += '\0';
  }
  names += '\0';
  return SCARD_S_SUCCESS;
}

LONG PcscShim::Connect(SCARDCONTEXT context, const char* reader, DWORD share_mode, DWORD,
                       SCARDHANDLE* card, DWORD* active_protocol) {
  Hold hold = HoldContext(context);
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  if (!Live(context)) return SCARD_E_INVALID_HANDLE;
  // The iterator is used again after the wait below, so a test must not add or remove readers
  // while a connection is waiting.
  auto it = std::find_if(readers.begin(), readers.end(),
                         [&](const Reader& r) { return r.name == reader; });
  if (it == readers.end()) return SCARD_E_UNKNOWN_READER;
  ++connects;
  // Passing 0 exempts nobody: a transaction held by the caller's own other handle blocks this
  // connection as well.
  AwaitReader(lock, static_cast<size_t>(it - readers.begin()), 0, "SCardConnect");
  // RestartService takes no context lock, so it can drop the context while AwaitReader has mutex_
  // released. ReleaseContext cannot, because it waits for hold.
  if (!Live(context)) return SCARD_E_INVALID_HANDLE;
  // A direct connection works on an empty reader, while the other share modes, exclusive included,
  // need a card. The attempt counts in shared_connects even if the card is missing.
  if (share_mode != SCARD_SHARE_DIRECT) {
    ++shared_connects;
    if (it->card == nullptr) return SCARD_E_NO_SMARTCARD;
  }
  SCARDHANDLE handle = next_handle_++;
  handles_[handle] = Handle{context, static_cast<size_t>(it - readers.begin()), it->card,
                            share_mode == SCARD_SHARE_DIRECT};
  *card = handle;
  *active_protocol = share_mode == SCARD_SHARE_DIRECT || it->card == nullptr
                         ? SCARD_PROTOCOL_UNDEFINED
                         : it->card->protocol;
  return SCARD_S_SUCCESS;
}

LONG PcscShim::Disconnect(SCARDHANDLE card, DWORD disposition) {
  Hold hold = HoldHandle(card);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = handles_.find(card);
  if (it == handles_.end()) return SCARD_E_INVALID_HANDLE;
  if (!it->second.direct) ++disconnects;
  // The reset reaches the other connections only if this handle's card is still the one in the
  // reader; a replacement card is left alone.
  if (disposition == SCARD_RESET_CARD && !it->second.direct &&
      readers[it->second.reader].card == it->second.card) {
    ResetCardOf(it->second.reader, card);
  }
  // Erasing the handle also ends its transaction, hence the notification.
  handles_.erase(it);
  reader_released_.notify_all();
  return SCARD_S_SUCCESS;
}

LONG PcscShim::Reconnect(SCARDHANDLE card, DWORD, DWORD, DWORD, DWORD* active_protocol) {
  Hold hold = HoldHandle(card);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = handles_.find(card);
  if (it == handles_.end()) return SCARD_E_INVALID_HANDLE;
  ++reconnects;
  Handle& handle = it->second;
  const auto& present = readers[handle.reader].card;
  if (present == nullptr) return SCARD_E_NO_SMARTCARD;
  // As pcsc-lite does, the connection now reaches whatever card is in the
  // reader.
  handle.card = present;
  // The transaction flag is left as it was, so a handle whose card was reset inside a transaction
  // can end it after reconnecting.
  handle.reset = false;
  *active_protocol = present->protocol;
  if (resets_after_reconnect > 0) {
    --resets_after_reconnect;
    // With 0 as the exception the handle just reconnected is flagged too. With
    // resets_after_reconnect at 1, this call succeeds, the next Transmit on a card connection
    // gives SCARD_W_RESET_CARD, and a second Reconnect clears it.
    ResetCardOf(handle.reader, 0);
  }
  return SCARD_S_SUCCESS;
}

// The caller must hold mutex_. *handle is set even when the result is a removed or reset card, and
// left untouched only for an unknown handle; EndTransaction and Status depend on that. Removal is
// tested first, so a card both reset and taken out reports as removed.
LONG PcscShim::CardOf(SCARDHANDLE card, Handle** handle) {
  auto it = handles_.find(card);
  if (it == handles_.end()) return SCARD_E_INVALID_HANDLE;
  *handle = &it->second;
  if (it->second.card == nullptr || readers[it->second.reader].card != it->second.card) {
    return SCARD_W_REMOVED_CARD;
  }
  if (it->second.reset) return SCARD_W_RESET_CARD;
  return SCARD_S_SUCCESS;
}

LONG PcscShim::BeginTransaction(SCARDHANDLE card) {
  Hold hold = HoldHandle(card);
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  Handle* handle = nullptr;
  LONG rv = CardOf(card, &handle);
  if (rv != SCARD_S_SUCCESS) return rv;
  // The handle is its own exception, so beginning twice does not wait for itself. The flag does
  // not nest: one EndTransaction closes both.
  AwaitReader(lock, handle->reader, card, "SCardBeginTransaction");
  // While waiting, the other holder may have reset the card or a restart may have erased this
  // handle, leaving the old pointer dangling, so both are fetched again.
  if (rv = CardOf(card, &handle); rv != SCARD_S_SUCCESS) return rv;
  handle->transaction = true;
  ++transactions_begun;
  return SCARD_S_SUCCESS;
}

LONG PcscShim::EndTransaction(SCARDHANDLE card, DWORD) {
  Hold hold = HoldHandle(card);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Handle* handle = nullptr;
  const LONG rv = CardOf(card, &handle);
  if (handle == nullptr) return rv;
  if (!handle->transaction) return SCARD_E_NOT_TRANSACTED;
  // As pcscd does, the handle's card events come first: a reset not yet
  // taken in (reconnected) keeps the reader held; a removed card's reader
  // is free all the same.
  if (rv == SCARD_W_RESET_CARD) return rv;
  // A removed card gets this far as well: its transaction is closed and counted, yet the caller
  // still receives SCARD_W_REMOVED_CARD.
  handle->transaction = false;
  ++transactions_ended;
  reader_released_.notify_all();
  return rv;
}

LONG PcscShim::Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* send_pci, const BYTE* command,
                        DWORD command_length, BYTE* response, DWORD* response_length) {
  Hold hold = HoldHandle(card);
  std::shared_ptr<ShimCard> target;
  ShimReply reply;
  bool answered = false;
  Apdu sent(command, command + command_length);
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Handle* handle = nullptr;
    LONG rv = CardOf(card, &handle);
    if (rv != SCARD_S_SUCCESS) return rv;
    if (send_pci == nullptr) return SCARD_E_INVALID_PARAMETER;
    // Shared ownership keeps the card alive if it is taken out while its responder runs.
    target = handle->card;
    ShimCard& c = *target;
    if (c.transmit_failure) {
      if (const LONG failed = c.transmit_failure(sent); failed != SCARD_S_SUCCESS) return failed;
    }
    // These three lists grow together, so one index describes one command. Exchanges refused by
    // transmit_failure have already returned and appear in none of them.
    c.commands.push_back(sent);
    // Copies at most 64 bytes, before any reply is written, so a test can see what the caller left
    // in its buffer.
    c.receive_areas.emplace_back(response, response + std::min<DWORD>(*response_length, 64));
    c.in_transaction.push_back(handle->transaction);
    if (!c.script.empty()) {
      reply = c.script.front();
      c.script.pop_front();
      answered = true;
    } else if (!c.responder) {
      reply.result = SCARD_F_COMM_ERROR;
      answered = true;
    }
  }
  // The responder runs with only the context held: a card that takes its
  // time holds up its own context and nothing else.
  if (!answered) reply.bytes = target->responder(sent);
  if (reply.result != SCARD_S_SUCCESS) return reply.result;
  // Nothing is written and *response_length keeps its value, but the card has already recorded the
  // command and used up its scripted reply. On success over_report inflates only the length: a
  // two-byte reply with over_report 3 writes two bytes and reports five.
  if (reply.bytes.size() > *response_length) return SCARD_E_INSUFFICIENT_BUFFER;
  std::copy(reply.bytes.begin(), reply.bytes.end(), response);
  *response_length = static_cast<DWORD>(reply.bytes.size()) + reply.over_report;
  return SCARD_S_SUCCESS;
}

// Bypasses CardOf because the attributes belong to the reader: a handle whose card was reset or
// removed still gets the reader's present state.
LONG PcscShim::GetAttrib(SCARDHANDLE card, DWORD attribute, BYTE* value, DWORD* length) {
  Hold hold = HoldHandle(card);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = handles_.find(card);
  if (it == handles_.end()) return SCARD_E_INVALID_HANDLE;
  const Reader& reader = readers[it->second.reader];
  Apdu answer;
  if (attribute == SCARD_ATTR_VENDOR_NAME && reader.vendor) {
    answer = *reader.vendor;
  } else if (attribute == SCARD_ATTR_ICC_PRESENCE && reader.answers_presence) {
    answer = {static_cast<uint8_t>(reader.card != nullptr ? 2 : 0)};
  } else {
    return SCARD_E_UNSUPPORTED_FEATURE;
  }
  if (answer.size() > *length) return SCARD_E_INSUFFICIENT_BUFFER;
  std::copy(answer.begin(), answer.end(), value);
  *length = static_cast<DWORD>(answer.size());
  return SCARD_S_SUCCESS;
}

LONG PcscShim::Status(SCARDHANDLE card, DWORD* state, DWORD* protocol) {
  Hold hold = HoldHandle(card);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Handle* handle = nullptr;
  LONG rv = CardOf(card, &handle);
  // The forced answer overrides even a removed or reset card, but not an unknown handle, and
  // leaves *state and *protocol unwritten.
  if (status_answer && handle != nullptr && !handle->direct) return *status_answer;
  if (rv != SCARD_S_SUCCESS) return rv;
  *state = SCARD_PRESENT | SCARD_POWERED | SCARD_NEGOTIABLE;
  *protocol = handle->card->protocol;
  return SCARD_S_SUCCESS;
}

// Needs no handle and does not wait for transactions, so presence can be read while another
// connection holds the reader.
LONG PcscShim::GetReaderState(SCARDCONTEXT context, const char* reader, DWORD* event_state) {
  Hold hold = HoldContext(context);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!Live(context)) return SCARD_E_INVALID_HANDLE;
  auto it = std::find_if(readers.begin(), readers.end(),
                         [&](const Reader& r) { return r.name == reader; });
  if (it == readers.end()) return SCARD_E_UNKNOWN_READER;
  *event_state = it->card != nullptr ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY;
  return SCARD_S_SUCCESS;
}

Apdu BrevantaCardModel::operator()(const Apdu& c) const {
  static const Apdu kCardManager = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00,
                                    0x00, 0x00, 0x03, 0x00, 0x00, 0x00};
  static const Apdu kAidPrefix = {0x00, 0xA4, 0x04, 0x00, 0x0A, 0xA0,
                                  'B',  'r',  'e',  'v',  'a',  'n', 't', 'a'};
  // The status words are those of ISO 7816: 90 00 for success, 6A 82 for not found and, at the
  // end, 6D 00 for an unsupported instruction.
  if (c == kCardManager) return has_card_manager ? Apdu{0x90, 0x00} : Apdu{0x6A, 0x82};
  if (c == Apdu{0xD0, 0xCA, 0x00, 0x01, 0x00}) {
    Apdu r = serial;
    r.insert(r.end(), {0x90, 0x00});
    return r;
  }
  // Five header bytes and a ten-byte identifier make 15; the prefix covers the first 14, and c[14]
  // is the type byte. With the default applications, a final 04 selects and 03 gives 6A 82. A
  // trailing length byte would make 16 and fall through to 6D 00.
  if (c.size() == 15 && std::equal(kAidPrefix.begin(), kAidPrefix.end(), c.begin())) {
    bool present = std::find(applications.begin(), applications.end(), c[14]) !=
                   applications.end();
    return present ? Apdu{0x90, 0x00} : Apdu{0x6A, 0x82};
  }
  return {0x6D, 0x00};
}

}  // namespace lumvarin::test
