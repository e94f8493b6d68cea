#include "card/pcsc.h"

#include <pthread.h>
#include <reader.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "card/slot.h"

namespace lumvarin {
namespace {

// pcsc-lite's client takes a process-wide lock of its own inside every call.
// A fork while another thread holds it leaves it taken for good in the
// child, whose first PC/SC call then never returns (seen in 3 of 2,000
// children forked 3 ms apart beside two threads signing without a pause). So
// a fork waits until no thread is inside a call made here, at most
// kForkWaitForPcsc, and calls that would start meanwhile wait for the fork
// to be done. A call that lasts longer waits on its card or reader, not on
// that lock, and the fork goes on.
class ForkGate {
 public:
  void Enter() noexcept {
    for (;;) {
      while (forking_.load() != 0) std::this_thread::sleep_for(kPoll);
      inside_.fetch_add(1);
      if (forking_.load() == 0) return;
      inside_.fetch_sub(1);
    }
  }
  void Leave() noexcept { inside_.fetch_sub(1); }

  void BeforeFork() noexcept {
    forking_.fetch_add(1);
    const auto end = std::chrono::steady_clock::now() + kForkWaitForPcsc;
    while (inside_.load() != 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(kPoll);
    }
  }
  void AfterForkInParent() noexcept { forking_.fetch_sub(1); }
  // The child has none of the parent's other threads, in calls or forking.
  void AfterForkInChild() noexcept {
    inside_.store(0);
    forking_.store(0);
  }

 private:
  static constexpr std::chrono::microseconds kPoll{20};
  std::atomic<int> inside_{0};
  std::atomic<int> forking_{0};  // forks under way in this process
};

// Constant-initialised, never destroyed: calls may still run at exit.
union ProcessGate {
  constexpr ProcessGate() : gate() {}
  ~ProcessGate() {}
  ForkGate gate;
};
constinit ProcessGate g_gate;

[[maybe_unused]] const int kForkHandlers = pthread_atfork(
    [] { g_gate.gate.BeforeFork(); }, [] { g_gate.gate.AfterForkInParent(); },
    [] { g_gate.gate.AfterForkInChild(); });

}  // namespace

PcscCall::PcscCall() noexcept { g_gate.gate.Enter(); }
PcscCall::~PcscCall() { g_gate.gate.Leave(); }

namespace {

class SystemPcscApi final : public PcscApi {
 public:
  LONG EstablishContext(DWORD scope, SCARDCONTEXT* context) override {
    const PcscCall call;
    return SCardEstablishContext(scope, nullptr, nullptr, context);
  }
  LONG ReleaseContext(SCARDCONTEXT context) override {
    const PcscCall call;
    return SCardReleaseContext(context);
  }

  LONG ListReaders(SCARDCONTEXT context, std::string& readers) override {
    const PcscCall call;
    readers.clear();
    char* list = nullptr;
    DWORD length = SCARD_AUTOALLOCATE;
    LONG rv = SCardListReaders(context, nullptr, reinterpret_cast<char*>(&list), &length);
    if (rv != SCARD_S_SUCCESS) return rv;
    if (list != nullptr) {
      readers.assign(list, length);
      SCardFreeMemory(context, list);
    }
    return SCARD_S_SUCCESS;
  }

  LONG Connect(SCARDCONTEXT context, const char* reader, DWORD share_mode, DWORD protocols,
               SCARDHANDLE* card, DWORD* active_protocol) override {
    const PcscCall call;
    return SCardConnect(context, reader, share_mode, protocols, card, active_protocol);
  }
  LONG Disconnect(SCARDHANDLE card, DWORD disposition) override {
    const PcscCall call;
    return SCardDisconnect(card, disposition);
  }
  LONG Reconnect(SCARDHANDLE card, DWORD share_mode, DWORD protocols, DWORD initialization,
                 DWORD* active_protocol) override {
    const PcscCall call;
    return SCardReconnect(card, share_mode, protocols, initialization, active_protocol);
  }
  LONG BeginTransaction(SCARDHANDLE card) override {
    const PcscCall call;
    return SCardBeginTransaction(card);
  }
  LONG EndTransaction(SCARDHANDLE card, DWORD disposition) override {
    const PcscCall call;
    return SCardEndTransaction(card, disposition);
  }
  LONG Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* send_pci, const BYTE* command,
                DWORD command_length, BYTE* response, DWORD* response_length) override {
    const PcscCall call;
    return SCardTransmit(card, send_pci, command, command_length, nullptr, response,
                         response_length);
  }
  LONG GetAttrib(SCARDHANDLE card, DWORD attribute, BYTE* value, DWORD* length) override {
    const PcscCall call;
    return SCardGetAttrib(card, attribute, value, length);
  }
  LONG Status(SCARDHANDLE card, DWORD* state, DWORD* protocol) override {
    const PcscCall call;
    char name[MAX_READERNAME];
    DWORD name_length = sizeof name;
    BYTE atr[MAX_ATR_SIZE];
    DWORD atr_length = sizeof atr;
    return SCardStatus(card, name, &name_length, state, protocol, atr, &atr_length);
  }
  LONG GetReaderState(SCARDCONTEXT context, const char* reader, DWORD* event_state) override {
    const PcscCall call;
    SCARD_READERSTATE state;
    std::memset(&state, 0, sizeof state);
    state.szReader = reader;
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    LONG rv = SCardGetStatusChange(context, 0, &state, 1);
    *event_state = state.dwEventState;
    return rv;
  }
};

}  // namespace

