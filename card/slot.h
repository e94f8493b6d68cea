// What the card layer records about one reader, and the slot the Cryptoki
// layer builds on it.
#pragma once

#include <winscard.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "pkcs11/pkcs11.h"

namespace lumvarin {

// A device family. Each slot names the family that serves it; the Cryptoki
// layer serves a slot with the first device whose GetType returns the code.
enum DeviceTypeCode : uint32_t {
  kDeviceTypeGeneric = 0x01000000,   // any reader, no recognised card
  kDeviceTypeBrevanta = 0xFF000002,  // a Brevanta card (CardBrevanta)
};

// Sizes of the text and data fields of a SlotRecord.
inline constexpr size_t kSerialFieldSize = 16;
inline constexpr size_t kCardSerialLength = 8;
inline constexpr size_t kPinCacheSize = 256;
inline constexpr size_t kCardPinLength = 8;
inline constexpr size_t kApplicationFieldSize = 16;
inline constexpr size_t kReaderVendorSize = 32;
inline constexpr size_t kReaderDescriptionSize = 64;

// The record of one reader. Zero-filled when created; the device operations
// work on it in place, so it is shared by every holder of its Slot.
struct SlotRecord {
  uint32_t reader_index = 0;          // 1-based position in the reader list
  const char* reader_name = nullptr;  // inside the process reader list
  // The record's own PC/SC context, which its card handle and reader probes
  // are made in: pcsc-lite serialises the calls of one context, so a card
  // that stops answering holds up only the calls of its own slot. 0 when
  // none.
  SCARDCONTEXT context = 0;
  SCARDHANDLE card_handle = 0;        // 0 when not connected
  const SCARD_IO_REQUEST* protocol_pci = nullptr;  // T=0, T=1 or raw block
  DeviceTypeCode device_type{};       // set by the recogniser that took the card
  uint32_t serial_length = 0;         // 8 once a card was recognised
  uint8_t serial[kSerialFieldSize] = {};
  // The card PIN value the card last accepted (login or PIN change).
  uint32_t pin_length = 0;  // 0 or 8
  uint8_t pin[kPinCacheSize] = {};
  // The key application the module believes is selected on the card.
  uint32_t selected_application_length = 0;  // 0 or 10
  uint8_t selected_application[kApplicationFieldSize] = {};
  uint8_t reader_vendor[kReaderVendorSize] = {};            // blank padded
  uint8_t reader_description[kReaderDescriptionSize] = {};  // blank padded

  SlotRecord() = default;
  SlotRecord(const SlotRecord&) = default;
  SlotRecord& operator=(const SlotRecord&) = default;
  // The PIN cache is a secret: it never outlives the record.
  ~SlotRecord();

  void ClearPinCache() noexcept;
};

// One reader as the Cryptoki layer sees it. Shared by the slot registry, the
// device that enumerated it and the sessions opened on it.
struct Slot {
  SlotRecord record;
  CK_SLOT_ID slot_id = 0;  // base + 256·k, +1 when a card was recognised
  DeviceTypeCode device_type = kDeviceTypeGeneric;

  // Held by whoever talks to the card or changes the record (connection,
  // PIN cache), so that commands of two sessions never interleave and no
  // one reads a record an enumeration is rewriting.
  std::mutex card_lock;
  // Set once the card of this slot is known to be gone (a command found it
  // missing, or an enumeration replaced the slot); never cleared.
  std::atomic<bool> removed{false};
  // The slot is connected to its reader's card and the card recognised, so
  // its id and type are final. A slot an enumeration makes for a reader is
  // connected afterwards, under its card lock, by the first listing that
  // gets that lock (Device::ConnectSlot): a card that does not answer then
  // holds up only that listing, not the enumeration of every reader.
  std::atomic<bool> connected{true};
  // The private objects of the card are listed (a session of the slot is
  // logged in). Changed under the module lock.
  bool private_listed = false;

  bool HasToken() const { return (slot_id & 0xFF) != 0; }
};

using SlotList = std::vector<std::shared_ptr<Slot>>;

// The card-side identity of an object: the identifier of its key
// application. Objects keep it as the bytes of this record (20 bytes), and
// the device operations receive those bytes as the application reference.
struct SlotDataTag {
  uint32_t aid_length = 0;  // 10
  uint8_t aid[16] = {};
};
static_assert(sizeof(SlotDataTag) == 20);

}  // namespace lumvarin
