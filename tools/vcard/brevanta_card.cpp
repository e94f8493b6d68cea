/*
 * Emulates a smart card that takes raw command bytes and answers with data and a status word.
 * Transmit parses a command, and Dispatch checks its class and routes it by instruction to a
 * handler. The handlers share two separate selections, one of files and one of applications,
 * together with the PIN state; key commands need a selected key application first and then a
 * verified PIN. Response data that cannot be sent at once waits in pending_ for GET RESPONSE.
 * Changes to the card image go through Save, whose failure is reported as a memory failure.
 */
#include "tools/vcard/brevanta_card.h"

#include <algorithm>

#include "crypto/core/wipe.h"

namespace lumvarin::vcard {

namespace {

constexpr uint8_t kInsSelect = 0xA4;
constexpr uint8_t kInsReadBinary = 0xB0;
constexpr uint8_t kInsUpdateBinary = 0xD6;
constexpr uint8_t kInsVerify = 0x20;
constexpr uint8_t kInsChangeReferenceData = 0x24;
constexpr uint8_t kInsGetData = 0xCA;
constexpr uint8_t kInsKeyPair = 0x46;
constexpr uint8_t kInsPerformSecurityOperation = 0x2A;
constexpr uint8_t kInsGetResponse = 0xC0;

constexpr uint8_t kUserPinReference = 0x01;
constexpr size_t kHashLength = 32;

// The status word is sent high byte first: 0x6A82 becomes 6A 82.
Exchange Status(uint16_t sw) {
  Exchange e;
  e.response = {static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)};
  return e;
}

Exchange DataAndStatus(std::span<const uint8_t> data, uint16_t sw) {
  Exchange e;
  e.response.assign(data.begin(), data.end());
  e.response.push_back(static_cast<uint8_t>(sw >> 8));
  e.response.push_back(static_cast<uint8_t>(sw));
  return e;
}

bool Equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// A PIN comparison whose time does not depend on where the values differ.
bool PinMatches(std::span<const uint8_t> presented, std::span<const uint8_t> reference) {
  // The loop indexes both values by the reference's size, so the lengths must agree before it
  // runs.
  if (presented.size() != reference.size()) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < reference.size(); ++i) diff |= presented[i] ^ reference[i];
  return diff == 0;
}

// An identifier is A0, the product word and one last byte that tells the applications apart. That
// byte is not judged here; SelectAid looks it up in the image.
bool IsKeyApplicationAid(std::span<const uint8_t> aid) {
  return aid.size() == 10 && aid[0] == 0xA0 && Equal(aid.subspan(1, 8), kProductWord);
}

// File control parameters: 85 0D, the file size, the file identifier, the
// descriptor byte (01 transparent EF, 38 DF), the short identifier and seven
// reserved bytes.
Bytes ControlParameters(size_t size, uint16_t file_id, bool is_df, uint8_t sfi) {
  // The length byte 0D counts the 13 bytes after it, which with the two header bytes makes 15. The
  // size has two bytes, high byte first: 300 is written 01 2C.
  Bytes fcp(15, 0);
  fcp[0] = 0x85;
  fcp[1] = 0x0D;
  fcp[2] = static_cast<uint8_t>(size >> 8);
  fcp[3] = static_cast<uint8_t>(size);
  fcp[4] = static_cast<uint8_t>(file_id >> 8);
  fcp[5] = static_cast<uint8_t>(file_id);
  fcp[6] = is_df ? 0x38 : 0x01;
  fcp[7] = sfi;
  return fcp;
}

}  // namespace

BrevantaCard::BrevantaCard(CardImage image, KeyEngine& engine, Persist persist)
    : image_(std::move(image)), engine_(engine), persist_(std::move(persist)) {
  ResetVolatileState();
}

// Clears the PIN, the private keys and any response data still waiting, which may be an agreed
// secret, before their memory is released.
BrevantaCard::~BrevantaCard() {
  Wipe(image_.pin.data(), image_.pin.size());
  for (auto& a : image_.applications) Wipe(a.private_key.data(), a.private_key.size());
  Wipe(pending_.data(), pending_.size());
}

