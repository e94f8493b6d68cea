// Public points and keys with known signatures from the DSTU 4145
// known-answer files, in the forms the card layer handles: the card's point,
// the CKA_EC_POINT value (04 ‖ n ‖ compressed point) and the signature as
// the card layer returns it (r ‖ s, each half as long as the curve's
// signature half).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/vectors.h"

namespace lumvarin::test {

// A point of the curve of m bits: the card's answer to READ PUBLIC KEY
// (X and Y big-endian) and the library's compressed form.
struct KnownPoint {
  std::vector<uint8_t> card_answer;
  std::vector<uint8_t> compressed;
};

inline KnownPoint PointOfCurve(const std::string& m, size_t count) {
  for (const auto& r : LoadVectors("dstu4145-points.txt")) {
    if (r.Text("M") != m || r.Number("COUNT") != count) continue;
    const std::vector<uint8_t> x = r.Bytes("X"), y = r.Bytes("Y");
    KnownPoint point;
    point.card_answer.assign(x.rbegin(), x.rend());
    point.card_answer.insert(point.card_answer.end(), y.rbegin(), y.rend());
    point.compressed = r.Bytes("COMPRESSED");
    return point;
  }
  ADD_FAILURE() << "no point " << count << " of m = " << m;
  return {};
}

struct KnownSignature {
  std::vector<uint8_t> ec_point;
  std::vector<uint8_t> hash;       // the 32 bytes signed, as the library reads them
  std::vector<uint8_t> signature;  // 64 bytes (257-bit curve) or 108 (431-bit)
  std::vector<uint8_t> padded;     // the library's export: halves of ceil(m/8) bytes
};

// The signatures of the curve of m bits (257 or 431) in the file.
inline std::vector<KnownSignature> KnownSignatures(int m) {
  const size_t half = m == 257 ? 32 : 54;
  std::vector<KnownSignature> out;
  for (const auto& record : LoadVectors("dstu4145-sign.txt")) {
    if (record.Text("M") != std::to_string(m)) continue;
    KnownSignature k;
    const std::vector<uint8_t> q = record.Bytes("Q_COMPRESSED");
    k.ec_point = {0x04, static_cast<uint8_t>(q.size())};
    k.ec_point.insert(k.ec_point.end(), q.begin(), q.end());
    k.hash = record.Bytes("HASH");
    const std::vector<uint8_t> r = record.Bytes("R"), s = record.Bytes("S");
    k.signature.assign(r.begin(), r.begin() + half);
    k.signature.insert(k.signature.end(), s.begin(), s.begin() + half);
    k.padded = record.Bytes("SIG");
    out.push_back(k);
  }
  return out;
}

}  // namespace lumvarin::test
