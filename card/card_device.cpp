#include "card/card_device.h"

#include <reader.h>

#include <algorithm>
#include <cstring>

#include "card/apdu.h"
#include "card/pcsc.h"
#include "crypto/core/wipe.h"

namespace lumvarin {
namespace {

// Splits a PC/SC multi-string into its names; the list ends at the first
// empty name (the double NUL) or at the end of the buffer.
std::vector<std::string> SplitReaderNames(const std::string& multi) {
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos < multi.size()) {
    size_t end = multi.find('\0', pos);
    if (end == std::string::npos) end = multi.size();
    if (end == pos) break;
    names.emplace_back(multi, pos, end - pos);
    pos = end + 1;
  }
  return names;
}

std::vector<std::string> ListReaderNames(PcscContext& pcsc) {
  std::string multi;
  if (pcsc.api->ListReaders(pcsc.context, multi) != SCARD_S_SUCCESS) return {};
  return SplitReaderNames(multi);
}

// The reader's vendor name, blank padded. Readers need not answer the
// attribute (virtual ones answer none), so the field may stay all blanks.
// Asked in the record's own context, like every other call about its reader.
void ReadVendor(PcscContext& pcsc, const char* reader, SlotRecord& record) {
  std::memset(record.reader_vendor, ' ', sizeof record.reader_vendor);
  SCARDHANDLE probe = 0;
  DWORD protocol = 0;
  if (record.context == 0 ||
      pcsc.api->Connect(record.context, reader, SCARD_SHARE_DIRECT, 0, &probe, &protocol) !=
          SCARD_S_SUCCESS) {
    return;
  }
  BYTE vendor[128];
  DWORD length = sizeof vendor;
  if (pcsc.api->GetAttrib(probe, SCARD_ATTR_VENDOR_NAME, vendor, &length) != SCARD_S_SUCCESS) {
    length = 0;
  }
  CopyBlankPadded({vendor, std::min<size_t>(length, sizeof vendor)}, record.reader_vendor);
  (void)pcsc.api->Disconnect(probe, SCARD_LEAVE_CARD);
}

// Whether a failed call on a connection says that its card, or the service
// that held the connection, is gone. Any other failure (a communication
// error of the moment, an unpowered card) leaves that to the next command.
bool ConnectionLost(LONG rv) {
  switch (rv) {
    case SCARD_W_REMOVED_CARD:
    case SCARD_E_NO_SMARTCARD:
    case SCARD_E_INVALID_HANDLE:
    case SCARD_E_NO_SERVICE:
    case SCARD_E_SERVICE_STOPPED:
    case SCARD_E_READER_UNAVAILABLE:
    case SCARD_E_UNKNOWN_READER:
      return true;
    default:
      return false;
  }
}

}  // namespace

ReaderTypeMap& ProcessReaderTypes() {
  static ReaderTypeMap map;
  return map;
}

