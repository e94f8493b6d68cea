// APDU answer handling: every answer a reader or card can give to a few
// commands of each case, procedure bytes included. No crash; a successful
// exchange hands on no more data than the receive area or the command's Le
// allows.
#include <cstdint>
#include <cstdlib>

#include "card/apdu.h"
#include "fuzz/fuzz_card.h"

using namespace lumvarin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  std::vector<fuzz::Apdu> answers;
  while (input.remaining_bytes() > 0 && answers.size() < 16) answers.push_back(fuzz::DrawAnswer(input));
  size_t next = 0;
  fuzz::ConnectedCard card([&](const fuzz::Apdu&) {
    return next < answers.size() ? answers[next++] : fuzz::Apdu{0x6F, 0x00};
  });
  struct Command {
    uint8_t ins, p1, p2;
    std::vector<uint8_t> body;
    int le;
  };
  const Command commands[] = {
      {0xA4, 0x08, 0x00, {0x3F, 0x00, 0xDF, 0x01, 0xEF, 0x0A}, -1},  // case 3
      {0xB0, 0x00, 0x04, {}, 0x10},                                   // case 2
      {0xB0, 0x00, 0x00, {}, 0x00},                                   // case 2, 256 bytes
      {0x2A, 0x9E, 0x9A, std::vector<uint8_t>(32, 0x11), 0x00},       // case 4
  };
  for (const Command& c : commands) {
    ApduBuffer apdu;
    if (apdu.SetCommand(0x00, c.ins, c.p1, c.p2, c.body, c.le) != CKR_OK) std::abort();
    if (TransmitApdu(card.record, apdu, 0) == CKR_OK) {
      if (apdu.length > ApduBuffer::kCapacity) std::abort();
      // A command that asks for data gets at most 256 bytes, whatever Le a
      // 6Cxx resend or a 61xx GET RESPONSE used.
      if (c.body.empty() && c.le >= 0 && apdu.length > 256) std::abort();
    }
  }
  return 0;
}
