/*
 * Turns a DER certificate into a ParsedCertificate by walking the TLV tree of its signed body. The
 * body's SEQUENCEs are told apart by position alone, so the order of the find calls is part of the
 * logic. A missing field raises a TLVException, which ParseCertificate turns into an error code;
 * only trouble in the extensions is absorbed earlier.
 */
#include "card/certificate.h"

#include <algorithm>
#include <cstring>

#include "card/tlv.h"

namespace lumvarin {

namespace {

constexpr uint32_t kTagInteger = 0x02;
constexpr uint32_t kTagObjectIdentifier = 0x06;
constexpr uint32_t kTagUtcTime = 0x17;
// The constructed context tag [3], under which X.509 places the extensions.
constexpr uint32_t kTagExtensions = 0xA3;
constexpr uint8_t kSubjectKeyIdentifierOid[] = {0x55, 0x1D, 0x0E};  // 2.5.29.14

std::vector<uint8_t> Copy(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

Tag::Ptr Require(Tag::Ptr tag) {
  if (!tag) throw TLVException();
  return tag;
}

// YYMMDD… to YYYYMMDD: years below 50 are 20YY, the others 19YY.
void WriteDate(const Tag& time, uint8_t (&out)[8]) {
  const auto value = time.value();
  if (value.size() < 6) throw TLVException();
  // Only the first digit decides the century: 491231 becomes 20491231 and 500101 becomes 19500101.
  // The digits themselves are not checked, and the time of day is dropped.
  out[0] = value[0] < '5' ? '2' : '1';
  out[1] = value[0] < '5' ? '0' : '9';
  std::copy_n(value.begin(), 6, out + 2);
}

// The keyIdentifier inside the first subjectKeyIdentifier extension; empty
// when there is none or the extension area is malformed.
std::vector<uint8_t> SubjectKeyIdentifier(Tag& tbs) {
  try {
    auto area = tbs.FindChild(kTagExtensions);
    if (!area) return {};
    auto extensions = area->FindChild(kTagSequence);
    if (!extensions) return {};
    for (const auto& extension : extensions->children()) {
      if (extension->number() != kTagSequence) continue;
      auto oid = extension->FindChild(kTagObjectIdentifier);
      if (!oid || !std::ranges::equal(oid->value(), kSubjectKeyIdentifierOid)) continue;
      auto wrapped = extension->FindChild(kTagOctetString);
      if (!wrapped) return {};
      // The extension's OCTET STRING wraps the DER of a second OCTET STRING, so its content is
      // parsed once more to shed the inner header.
      return Copy(Tag::Parse(wrapped->value())->value());
    }
  } catch (const TLVException&) {
  }
  return {};
}

}  // namespace

CertificateInfo ParsedCertificate::Info(CK_SLOT_ID slot_id, std::span<const uint8_t> label) const {
  CertificateInfo info;
  info.slot_id = slot_id;
  info.value = certificate;
  info.label = label;
  info.serial_number = serial_number;
  info.issuer = issuer;
  std::memcpy(info.start_date, start_date, 8);
  std::memcpy(info.end_date, end_date, 8);
  info.subject = subject;
  info.id = subject_key_identifier;
  info.public_key_info = public_key_info;
  return info;
}

CK_RV ParseCertificate(std::span<const uint8_t> der, ParsedCertificate& out) {
  out = ParsedCertificate{};
  try {
    size_t consumed = 0;
    auto certificate = Tag::Parse(der, consumed);
    // Fields are gathered here and moved to out only once all are read, so a throw midway leaves
    // out cleared.
    ParsedCertificate parsed;
    // The certificate as encoded, whole: a length in a longer form than
    // DER's makes it longer than its minimal encoding.
    parsed.certificate = Copy(der.first(consumed));
    auto tbs = Require(certificate->FindChild(kTagSequence));
    parsed.serial_number = Copy(Require(tbs->FindChild(kTagInteger))->value());
    // The first SEQUENCE is the signature algorithm; the FindNextChild calls on tbs then yield
    // issuer, validity, subject and key info. Adding or moving one shifts every field after it.
    parsed.signature_algorithm = Copy(Require(tbs->FindChild(kTagSequence))->value());
    parsed.issuer = Copy(Require(tbs->FindNextChild(kTagSequence))->value());
    auto validity = Require(tbs->FindNextChild(kTagSequence));
    parsed.subject = Copy(Require(tbs->FindNextChild(kTagSequence))->value());
    auto key_info = Require(tbs->FindNextChild(kTagSequence));
    parsed.public_key_info = Copy(Require(key_info->FindChild(kTagBitString))->value());
    WriteDate(*Require(validity->FindChild(kTagUtcTime)), parsed.start_date);
    WriteDate(*Require(validity->FindNextChild(kTagUtcTime)), parsed.end_date);
    parsed.subject_key_identifier = SubjectKeyIdentifier(*tbs);
    out = std::move(parsed);
    return CKR_OK;
  } catch (const TLVException&) {
    return CKR_FUNCTION_FAILED;
  }
}

}  // namespace lumvarin