void HexEncodePadded(std::span<const uint8_t> bytes, std::span<char> field) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const size_t room = field.size() / 2;
  const size_t count = std::min(bytes.size(), room);
  for (size_t i = 0; i < count; ++i) {
    field[2 * i] = kDigits[bytes[i] >> 4];
    field[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  std::fill(field.begin() + 2 * count, field.begin() + 2 * room, ' ');
}

void CopyBlankPadded(std::span<const uint8_t> text, std::span<uint8_t> field) {
  auto end = std::find(text.begin(), text.end(), uint8_t{0});
  size_t length = std::min<size_t>(end - text.begin(), field.size());
  std::copy_n(text.begin(), length, field.begin());
  std::fill(field.begin() + length, field.end(), uint8_t{' '});
}

SlotRecord::~SlotRecord() { ClearPinCache(); }

void SlotRecord::ClearPinCache() noexcept {
  pin_length = 0;
  Wipe(pin, sizeof pin);
}

CardDevice::CardDevice() : CardDevice(kDeviceTypeGeneric) {}

// The PC/SC context is not set up here: building the devices must neither
// block nor fail when no PC/SC service runs. EstablishContext sets it up when
// readers are first listed.
CardDevice::CardDevice(DeviceTypeCode type) : type_(type) { ProcessReaderTypes().clear(); }

bool CardDevice::EstablishContext() {
  PcscContext& pcsc = ProcessPcsc();
  if (pcsc.established) {
    std::string names;
    const LONG listed = pcsc.api->ListReaders(pcsc.context, names);
    if (listed == SCARD_S_SUCCESS || listed == SCARD_E_NO_READERS_AVAILABLE) return true;
    // The service went away (or was restarted) under the context: every
    // handle made in it is dead. Start over with a new one.
    ReleaseContext();
  }
  SCARDCONTEXT context = 0;
  const bool up = pcsc.api->EstablishContext(SCARD_SCOPE_SYSTEM, &context) == SCARD_S_SUCCESS;
  std::lock_guard<std::mutex> lock(ProcessPcscLock());
  pcsc.context = up ? context : 0;
  pcsc.established = up;
  return up;
}

void CardDevice::ReleaseContext() {
  PcscContext& pcsc = ProcessPcsc();
  if (pcsc.established) {
    // The slots' connections and contexts go with the process context, so
    // that no record keeps a number PC/SC may hand out again.
    for (const SlotList* list : {&slots_, &retired_}) {
      for (const auto& slot : *list) {
        std::lock_guard<std::mutex> card(slot->card_lock);
        DisconnectRecord(slot->record, SCARD_LEAVE_CARD);
        // A listing that has yet to connect it must not.
        slot->removed = true;
      }
    }
    retired_.clear();
    (void)pcsc.api->ReleaseContext(pcsc.context);
  }
  std::lock_guard<std::mutex> lock(ProcessPcscLock());
  pcsc.readers.clear();
  pcsc.context = 0;
  pcsc.established = false;
}

void CardDevice::ClearReaderTypes() {
  std::lock_guard<std::mutex> lock(ProcessPcscLock());
  ProcessReaderTypes().clear();
}

bool CardDevice::KeepsConnection(size_t position, const std::vector<std::string>& readers) const {
  const std::shared_ptr<Slot>& slot = slots_[position];
  const SlotRecord& record = slot->record;
  if (slot->removed.load() || record.reader_index == 0 || record.reader_index > readers.size() ||
      readers[record.reader_index - 1] != slot_readers_[position]) {
    return false;
  }
  // Not connected yet: a listing connects it.
  if (!slot->connected.load()) return true;
  if (record.card_handle == 0 || slot.use_count() <= 1) return false;
  DWORD state = 0, protocol = 0;
  // A removed or swapped card fails the status query on our handle. So does
  // a card that someone else reset; that one is still ours once reconnected.
  const LONG rv = RenewingAfterResets(slot->record, [&] {
    return ProcessPcsc().api->Status(record.card_handle, &state, &protocol);
  });
  return rv == SCARD_S_SUCCESS && (state & SCARD_PRESENT) != 0;
}

std::shared_ptr<Slot> CardDevice::NewSlot(uint32_t index, const char* name, CK_SLOT_ID base) {
  auto slot = std::make_shared<Slot>();
  SlotRecord& record = slot->record;
  record.reader_index = index;
  record.reader_name = name;
  CopyBlankPadded({reinterpret_cast<const uint8_t*>(name), std::strlen(name)},
                  record.reader_description);
  slot->slot_id = base;
  slot->device_type = kDeviceTypeGeneric;
  slot->connected = false;
  return slot;
}

void CardDevice::ConnectSlot(Slot& slot) {
  if (slot.connected.load()) return;
  PcscContext& pcsc = ProcessPcsc();
  SlotRecord& record = slot.record;
  // The name is copied: an enumeration running beside this one may replace
  // the reader list.
  std::string reader;
  {
    std::lock_guard<std::mutex> lock(ProcessPcscLock());
    if (record.reader_index != 0 && record.reader_index <= pcsc.readers.size()) {
      reader = pcsc.readers[record.reader_index - 1];
    }
  }
  // Each slot talks to its reader in a context of its own (see SlotRecord).
  (void)EstablishRecordContext(record);
  ReadVendor(pcsc, reader.c_str(), record);
  if (record.context != 0 && ConnectRecord(record, reader.c_str()) == SCARD_S_SUCCESS &&
      recogniser_ != nullptr && recogniser_->Recognise(record)) {
    std::lock_guard<std::mutex> lock(ProcessPcscLock());
    slot.slot_id |= 1;
    slot.device_type = record.device_type;
    ReaderTypeMap& taken = ProcessReaderTypes();
    if (auto it = taken.find(record.reader_index); it != taken.end()) it->second = slot.device_type;
  }
  slot.connected = true;
}

void CardDevice::Retire(const std::shared_ptr<Slot>& slot, const std::unique_lock<std::mutex>& card) {
  // Sessions still holding this slot see it gone.
  slot->removed = true;
  if (card.owns_lock()) {
    DisconnectRecord(slot->record, SCARD_LEAVE_CARD);
  } else {
    retired_.push_back(slot);
  }
}

void CardDevice::CloseRetired() {
  std::erase_if(retired_, [](const std::shared_ptr<Slot>& slot) {
    std::unique_lock<std::mutex> card(slot->card_lock, std::try_to_lock);
    if (!card.owns_lock()) return false;
    DisconnectRecord(slot->record, SCARD_LEAVE_CARD);
    // The PIN cached for that card goes with its connection (the listing
    // that dropped the slot could not wipe it while the command ran).
    slot->record.ClearPinCache();
    return true;
  });
}

SlotList CardDevice::EnumerateSlots(CK_SLOT_ID base) {
  PcscContext& pcsc = ProcessPcsc();
  CloseRetired();
  std::vector<std::string> readers = ListReaderNames(pcsc);

  struct Kept {
    std::shared_ptr<Slot> slot;
    CK_SLOT_ID base;
  };
  std::vector<Kept> kept;
  for (size_t i = 0; i < slots_.size(); ++i) {
    const std::shared_ptr<Slot>& slot = slots_[i];
    std::unique_lock<std::mutex> card(slot->card_lock, std::try_to_lock);
    // A slot whose card is busy with a command right now keeps its
    // connection: the command itself finds out if the card went away.
    if (!card.owns_lock() ? !slot->removed.load() : KeepsConnection(i, readers)) {
      kept.push_back({slot, slot_bases_[i]});
    } else {
      Retire(slot, card);
    }
  }
  slots_.clear();
  slot_readers_.clear();
  slot_bases_.clear();
  // ConnectSlot sets a slot's type and its reader's type under this lock.
  std::unique_lock<std::mutex> lock(ProcessPcscLock());
  // Equal lists keep their strings, so the names in older records stay valid.
  if (readers != pcsc.readers) pcsc.readers = std::move(readers);
  ReaderTypeMap& taken = ProcessReaderTypes();
  for (uint32_t index = 1; index <= pcsc.readers.size(); ++index) {
    if (taken.count(index) != 0) continue;
    const char* name = pcsc.readers[index - 1].c_str();
    std::shared_ptr<Slot> slot;
    for (const auto& candidate : kept) {
      if (candidate.slot->record.reader_index == index && candidate.base == base) {
        slot = candidate.slot;
        if (slot->record.reader_name != name) slot->record.reader_name = name;
        break;
      }
    }
    if (slot == nullptr) slot = NewSlot(index, name, base);
    slots_.push_back(slot);
    slot_readers_.push_back(pcsc.readers[index - 1]);
    slot_bases_.push_back(base);
    taken[index] = slot->device_type;
    base += 256;
  }
  lock.unlock();
  // A kept slot whose reader moved to another slot id cannot be kept.
  for (const auto& [slot, slot_base] : kept) {
    if (std::find(slots_.begin(), slots_.end(), slot) != slots_.end()) continue;
    Retire(slot, std::unique_lock<std::mutex>(slot->card_lock, std::try_to_lock));
  }
  return slots_;
}

bool CardDevice::NoteCardEvents() {
  PcscContext& pcsc = ProcessPcsc();
  // A listing that met no service (pcscd stopped, or between the old and
  // the new one of a restart) left no context, and no card or reader can be
  // asked without one: the check makes it again, and the slots are listed
  // afresh once it is up. A program that only lists with a buffer never
  // makes a length query that would.
  if (!pcsc.established) return EstablishContext();
  std::vector<std::string> known;
  {
    std::lock_guard<std::mutex> lock(ProcessPcscLock());
    known = pcsc.readers;
  }
  // Whether the reader now holds a card, from the service's reader state.
  const auto card_in = [&](const SlotRecord& record) {
    if (record.reader_index == 0 || record.reader_index > known.size()) return false;
    DWORD state = 0;
    return pcsc.api->GetReaderState(pcsc.context, known[record.reader_index - 1].c_str(),
                                    &state) == SCARD_S_SUCCESS &&
           (state & SCARD_STATE_PRESENT) != 0;
  };
  bool enumerate = false;
  for (const auto& slot : slots_) {
    std::unique_lock<std::mutex> card(slot->card_lock, std::try_to_lock);
    if (!card.owns_lock()) continue;
    SlotRecord& record = slot->record;
    if (slot->removed.load() || record.card_handle == 0) {
      // The slot holds no card (any more): a card in its reader is news.
      enumerate |= card_in(record);
      continue;
    }
    DWORD state = 0, protocol = 0;
    const LONG rv = RenewingAfterResets(
        record, [&] { return pcsc.api->Status(record.card_handle, &state, &protocol); });
    if (rv == SCARD_S_SUCCESS ? (state & SCARD_PRESENT) != 0 : !ConnectionLost(rv)) continue;
    // The card of this connection is gone (taken out, swapped, or the
    // service that held the connection went away). A token's slot stays,
    // marked, so that its id does not move, and a card already in the
    // reader again (a swap) is news; a slot without a token is made again.
    // The PIN cached for that card goes with it: no later command can use it.
    record.ClearPinCache();
    if (slot->HasToken()) {
      slot->removed = true;
      enumerate |= card_in(record);
    } else {
      enumerate = true;
    }
  }
  std::string multi;
  const LONG listed = pcsc.api->ListReaders(pcsc.context, multi);
  if (listed == SCARD_E_NO_READERS_AVAILABLE) return enumerate || !known.empty();
  if (listed != SCARD_S_SUCCESS) return true;
  return enumerate || SplitReaderNames(multi) != known;
}

CK_RV CardDevice::GetTokenInfo(CK_SLOT_ID, SlotRecord&, CK_TOKEN_INFO*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
TokenObjectList CardDevice::ListPublicObjects(CK_SESSION_HANDLE, CK_SLOT_ID, SlotRecord&) {
  return {};
}
TokenObjectList CardDevice::ListPrivateObjects(CK_SESSION_HANDLE, CK_SLOT_ID, SlotRecord&,
                                               TokenObjectList) {
  return {};
}
CK_RV CardDevice::ReservedOperation8(CK_ULONG, CK_ULONG) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CardDevice::ReservedOperation9() { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CardDevice::Login(CK_USER_TYPE, std::span<const uint8_t>, SlotRecord&) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CardDevice::ForgetPin(CK_ULONG, CK_ULONG, SlotRecord&) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CardDevice::SetPin(std::span<const uint8_t>, std::span<const uint8_t>, SlotRecord&) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CardDevice::RegenerateKeyPair(const CK_MECHANISM*, SlotRecord&, ApplicationReference,
                                    std::vector<uint8_t>&, std::vector<uint8_t>&) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CardDevice::GenerateKeyPair(const CK_MECHANISM*, SlotRecord&, std::span<const uint8_t>,
                                  std::shared_ptr<TokenObject>&, std::shared_ptr<TokenObject>&) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CardDevice::DigestInit(const CK_MECHANISM*, std::unique_ptr<DigestOperation>&) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CardDevice::SignInit(const CK_MECHANISM*, std::shared_ptr<Slot>, ApplicationReference,
                           std::unique_ptr<SignOperation>&) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CardDevice::VerifyInit(const CK_MECHANISM*, std::shared_ptr<TokenObject>,
                             std::unique_ptr<VerifyOperation>&) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CardDevice::DeriveKey(const CK_MECHANISM*, SlotRecord&, std::shared_ptr<TokenObject>,
                            std::span<const CK_ATTRIBUTE>, std::shared_ptr<TokenObject>&) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CardDevice::CreateObject(SlotRecord&, std::span<const CK_ATTRIBUTE>, TokenObjectList&,
                               TokenObjectList&, TokenObjectList&,
                               std::shared_ptr<TokenObject>&) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CardDevice::DestroyObject(SlotRecord&, TokenObjectList&, TokenObjectList&,
                                TokenObjectList&, std::shared_ptr<TokenObject>) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

}  // namespace lumvarin
