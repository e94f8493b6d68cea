/*
 * Turns a text file of known answers into records and gives typed access to their fields.
 * LoadVectors walks the file line by line with two pieces of state, the values of the current
 * section and the record being built. A new record starts as a copy of the section's values, so a
 * record line of the same name replaces the section's. The accessors decode hex or decimal text
 * when asked, and a missing field throws instead of reading as empty.
 */
#include "tests/support/vectors.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

namespace lumvarin::test {
namespace {

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

void ParseAssignment(const std::string& text, std::map<std::string, std::string>& into) {
  // The first '=' splits the text, so a value may itself contain one. Text without '=' is dropped
  // silently, and a repeated name keeps its last value.
  const size_t eq = text.find('=');
  if (eq == std::string::npos) return;
  into[Trim(text.substr(0, eq))] = Trim(text.substr(eq + 1));
}

}  // namespace

const std::string& VectorRecord::Text(const std::string& name) const {
  const auto it = fields.find(name);
  if (it == fields.end()) throw std::runtime_error("vector field missing: " + name);
  return it->second;
}

std::vector<uint8_t> VectorRecord::Bytes(const std::string& name) const {
  return FromHex(Text(name));
}

uint64_t VectorRecord::Number(const std::string& name) const {
  return std::stoull(Text(name));
}

std::vector<VectorRecord> LoadVectors(const std::string& file) {
  std::vector<VectorRecord> records;
  std::ifstream in(std::string(LUMVARIN_TEST_DATA) + "/" + file);
  if (!in) {
    ADD_FAILURE() << "cannot open test data " << file;
    return records;
  }
  std::map<std::string, std::string> section;
  VectorRecord current;
  bool open = false;
  // The open flag makes repeated blank lines harmless: with no record begun, nothing is pushed.
  auto flush = [&] {
    if (open) records.push_back(current);
    open = false;
  };
  std::string line;
  while (std::getline(in, line)) {
    const std::string t = Trim(line);
    if (t.empty()) {
      flush();
      continue;
    }
    if (t[0] == '#') continue;
    if (t[0] == '[') {
      flush();
      section.clear();
      const std::string body = t.substr(1, t.size() >= 2 ? t.size() - 2 : 0);
      size_t start = 0;
      while (start <= body.size()) {
        size_t comma = body.find(',', start);
        if (comma == std::string::npos) comma = body.size();
        ParseAssignment(body.substr(start, comma - start), section);
        // The last item sets comma to body.size(), so start passes the end and the loop stops.
        start = comma + 1;
      }
      continue;
    }
    if (!open) {
      current = VectorRecord{};
      current.fields = section;
      open = true;
    }
    ParseAssignment(t, current.fields);
  }
  // The last record may end at the end of the file without a blank line.
  flush();
  if (records.empty()) ADD_FAILURE() << "no records in " << file;
  return records;
}

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  out.reserve(hex.size() / 2);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int hi = -1;
  for (char c : hex) {
    const int v = nibble(c);
    // Characters that are not hex digits are skipped while hi is kept, so "1 2" still gives the
    // byte 0x12.
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

std::string ToHex(const uint8_t* data, size_t len) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    s.push_back(digits[data[i] >> 4]);
    s.push_back(digits[data[i] & 15]);
  }
  return s;
}

std::vector<uint8_t> Message(const VectorRecord& r) {
  if (r.Has("MSG_REPEAT")) {
    const auto rep = r.Bytes("MSG_REPEAT");
    // The fill is the first byte of MSG_REPEAT, or zero when that field decodes to nothing.
    return std::vector<uint8_t>(r.Number("MSG_LEN"), rep.empty() ? 0 : rep[0]);
  }
  return r.Bytes("MSG");
}

}  // namespace lumvarin::test
