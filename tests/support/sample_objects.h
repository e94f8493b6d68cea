// Card objects as the card layer would describe them, built by the real
// builders.
#pragma once

#include <memory>
#include <string>

#include "card/object_builders.h"
#include "pkcs11/vendor.h"

namespace lumvarin::test {

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline std::shared_ptr<TokenObject> SampleKey(CK_SLOT_ID slot, bool is_private,
                                              const std::string& label = "key",
                                              uint8_t id_byte = 0x1D) {
  static const Bytes point(33, 0x5A), params{0x06, 0x03, 0x2A, 0x86, 0x24}, app(20, 0x0A);
  const Bytes id(32, id_byte), name = Text(label);
  CardKeyInfo info;
  info.slot_id = slot;
  info.key_length = point.size();
  if (!is_private) info.key_value = point;
  info.label = name;
  info.application = app;
  info.id = id;
  info.ec_params = params;
  info.token = true;
  info.is_private = is_private;
  info.sensitive = is_private;
  info.sign = is_private;
  info.verify = !is_private;
  return BuildKeyObject(info);
}

inline std::shared_ptr<TokenObject> SampleCertificate(CK_SLOT_ID slot,
                                                      const std::string& label = "cert") {
  const Bytes value(300, 0x30), serial{0x01}, issuer(10, 0x31), subject(12, 0x31), id(32, 0x1D),
      name = Text(label);
  CertificateInfo info;
  info.slot_id = slot;
  info.value = value;
  info.label = name;
  info.serial_number = serial;
  info.issuer = issuer;
  info.subject = subject;
  info.id = id;
  return BuildCertificateObject(info);
}

inline std::shared_ptr<TokenObject> SampleData(CK_SLOT_ID slot, const std::string& label = "data") {
  const Bytes name = Text(label), app = Text("app"), value = Text("value");
  return BuildDataObject({slot, name, app, value, {}});
}

}  // namespace lumvarin::test
