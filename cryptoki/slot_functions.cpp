// Slots, tokens and mechanisms.
#include <algorithm>
#include <cstring>
#include <span>

#include "cryptoki/entry.h"
#include "cryptoki/module_state.h"
#include "cryptoki/session.h"
#include "cryptoki/slots.h"
#include "pkcs11/vendor.h"

using namespace lumvarin;

namespace {

// One row answers both mechanism queries: the list call reports type, the info call the rest.
// Digests take no key, so their sizes are 0.
struct MechanismRow {
  CK_MECHANISM_TYPE type;
  CK_ULONG min_key_bits;
  CK_ULONG max_key_bits;
  CK_FLAGS flags;
};

constexpr CK_FLAGS kSignFlags =
    CKF_HW | CKF_SIGN | CKF_VERIFY | CKF_EC_F_2M | CKF_EC_NAMEDCURVE | CKF_EC_COMPRESS;
// Unlike the signing and key pair flags, these leave out CKF_EC_NAMEDCURVE.
constexpr CK_FLAGS kDeriveFlags = CKF_HW | CKF_DERIVE | CKF_EC_F_2M | CKF_EC_COMPRESS;
constexpr CK_FLAGS kKeyPairFlags =
    CKF_HW | CKF_GENERATE_KEY_PAIR | CKF_EC_F_2M | CKF_EC_NAMEDCURVE | CKF_EC_COMPRESS;

// The same for every slot, with a token or without.
constexpr MechanismRow kMechanisms[] = {
    {CKM_SHA256, 0, 0, CKF_DIGEST},
    {CKM_LUMVARIN_GOST34311, 0, 0, CKF_DIGEST},
    {CKM_LUMVARIN_DSTU7564_256, 0, 0, CKF_DIGEST},
    {CKM_LUMVARIN_DSTU4145, 163, 509, kSignFlags},
    {CKM_LUMVARIN_DSTU4145_GOST34311, 163, 509, kSignFlags},
    {CKM_LUMVARIN_DSTU4145_DERIVE, 163, 509, kDeriveFlags},
    {CKM_LUMVARIN_DSTU4145_KEY_PAIR_GEN, 163, 509, kKeyPairFlags},
};
// Taken from the table, so a new row changes the reported count and the buffer size callers need.
constexpr CK_ULONG kMechanismCount = std::size(kMechanisms);

// The low byte of a slot id tells whether a token is in it: 0x0100 is a reader without one, 0x0102
// has one.
bool HasToken(CK_SLOT_ID id) { return (id & 0xFF) != 0; }

// Copies a blank-padded field of the card layer; a NUL there reads as a
// blank, since Cryptoki text fields carry none.
void CopyText(std::span<CK_UTF8CHAR> field, std::span<const uint8_t> text) {
  // Runs over the whole field: shorter text is padded with blanks, longer text is cut at the
  // field's end, and no terminator is written.
  for (size_t i = 0; i < field.size(); ++i) {
    const uint8_t c = i < text.size() ? text[i] : ' ';
    field[i] = c == 0 ? ' ' : c;
  }
}

// Zeroes the flags and counters, then blanks the four text fields, which Cryptoki pads rather than
// terminates.
void BlankTokenInfo(CK_TOKEN_INFO* info) {
  std::memset(info, 0, sizeof(*info));
  std::memset(info->label, ' ', sizeof(info->label));
  std::memset(info->manufacturerID, ' ', sizeof(info->manufacturerID));
  std::memset(info->model, ' ', sizeof(info->model));
  std::memset(info->serialNumber, ' ', sizeof(info->serialNumber));
}

}  // namespace