Bytes BrevantaCard::Atr() {
  // TS 3B (direct convention); T0 = 80 | K announces TD1 and K historical
  // bytes; TD1 = 01 offers T=1 and nothing more; TCK makes T0..TCK XOR to 0.
  constexpr size_t k = sizeof kProductWord;
  Bytes atr(3 + k + 1);
  atr[0] = 0x3B;
  // The count of historical bytes shares T0 with the TD1 flag and has only the low four bits, so
  // the product word may not exceed 15 bytes.
  atr[1] = 0x80 | k;
  atr[2] = 0x01;
  std::copy(std::begin(kProductWord), std::end(kProductWord), atr.begin() + 3);
  uint8_t tck = 0;
  // The sum starts at index 1 because TS is not part of the check.
  for (size_t i = 1; i < 3 + k; ++i) tck ^= atr[i];
  atr[3 + k] = tck;
  return atr;
}

// Returns to the state of a freshly started card: nothing selected, the MF as current DF, no
// current EF and no verified PIN. The image is left alone, so the count of PIN tries survives a
// reset. Pending bytes are wiped before clear(), which by itself would leave them in the buffer.
void BrevantaCard::ResetVolatileState() {
  selected_ = Selected::kNothing;
  application_ = 0;
  current_df_ = {0x3F00};
  current_ef_.reset();
  pin_verified_ = false;
  Wipe(pending_.data(), pending_.size());
  pending_.clear();
  pending_secret_ = false;
}

// Without a persist callback, changes live in memory only and count as saved. When the callback
// fails, the image in memory keeps the change.
bool BrevantaCard::Save() { return !persist_ || persist_(image_); }

Exchange BrevantaCard::Transmit(std::span<const uint8_t> command) {
  auto c = ParseCommandApdu(command);
  if (!c) return Status(sw::kWrongLength);
  Exchange e = Dispatch(*c);
  // PIN values never reach the log, whatever the card made of the command.
  // The data field starts after the header and the one- or three-byte Lc.
  if ((c->ins == kInsVerify || c->ins == kInsChangeReferenceData) && !c->data.empty()) {
    // The range counts from the start of the command and excludes its end: a short VERIFY with
    // eight data bytes gives 5 to 13.
    e.command_secret_from = c->extended ? 7 : 5;
    e.command_secret_to = e.command_secret_from + c->data.size();
  }
  return e;
}

Exchange BrevantaCard::Dispatch(const CommandApdu& c) {
  // Data kept for GET RESPONSE lives until the next command of any other kind.
  if (c.ins != kInsGetResponse) {
    Wipe(pending_.data(), pending_.size());
    pending_.clear();
    pending_secret_ = false;
  }
  // GET DATA alone uses class D0. The class is checked before the instruction, so an unknown
  // instruction with a wrong class answers 6E00, not 6D00. By then any pending data is already
  // gone.
  const uint8_t expected_cla = c.ins == kInsGetData ? 0xD0 : 0x00;
  if (c.cla != expected_cla) return Status(sw::kClaNotSupported);
  switch (c.ins) {
    case kInsSelect: return Select(c);
    case kInsReadBinary: return ReadBinary(c);
    case kInsUpdateBinary: return UpdateBinary(c);
    case kInsVerify: return Verify(c);
    case kInsChangeReferenceData: return ChangeReferenceData(c);
    case kInsGetData: return GetData(c);
    case kInsKeyPair: return KeyPair(c);
    case kInsPerformSecurityOperation: return PerformSecurityOperation(c);
    case kInsGetResponse: return GetResponse(c);
    default: return Status(sw::kInsNotSupported);
  }
}

