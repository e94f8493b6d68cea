// The command handling of a virtual Brevanta card: card manager and key
// applications, a small file system of transparent files, the user PIN with
// its retry counter, and the key commands.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "tools/vcard/apdu.h"
#include "tools/vcard/card_image.h"
#include "tools/vcard/key_engine.h"

namespace lumvarin::vcard {

inline constexpr uint8_t kCardManagerAid[] = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00};
inline constexpr uint8_t kProductWord[] = {'B', 'r', 'e', 'v', 'a', 'n', 't', 'a'};

// One command's answer, with what the log must not show in the clear.
struct Exchange {
  Bytes response;  // response data, then SW1 SW2
  // Command bytes [from, to) are secret (PIN values).
  size_t command_secret_from = 0;
  size_t command_secret_to = 0;
  bool response_data_secret = false;  // the response data is secret (a shared secret)
};

class BrevantaCard {
 public:
  // Called with the new state after every change that must outlive the card
  // (file contents, PIN and retry counter, keys); false makes the command
  // answer 6581.
  using Persist = std::function<bool(const CardImage&)>;

  BrevantaCard(CardImage image, KeyEngine& engine, Persist persist);
  ~BrevantaCard();
  BrevantaCard(const BrevantaCard&) = delete;
  BrevantaCard& operator=(const BrevantaCard&) = delete;

  // 3B 88 01, the product word as historical bytes, TCK: T=1 only.
  static Bytes Atr();

  // Power off, power on and warm reset all end the session: nothing stays
  // selected and the PIN is no longer verified.
  void PowerOff() { ResetVolatileState(); }
  void PowerOn() { ResetVolatileState(); }
  void Reset() { ResetVolatileState(); }

  Exchange Transmit(std::span<const uint8_t> command);

  const CardImage& image() const { return image_; }
  bool pin_verified() const { return pin_verified_; }

 private:
  enum class Selected { kNothing, kCardManager, kKeyApplication };

  void ResetVolatileState();
  Exchange Dispatch(const CommandApdu& c);

  Exchange Select(const CommandApdu& c);
  Exchange SelectAid(const CommandApdu& c);
  Exchange SelectFile(const CommandApdu& c, std::vector<uint16_t> path);
  Exchange ReadBinary(const CommandApdu& c);
  Exchange UpdateBinary(const CommandApdu& c);
  Exchange Verify(const CommandApdu& c);
  Exchange ChangeReferenceData(const CommandApdu& c);
  Exchange GetData(const CommandApdu& c);
  Exchange KeyPair(const CommandApdu& c);
  Exchange PerformSecurityOperation(const CommandApdu& c);
  Exchange GetResponse(const CommandApdu& c);

  // Resolves the addressing of READ/UPDATE BINARY (offset in P1 P2, or a
  // short file identifier in P1 with the offset in P2) to a file and offset,
  // or the status word that refuses it.
  struct Target {
    ElementaryFile* file = nullptr;
    size_t offset = 0;
    uint16_t error = 0;
  };
  Target ResolveBinary(const CommandApdu& c);

  // Checks a presented PIN value, counting a wrong one; returns 9000, 63Cx or
  // 6983.
  uint16_t CheckPin(std::span<const uint8_t> value, bool* persist_failed);
  // The selected key application when the PIN is verified, else the status
  // word that refuses the key command.
  KeyApplication* KeyForCommand(uint16_t* error);

  Exchange Answer(const CommandApdu& c, Bytes data, bool secret = false);
  bool Save();

  CardImage image_;
  KeyEngine& engine_;
  Persist persist_;

  Selected selected_ = Selected::kNothing;
  uint8_t application_ = 0;
  std::vector<uint16_t> current_df_;
  std::optional<size_t> current_ef_;  // index into image_.files
  bool pin_verified_ = false;
  Bytes pending_;                     // data waiting for GET RESPONSE
  bool pending_secret_ = false;
};

// A "> command" or "< response" log line in hex, the bytes [secret_from,
// secret_to) shown as '*' digits.
std::string LogLine(char direction, std::span<const uint8_t> bytes, size_t secret_from, size_t secret_to);

}  // namespace lumvarin::vcard