extern "C" {

CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
  return Guarded([&]() -> CK_RV {
    ModuleState& state = State();
    // The length query rebuilds the registry; the second call of the
    // two-call idiom reports what the first one found. A buffer call with
    // no length query before it since C_Initialize builds it too, so that
    // it does not report an empty registry.
    if (pSlotList == nullptr) {
      // Another thread's refresh that does not end soon (its card stopped
      // answering) brings the news itself; this call reports the registry
      // as it stands rather than wait for it.
      std::unique_lock<std::timed_mutex> refresh(RefreshLock(), kRefreshWait);
      // Without the lock the call skips the refresh and still succeeds with the slots already
      // known.
      if (refresh.owns_lock()) {
        if (CK_RV rv = RefreshSlots(refresh); rv != CKR_OK) return rv;
      }
    } else if (CK_RV rv = ListSlotsIfUnlisted(); rv != CKR_OK) {
      return rv;
    } else {
      // Runs before the module lock is taken, so that the removed flags read below are current.
      CheckCardEvents();
    }
    RegistryLock registry(ModuleLock());
    // Both passes below use this one test under one hold of the module lock, so the number counted
    // and the ids written agree. With tokenPresent false, readers without a token are listed too.
    const auto listed = [&](CK_SLOT_ID id, const Slot& slot) {
      return !tokenPresent || (HasToken(id) && !slot.removed.load());
    };
    CK_ULONG count = 0;
    for (const auto& [id, slot] : state.slots) {
      if (listed(id, *slot)) ++count;
    }
    if (pSlotList != nullptr) {
      // With three slots to list and room for two, the caller gets 3 in *pulCount and nothing is
      // written to pSlotList.
      if (*pulCount < count) {
        *pulCount = count;
        return CKR_BUFFER_TOO_SMALL;
      }
      CK_ULONG i = 0;
      for (const auto& [id, slot] : state.slots) {
        if (listed(id, *slot)) pSlotList[i++] = id;
      }
    }
    *pulCount = count;
    return CKR_OK;
  });
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  return SerialisedOnSlots([&]() -> CK_RV {
    // Filled with blanks before the checks, so a failing call leaves no stale text or flags in the
    // caller's structure.
    std::memset(pInfo, 0, sizeof(*pInfo));
    std::memset(pInfo->slotDescription, ' ', sizeof(pInfo->slotDescription));
    std::memset(pInfo->manufacturerID, ' ', sizeof(pInfo->manufacturerID));
    // Slot 0 is refused as a bad argument, before the lookup that answers CKR_SLOT_ID_INVALID for
    // other unknown ids.
    if (slotID == 0) return CKR_ARGUMENTS_BAD;
    auto it = State().slots.find(slotID);
    if (it == State().slots.end()) return CKR_SLOT_ID_INVALID;
    const Slot& slot = *it->second;
    if (!FindDeviceByType(slot.device_type)) return CKR_FUNCTION_FAILED;
    CopyText(pInfo->slotDescription, slot.record.reader_description);
    CopyText(pInfo->manufacturerID, slot.record.reader_vendor);
    // A slot whose card was taken out is still described; it only loses CKF_TOKEN_PRESENT.
    const bool present = HasToken(slotID) && !slot.removed.load();
    pInfo->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (present ? CKF_TOKEN_PRESENT : 0);
    pInfo->hardwareVersion = {0, 1};
    pInfo->firmwareVersion = {0, 1};
    return CKR_OK;
  });
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  return Guarded([&]() -> CK_RV {
    BlankTokenInfo(pInfo);
    (void)ListSlotsIfUnlisted();
    CheckCardEvents();
    // These references keep the slot and device alive after the module lock is released, while the
    // card command runs on them.
    std::shared_ptr<Slot> slot;
    std::shared_ptr<Device> device;
    {
      RegistryLock registry(ModuleLock());
      auto it = State().slots.find(slotID);
      if (it == State().slots.end()) return CKR_SLOT_ID_INVALID;
      slot = it->second;
      if (slot->removed.load()) return CKR_TOKEN_NOT_PRESENT;
      device = FindDeviceByType(slot->device_type);
      if (!device) return CKR_FUNCTION_FAILED;
    }
    CK_RV rv;
    {
      // The token flags come from the card.
      std::lock_guard<std::mutex> card(slot->card_lock);
      // Runs under the card lock alone: commands to this card wait their turn, while calls on
      // other slots go on.
      rv = device->GetTokenInfo(slotID, slot->record, pInfo);
    }
    if (rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_DEVICE_REMOVED) {
      // The card went away; its sessions end at their next call.
      slot->removed = true;
      // Both answers mean the same to a caller asking about a token, so CKR_DEVICE_REMOVED is
      // reported as CKR_TOKEN_NOT_PRESENT.
      rv = CKR_TOKEN_NOT_PRESENT;
    }
    if (rv != CKR_OK) {
      // The device may have filled some fields before it failed; they are wiped so that an error
      // comes with a blank structure.
      BlankTokenInfo(pInfo);
      return rv;
    }
    RegistryLock registry(ModuleLock());
    pInfo->ulSessionCount = 0;
    pInfo->ulRwSessionCount = 0;
    // The session counts come from the registry, not the card, so they are set after GetTokenInfo
    // and replace what it wrote there. Two read-only sessions and one read-write session give 3
    // and 1.
    for (const auto& [handle, session] : State().sessions) {
      if (session->slot_id != slotID) continue;
      ++pInfo->ulSessionCount;
      if (session->state == CKS_RW_PUBLIC_SESSION || session->state == CKS_RW_USER_FUNCTIONS ||
          session->state == CKS_RW_SO_FUNCTIONS) {
        ++pInfo->ulRwSessionCount;
      }
    }
    return CKR_OK;
  });
}

CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                         CK_ULONG_PTR pulCount) {
  if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
  return SerialisedOnSlots([&]() -> CK_RV {
    if (State().slots.count(slotID) == 0) return CKR_SLOT_ID_INVALID;
    // The caller's capacity is saved first, because the next line replaces it with the needed
    // count, which is reported even when the buffer is too small: room for 5 gives 7 and
    // CKR_BUFFER_TOO_SMALL.
    const CK_ULONG room = *pulCount;
    *pulCount = kMechanismCount;
    if (pMechanismList == nullptr) return CKR_OK;
    if (room < kMechanismCount) return CKR_BUFFER_TOO_SMALL;
    for (CK_ULONG i = 0; i < kMechanismCount; ++i) pMechanismList[i] = kMechanisms[i].type;
    return CKR_OK;
  });
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  return SerialisedOnSlots([&]() -> CK_RV {
    if (State().slots.count(slotID) == 0) return CKR_SLOT_ID_INVALID;
    // The slot only has to exist; the answer does not depend on its token. A type outside the
    // table leaves pInfo untouched and gives CKR_MECHANISM_INVALID.
    for (const MechanismRow& row : kMechanisms) {
      if (row.type != type) continue;
      pInfo->ulMinKeySize = row.min_key_bits;
      pInfo->ulMaxKeySize = row.max_key_bits;
      pInfo->flags = row.flags;
      return CKR_OK;
    }
    return CKR_MECHANISM_INVALID;
  });
}

}  // extern "C"