// Sends the data whole with 9000, or holds some back and answers 61xx. With an Le field, only data
// longer than Ne is split: 64 bytes with Ne 32 send 32 bytes and 61 20. Without one, the image's
// response mode decides, and in the GET RESPONSE mode the same 64 bytes send nothing but 61 40.
// Empty data never waits.
Exchange BrevantaCard::Answer(const CommandApdu& c, Bytes data, bool secret) {
  Exchange e;
  e.response_data_secret = secret;
  const bool wait_for_get_response =
      !data.empty() && (c.has_le ? data.size() > c.ne : image_.response_mode == ResponseMode::kGetResponse);
  if (!wait_for_get_response) {
    e.response = std::move(data);
    e.response.push_back(0x90);
    e.response.push_back(0x00);
    return e;
  }
  const size_t now = c.has_le ? c.ne : 0;
  e.response.assign(data.begin(), data.begin() + static_cast<long>(now));
  pending_.assign(data.begin() + static_cast<long>(now), data.end());
  pending_secret_ = secret;
  // The argument is this method's own copy and may hold an agreed secret, so it is wiped once its
  // bytes have been split between the response and pending_.
  Wipe(data.data(), data.size());
  const uint16_t status = sw::MoreData(pending_.size());
  e.response.push_back(static_cast<uint8_t>(status >> 8));
  e.response.push_back(static_cast<uint8_t>(status));
  return e;
}

Exchange BrevantaCard::GetResponse(const CommandApdu& c) {
  if (c.p1 != 0 || c.p2 != 0) return Status(sw::kIncorrectP1P2);
  if (!c.has_le || !c.data.empty()) return Status(sw::kWrongLength);
  if (pending_.empty()) return Status(sw::kConditionsNotSatisfied);
  // Takes at most what is left. With 300 bytes waiting, Ne 256 returns 256 bytes and 61 2C, and
  // the next call returns the remaining 44 with 9000.
  const size_t n = std::min(c.ne, pending_.size());
  Exchange e;
  e.response_data_secret = pending_secret_;
  e.response.assign(pending_.begin(), pending_.begin() + static_cast<long>(n));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(n));
  const uint16_t status = pending_.empty() ? sw::kOk : sw::MoreData(pending_.size());
  // The response took its own copy of the flag above, so clearing it here does not unmark the last
  // part of a secret.
  if (pending_.empty()) pending_secret_ = false;
  e.response.push_back(static_cast<uint8_t>(status >> 8));
  e.response.push_back(static_cast<uint8_t>(status));
  return e;
}

// --- SELECT ---------------------------------------------------------------

Exchange BrevantaCard::Select(const CommandApdu& c) {
  // Of these values only 0C changes the answer: SelectFile then leaves out the control parameters.
  if (c.p2 != 0x00 && c.p2 != 0x04 && c.p2 != 0x0C) return Status(sw::kIncorrectP1P2);
  switch (c.p1) {
    case 0x04:
      return SelectAid(c);
    case 0x00: {  // by file identifier: the MF, or a file of the current DF
      if (c.data.empty()) return SelectFile(c, {0x3F00});
      if (c.data.size() != 2) return Status(sw::kWrongLength);
      const uint16_t id = static_cast<uint16_t>(c.data[0] << 8 | c.data[1]);
      if (id == 0x3F00) return SelectFile(c, {0x3F00});
      // Works on a copy, so that an identifier that is not found leaves the current DF as it was.
      auto path = current_df_;
      path.push_back(id);
      return SelectFile(c, std::move(path));
    }
    case 0x08: {  // by path from the MF; a leading 3F00 is accepted too
      if (c.data.empty() || c.data.size() % 2 != 0) return Status(sw::kWrongLength);
      std::vector<uint16_t> path = {0x3F00};
      for (size_t i = 0; i < c.data.size(); i += 2) {
        const uint16_t id = static_cast<uint16_t>(c.data[i] << 8 | c.data[i + 1]);
        if (i == 0 && id == 0x3F00) continue;
        path.push_back(id);
      }
      return SelectFile(c, std::move(path));
    }
    default:
      return Status(sw::kIncorrectP1P2);
  }
}

// Changes only the application selection and the PIN state; the current DF and EF stay as they
// were. An unknown identifier keeps a PIN verification too, since nothing is written before a
// match.
Exchange BrevantaCard::SelectAid(const CommandApdu& c) {
  if (c.data.empty()) return Status(sw::kWrongLength);
  if (Equal(c.data, kCardManagerAid)) {
    selected_ = Selected::kCardManager;
    application_ = 0;
    pin_verified_ = false;
    return Status(sw::kOk);
  }
  if (IsKeyApplicationAid(c.data) && image_.FindApplication(c.data[9]) != nullptr) {
    // Selecting a key application, even the one already selected, starts
    // its session anew: the PIN must be presented again.
    selected_ = Selected::kKeyApplication;
    application_ = c.data[9];
    pin_verified_ = false;
    return Status(sw::kOk);
  }
  return Status(sw::kFileNotFound);  // the current selection stays
}

