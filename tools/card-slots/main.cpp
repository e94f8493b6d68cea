// Lists the slots the card layer makes of the PC/SC readers, one line each:
//   0x101 token ff000002 serial=4c554d5641524e01 description="…" vendor="…"
// With --refresh it then enumerates again while holding the first slots, as
// open sessions do, and sends GET DATA on each held slot with a token:
//   held 0x101 kept|cut GET DATA: <CK_RV in hex> <data>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "card/apdu.h"
#include "card/card_factory.h"
#include "card/commands.h"

namespace {

using namespace lumvarin;

std::string Text(const uint8_t* field, size_t size) {
  std::string text(reinterpret_cast<const char*>(field), size);
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

std::string Hex(const uint8_t* bytes, size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

SlotList Refresh(DeviceList& devices) {
  SlotList all;
  for (auto& device : devices) device->ClearReaderTypes();
  CK_SLOT_ID base = 256;
  for (auto& device : devices) {
    SlotList slots = device->EnumerateSlots(base);
    base += 256 * slots.size();
    for (const auto& slot : slots) {
      std::lock_guard<std::mutex> card(slot->card_lock);
      device->ConnectSlot(*slot);
    }
    all.insert(all.end(), slots.begin(), slots.end());
  }
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  const bool refresh = argc > 1 && std::strcmp(argv[1], "--refresh") == 0;
  DeviceList devices = ProcessCardFactory().Create();
  bool context = false;
  for (auto& device : devices) context = device->EstablishContext() || context;
  if (!context) {
    std::puts("no PC/SC context");
    return 2;
  }
  SlotList slots = Refresh(devices);
  for (const auto& slot : slots) {
    const SlotRecord& r = slot->record;
    std::printf("0x%lx %s %08x serial=%s description=\"%s\" vendor=\"%s\"\n", slot->slot_id,
                slot->HasToken() ? "token" : "no-token", static_cast<unsigned>(slot->device_type),
                Hex(r.serial, r.serial_length).c_str(),
                Text(r.reader_description, sizeof r.reader_description).c_str(),
                Text(r.reader_vendor, sizeof r.reader_vendor).c_str());
  }
  if (refresh) {
    SlotList held = slots;
    slots = Refresh(devices);
    for (const auto& slot : held) {
      if (!slot->HasToken()) continue;
      const bool kept = slot->record.card_handle != 0;
      ApduBuffer apdu;
      CK_RV rv = command::GetSerialNumber(apdu);
      if (rv == CKR_OK) rv = TransmitApdu(slot->record, apdu, command::kSwOk);
      std::printf("held 0x%lx %s GET DATA: 0x%lx %s\n", slot->slot_id, kept ? "kept" : "cut", rv,
                  rv == CKR_OK ? Hex(apdu.data, apdu.length).c_str() : "");
    }
  }
  for (auto& device : devices) device->ReleaseContext();
  return 0;
}
