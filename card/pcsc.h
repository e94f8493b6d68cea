// The PC/SC calls the card layer makes, behind a seam so that tests can put a
// simulated reader stack in place of pcsc-lite, and the process-wide PC/SC
// state every device shares.
#pragma once

#include <winscard.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace lumvarin {

class PcscApi {
 public:
  virtual ~PcscApi() = default;

  virtual LONG EstablishContext(DWORD scope, SCARDCONTEXT* context) = 0;
  virtual LONG ReleaseContext(SCARDCONTEXT context) = 0;
  // The reader names as a multi-string: each name ends with a NUL and the
  // list with one more.
  virtual LONG ListReaders(SCARDCONTEXT context, std::string& readers) = 0;
  virtual LONG Connect(SCARDCONTEXT context, const char* reader, DWORD share_mode,
                       DWORD protocols, SCARDHANDLE* card, DWORD* active_protocol) = 0;
  virtual LONG Disconnect(SCARDHANDLE card, DWORD disposition) = 0;
  // Renews a connection whose card was reset (by anyone), keeping the
  // handle; the card's state (selection, verified PIN) is gone by then.
  virtual LONG Reconnect(SCARDHANDLE card, DWORD share_mode, DWORD protocols,
                         DWORD initialization, DWORD* active_protocol) = 0;
  virtual LONG BeginTransaction(SCARDHANDLE card) = 0;
  virtual LONG EndTransaction(SCARDHANDLE card, DWORD disposition) = 0;
  virtual LONG Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* send_pci, const BYTE* command,
                        DWORD command_length, BYTE* response, DWORD* response_length) = 0;
  virtual LONG GetAttrib(SCARDHANDLE card, DWORD attribute, BYTE* value, DWORD* length) = 0;
  // State of the card behind a handle; fails once that card was removed or
  // reset by someone else.
  virtual LONG Status(SCARDHANDLE card, DWORD* state, DWORD* protocol) = 0;
  // Reader state without waiting (timeout 0).
  virtual LONG GetReaderState(SCARDCONTEXT context, const char* reader, DWORD* event_state) = 0;
};

// pcsc-lite itself. Its calls are PcscCalls.
PcscApi& SystemPcsc();

// How long a fork waits for the calls of pcsc-lite that other threads are
// inside.
inline constexpr std::chrono::milliseconds kForkWaitForPcsc{100};

// Held around every call of pcsc-lite: a fork waits until no thread holds
// one (at most kForkWaitForPcsc), and none starts while a fork is under way,
// so that no child inherits pcsc-lite's client lock taken.
class PcscCall {
 public:
  PcscCall() noexcept;
  ~PcscCall();
  PcscCall(const PcscCall&) = delete;
  PcscCall& operator=(const PcscCall&) = delete;
};

// The protocol control information of a connection's active protocol: T=0,
// T=1, raw for any other.
const SCARD_IO_REQUEST* PciFor(DWORD protocol);

// The process's PC/SC context, in which the readers are listed, and the
// reader list of the last enumeration. Each slot reaches its card in a
// context of its own (SlotRecord::context).
struct PcscContext {
  PcscApi* api = &SystemPcsc();
  bool established = false;
  SCARDCONTEXT context = 0;
  std::vector<std::string> readers;
  // The slots' own contexts (SlotRecord::context) that are up.
  std::vector<SCARDCONTEXT> record_contexts;

  PcscContext() = default;
  PcscContext(const PcscContext&) = delete;
  PcscContext& operator=(const PcscContext&) = delete;
  PcscContext& operator=(PcscContext&&) = default;
  // The contexts still up when the state ends (the module is unloaded
  // without a finalisation, or after a listing outside an initialisation)
  // are released, and with them the connections made in them.
  ~PcscContext();
};

PcscContext& ProcessPcsc();

// Guards the context value and the reader list of ProcessPcsc against an
// enumeration (or a release) running beside a card command that probes the
// reader.
std::mutex& ProcessPcscLock();

struct SlotRecord;

// Makes the record's own context when it has none (noted in ProcessPcsc, so
// that it is released at the latest with the process state).
[[nodiscard]] LONG EstablishRecordContext(SlotRecord& record);

// Connects the record to the card in reader for card use (shared, T=0 or
// T=1) in the record's own context, which is made first when the record has
// none; on success the record has its card handle and protocol block.
[[nodiscard]] LONG ConnectRecord(SlotRecord& record, const char* reader);

// Disconnects the record's card handle (if any) with the given disposition
// and releases its context, so that no record keeps a number PC/SC may hand
// out again.
void DisconnectRecord(SlotRecord& record, DWORD disposition);

// In a fork child, with no other thread: forgets the parent's contexts and
// the reader list without a PC/SC call. A context and the card handles made
// in it are the parent's connection to pcscd (the child's copy of the
// parent's socket): the child neither uses one nor releases one (that would
// end it for the parent too), and makes contexts of its own when it lists
// readers again. The records that hold the parent's handles go with the
// parent's module, which the child never uses.
void ForgetPcscAfterFork() noexcept;

// Puts another PC/SC implementation in place (tests) and forgets the current
// context without releasing it; null restores pcsc-lite.
void UsePcscApi(PcscApi* api);

}  // namespace lumvarin