Exchange BrevantaCard::SelectFile(const CommandApdu& c, std::vector<uint16_t> path) {
  // An EF by its full path, or a DF: the MF, or any proper prefix of a path.
  for (size_t i = 0; i < image_.files.size(); ++i) {
    const ElementaryFile& f = image_.files[i];
    if (f.path == path) {
      current_ef_ = i;
      // The parent of the selected file becomes the current DF, so a sibling can then be selected
      // by its identifier alone: after 3F00/5000/5001 the current DF is 3F00/5000.
      current_df_.assign(path.begin(), path.end() - 1);
      if (c.p2 == 0x0C) return Status(sw::kOk);
      return Answer(c, ControlParameters(f.content.size(), path.back(), false, f.sfi));
    }
  }
  // DFs have no entries of their own in the image. A path of one identifier counts as the MF, and
  // a longer one is a DF only if some file lies beneath it. The strict size comparison keeps a
  // file from counting as its own directory and std::equal from reading past f.path.
  bool is_df = path.size() == 1;
  for (const auto& f : image_.files) {
    is_df = is_df || (f.path.size() > path.size() && std::equal(path.begin(), path.end(), f.path.begin()));
  }
  if (!is_df) return Status(sw::kFileNotFound);
  current_df_ = path;
  current_ef_.reset();
  if (c.p2 == 0x0C) return Status(sw::kOk);
  return Answer(c, ControlParameters(0, path.back(), true, 0));
}

// --- READ BINARY, UPDATE BINARY ----------------------------------------------

BrevantaCard::Target BrevantaCard::ResolveBinary(const CommandApdu& c) {
  // The top bit of P1 picks the form. When set, the low five bits are a short identifier and P2
  // alone is the offset: 82 10 means offset 16 in file 2. When clear, P1 and P2 together give an
  // offset into the current EF: 01 10 means 272. Callers must test error before using file, which
  // is not set on failure.
  Target t;
  if (c.p1 & 0x80) {
    if (c.p1 & 0x60) {
      t.error = sw::kIncorrectP1P2;
      return t;
    }
    const uint8_t sfi = c.p1 & 0x1F;
    t.offset = c.p2;
    // Short identifier zero stands for the current EF and leaves the selection unchanged.
    if (sfi == 0) {
      if (!current_ef_) {
        t.error = sw::kNoCurrentEf;
        return t;
      }
      t.file = &image_.files[*current_ef_];
      return t;
    }
    // A short identifier names a file of the current DF and selects it.
    for (size_t i = 0; i < image_.files.size(); ++i) {
      ElementaryFile& f = image_.files[i];
      // Requiring exactly one more path element limits the match to direct children of the current
      // DF, as equal short identifiers may occur in different DFs.
      if (f.sfi == sfi && f.path.size() == current_df_.size() + 1 &&
          std::equal(current_df_.begin(), current_df_.end(), f.path.begin())) {
        current_ef_ = i;
        t.file = &f;
        return t;
      }
    }
    t.error = sw::kFileNotFound;
    return t;
  }
  if (!current_ef_) {
    t.error = sw::kNoCurrentEf;
    return t;
  }
  t.file = &image_.files[*current_ef_];
  t.offset = size_t{c.p1} << 8 | c.p2;
  return t;
}

Exchange BrevantaCard::ReadBinary(const CommandApdu& c) {
  if (!c.data.empty() || !c.has_le) return Status(sw::kWrongLength);
  Target t = ResolveBinary(c);
  if (t.error) return Status(t.error);
  const size_t size = t.file->content.size();
  if (t.offset >= size) return Status(sw::kOffsetOutsideFile);
  // The offset is below the size here, so the subtraction cannot wrap. In a 100-byte file at
  // offset 90, Ne 256 returns 10 bytes with 6282, while Ne 10 returns the same bytes with 9000.
  const size_t n = std::min(c.ne, size - t.offset);
  return DataAndStatus(std::span(t.file->content).subspan(t.offset, n), n < c.ne ? sw::kEndOfFile : sw::kOk);
}

