// Reader of the known-answer files under tests/data/: "# comments",
// "[NAME = value, ...]" section headers whose values apply to every record
// below them, and records of "NAME = value" lines ended by a blank line.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace lumvarin::test {

struct VectorRecord {
  std::map<std::string, std::string> fields;  // section values, then record values

  bool Has(const std::string& name) const { return fields.count(name) != 0; }
  const std::string& Text(const std::string& name) const;
  std::vector<uint8_t> Bytes(const std::string& name) const;  // hex field
  uint64_t Number(const std::string& name) const;             // decimal field
};

// Reads tests/data/<file>; fails the calling test (and returns no record)
// when the file is missing or empty.
std::vector<VectorRecord> LoadVectors(const std::string& file);

std::vector<uint8_t> FromHex(const std::string& hex);
std::string ToHex(const uint8_t* data, size_t len);
inline std::string ToHex(const std::vector<uint8_t>& v) { return ToHex(v.data(), v.size()); }

// The message of a record: MSG, or MSG_LEN copies of MSG_REPEAT.
std::vector<uint8_t> Message(const VectorRecord& r);

}  // namespace lumvarin::test