const SCARD_IO_REQUEST* PciFor(DWORD protocol) {
  switch (protocol) {
    case SCARD_PROTOCOL_T0:
      return SCARD_PCI_T0;
    case SCARD_PROTOCOL_T1:
      return SCARD_PCI_T1;
    default:
      return SCARD_PCI_RAW;
  }
}

PcscContext::~PcscContext() {
  if (api == nullptr) return;
  for (SCARDCONTEXT record_context : record_contexts) (void)api->ReleaseContext(record_context);
  if (established) (void)api->ReleaseContext(context);
}

PcscApi& SystemPcsc() {
  static SystemPcscApi api;
  return api;
}

PcscContext& ProcessPcsc() {
  static PcscContext state;
  return state;
}

std::mutex& ProcessPcscLock() {
  static std::mutex lock;
  return lock;
}

LONG EstablishRecordContext(SlotRecord& record) {
  if (record.context != 0) return SCARD_S_SUCCESS;
  PcscContext& pcsc = ProcessPcsc();
  SCARDCONTEXT context = 0;
  const LONG made = pcsc.api->EstablishContext(SCARD_SCOPE_SYSTEM, &context);
  if (made != SCARD_S_SUCCESS) return made;
  record.context = context;
  std::lock_guard<std::mutex> lock(ProcessPcscLock());
  pcsc.record_contexts.push_back(context);
  return SCARD_S_SUCCESS;
}

LONG ConnectRecord(SlotRecord& record, const char* reader) {
  PcscApi& api = *ProcessPcsc().api;
  if (const LONG made = EstablishRecordContext(record); made != SCARD_S_SUCCESS) return made;
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  const LONG rv = api.Connect(record.context, reader, SCARD_SHARE_SHARED,
                              SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
  if (rv != SCARD_S_SUCCESS) return rv;
  record.card_handle = card;
  record.protocol_pci = PciFor(protocol);
  return SCARD_S_SUCCESS;
}

void DisconnectRecord(SlotRecord& record, DWORD disposition) {
  PcscApi& api = *ProcessPcsc().api;
  if (record.card_handle != 0) {
    (void)api.Disconnect(record.card_handle, disposition);
    record.card_handle = 0;
  }
  if (record.context != 0) {
    (void)api.ReleaseContext(record.context);
    std::lock_guard<std::mutex> lock(ProcessPcscLock());
    std::erase(ProcessPcsc().record_contexts, record.context);
    record.context = 0;
  }
}

void ForgetPcscAfterFork() noexcept {
  std::mutex& lock = ProcessPcscLock();
  // Free at the fork: the lists are whole. Held by a thread of the parent:
  // they may be half changed, and are left unread and never freed.
  const bool whole = lock.try_lock();
  new (&lock) std::mutex;
  PcscContext& pcsc = ProcessPcsc();
  if (!whole) {
    new (&pcsc.readers) std::vector<std::string>;
    new (&pcsc.record_contexts) std::vector<SCARDCONTEXT>;
  }
  pcsc.readers.clear();
  pcsc.record_contexts.clear();
  pcsc.context = 0;
  pcsc.established = false;
}

void UsePcscApi(PcscApi* api) {
  PcscContext& pcsc = ProcessPcsc();
  pcsc = PcscContext{};
  pcsc.api = api != nullptr ? api : &SystemPcsc();
}

}  // namespace lumvarin