Exchange BrevantaCard::UpdateBinary(const CommandApdu& c) {
  if (c.data.empty() || c.has_le) return Status(sw::kWrongLength);
  Target t = ResolveBinary(c);
  if (t.error) return Status(t.error);
  const size_t size = t.file->content.size();
  if (t.offset >= size) return Status(sw::kOffsetOutsideFile);
  // An update never grows the file and is refused whole: 10 bytes at offset 95 of a 100-byte file
  // answer 6A84 and write nothing.
  if (c.data.size() > size - t.offset) return Status(sw::kNotEnoughSpace);
  std::copy(c.data.begin(), c.data.end(), t.file->content.begin() + static_cast<long>(t.offset));
  return Status(Save() ? sw::kOk : sw::kMemoryFailure);
}

// --- PIN ------------------------------------------------------------------------

uint16_t BrevantaCard::CheckPin(std::span<const uint8_t> value, bool* persist_failed) {
  // With no tries left even the right PIN is refused, and nothing is compared or saved.
  if (image_.pin_tries_left == 0) return sw::kAuthenticationBlocked;
  if (PinMatches(value, image_.pin)) {
    // A correct PIN restores the counter, but the image is saved only if the counter had dropped.
    // The callers start persist_failed as false because it is written only when a save is
    // attempted.
    if (image_.pin_tries_left != image_.pin_tries_max) {
      image_.pin_tries_left = image_.pin_tries_max;
      *persist_failed = !Save();
    }
    return sw::kOk;
  }
  // A wrong PIN also withdraws an earlier verification. The counter is at least 1 here, so it
  // cannot wrap: with 3 tries left the answer is 63C2, with 1 left it is 63C0, and after that
  // 6983.
  pin_verified_ = false;
  --image_.pin_tries_left;
  *persist_failed = !Save();
  return sw::TriesLeft(image_.pin_tries_left);
}

Exchange BrevantaCard::Verify(const CommandApdu& c) {
  if (c.p1 != 0x00) return Status(sw::kIncorrectP1P2);
  if (c.p2 != kUserPinReference) return Status(sw::kReferenceNotFound);
  if (c.has_le) return Status(sw::kWrongLength);
  if (c.data.empty()) {  // asks for the state without presenting a PIN
    if (image_.pin_tries_left == 0) return Status(sw::kAuthenticationBlocked);
    return Status(pin_verified_ ? sw::kOk : sw::TriesLeft(image_.pin_tries_left));
  }
  Exchange e;
  // A value of the wrong length never reaches CheckPin and so costs no try.
  if (c.data.size() != kPinLength) {
    e = Status(sw::kWrongLength);
  } else {
    bool persist_failed = false;
    const uint16_t status = CheckPin(c.data, &persist_failed);
    if (status == sw::kOk) pin_verified_ = true;
    e = Status(persist_failed ? sw::kMemoryFailure : status);
  }
  return e;
}

Exchange BrevantaCard::ChangeReferenceData(const CommandApdu& c) {
  if (c.p1 != 0x00) return Status(sw::kIncorrectP1P2);
  if (c.p2 != kUserPinReference) return Status(sw::kReferenceNotFound);
  Exchange e;
  if (c.has_le || c.data.size() != 2 * kPinLength) {
    e = Status(sw::kWrongLength);
  } else {
    bool persist_failed = false;
    // The data is the old PIN followed directly by the new one. The old one goes through the same
    // check as in VERIFY, so a wrong one costs a try here as well.
    uint16_t status = CheckPin(c.data.first(kPinLength), &persist_failed);
    if (status == sw::kOk) {
      auto fresh = c.data.subspan(kPinLength);
      image_.pin.assign(fresh.begin(), fresh.end());
      image_.pin_tries_left = image_.pin_tries_max;
      pin_verified_ = true;
      // This save covers the whole image, including a counter CheckPin may have restored, so its
      // result replaces the earlier one.
      persist_failed = !Save();
    }
    e = Status(persist_failed ? sw::kMemoryFailure : status);
  }
  return e;
}

// --- GET DATA -----------------------------------------------------------------

Exchange BrevantaCard::GetData(const CommandApdu& c) {
  if (c.p1 != 0x00 || c.p2 != 0x01) return Status(sw::kReferenceNotFound);
  if (!c.data.empty()) return Status(sw::kWrongLength);
  // Answer receives a copy, so the wiping it may do does not reach the serial in the image. The
  // same holds for the public point in KeyPair.
  return Answer(c, image_.serial);
}

// --- keys -------------------------------------------------------------------------

KeyApplication* BrevantaCard::KeyForCommand(uint16_t* error) {
  // The selection is tested before the PIN, so a PIN verified without a key application selected
  // answers 6985 and not 6982.
  if (selected_ != Selected::kKeyApplication) {
    *error = sw::kConditionsNotSatisfied;
    return nullptr;
  }
  if (!pin_verified_) {
    *error = sw::kSecurityNotSatisfied;
    return nullptr;
  }
  return image_.FindApplication(application_);
}

Exchange BrevantaCard::KeyPair(const CommandApdu& c) {
  // P1 00 generates a new pair (replacing any old one); P1 01 reads the
  // public point of the present one.
  if ((c.p1 != 0x00 && c.p1 != 0x01) || c.p2 != 0x00) return Status(sw::kIncorrectP1P2);
  if (!c.data.empty()) return Status(sw::kWrongLength);
  uint16_t error = 0;
  KeyApplication* key = KeyForCommand(&error);
  if (!key) return Status(error);
  if (c.p1 == 0x01) {
    if (!key->HasKey()) return Status(sw::kReferenceNotFound);
    return Answer(c, key->public_point);
  }
  // The new pair is made in local buffers, so a failing engine leaves the old pair usable.
  Bytes pub, priv;
  if (!engine_.Generate(key->type_byte, &pub, &priv)) return Status(sw::kMemoryFailure);
  // Moving the new key in would release the old key's buffer with its contents, so they are wiped
  // first.
  Wipe(key->private_key.data(), key->private_key.size());
  key->public_point = std::move(pub);
  key->private_key = std::move(priv);
  if (!Save()) return Status(sw::kMemoryFailure);
  return Answer(c, key->public_point);
}

Exchange BrevantaCard::PerformSecurityOperation(const CommandApdu& c) {
  // P1 and P2 choose the operation: 9E 9A signs a 32-byte hash, 80 84 runs a key agreement.
  const bool sign = c.p1 == 0x9E && c.p2 == 0x9A;
  const bool agree = c.p1 == 0x80 && c.p2 == 0x84;
  if (!sign && !agree) return Status(sw::kIncorrectP1P2);
  uint16_t error = 0;
  KeyApplication* key = KeyForCommand(&error);
  if (!key) return Status(error);
  if (!key->HasKey()) return Status(sw::kReferenceNotFound);
  if (sign) {
    if (c.data.size() != kHashLength) return Status(sw::kWrongLength);
    auto signature = engine_.Sign(*key, c.data);
    if (!signature) return Status(sw::kFunctionNotSupported);
    return Answer(c, std::move(*signature));
  }
  // The input must be twice the field length that belongs to the key's type: 64 bytes for a
  // 32-byte field.
  if (c.data.size() != 2 * FieldLength(key->type_byte)) return Status(sw::kWrongLength);
  auto secret = engine_.Agree(*key, c.data);
  if (!secret) return Status(sw::kFunctionNotSupported);
  // Marks the result as secret. Answer carries the mark into pending_secret_, so parts fetched
  // later by GET RESPONSE are marked too.
  return Answer(c, std::move(*secret), true);
}

// --- log ------------------------------------------------------------------------------

std::string LogLine(char direction, std::span<const uint8_t> bytes, size_t secret_from, size_t secret_to) {
  std::string line{direction, ' '};
  std::string hex = ToHex(bytes);
  // Limits the range to the bytes present, so the masking cannot run past the hex text. A range
  // whose start is not below its end masks nothing.
  secret_to = std::min(secret_to, bytes.size());
  for (size_t i = secret_from; i < secret_to; ++i) {
    // Each byte takes two hex digits, so byte 5 is masked at positions 10 and 11.
    hex[2 * i] = '*';
    hex[2 * i + 1] = '*';
  }
  line += hex;
  return line;
}

}  // namespace lumvarin::vcard
