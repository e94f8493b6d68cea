/*
 * Turns the line-based text of a card image into a CardImage and back, in memory or on disk.
 * Loading reads the whole file and hands it to the parser, which stops at the first bad line and
 * returns no partial image; saving formats the image and replaces the old file through a temporary
 * one. Parser and formatter must change together: what the formatter leaves out, such as rows of
 * zeros or a default short identifier, the parser has to fill in again. The parser also uses the
 * lookups to refuse duplicate files and applications.
 */
#include "tools/vcard/card_image.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

namespace lumvarin::vcard {

// Null means that no file has exactly this path. The pointer leads into the vector, so adding or
// removing files can invalidate it.
const ElementaryFile* CardImage::FindFile(const std::vector<uint16_t>& path) const {
  for (const auto& f : files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

ElementaryFile* CardImage::FindFile(const std::vector<uint16_t>& path) {
  // std::as_const picks the const overload; without it this function would call itself forever.
  // The cast only takes back the const added here.
  return const_cast<ElementaryFile*>(std::as_const(*this).FindFile(path));
}

const KeyApplication* CardImage::FindApplication(uint8_t type_byte) const {
  for (const auto& a : applications) {
    if (a.type_byte == type_byte) return &a;
  }
  return nullptr;
}

KeyApplication* CardImage::FindApplication(uint8_t type_byte) {
  return const_cast<KeyApplication*>(std::as_const(*this).FindApplication(type_byte));
}

size_t FieldLength(uint8_t type_byte) {
  // The instance nibble is masked off, so 02 and 42 both give 33.
  switch (type_byte & 0x0F) {
    case 2: return 33;
    case 4: return 54;
    default: return 0;
  }
}

uint8_t DefaultSfi(uint16_t file_id) {
  const uint8_t low = file_id & 0x1F;
  // EF25 gives 5 (0x25 & 0x1F). EF20 gives 0 and EF1F gives 31, and both end as 0, no short
  // identifier.
  return low >= 1 && low <= 30 ? low : 0;
}

namespace {

constexpr size_t kRowBytes = 32;

// Splits at any whitespace, so the carriage return of a CRLF line end disappears too, and a blank
// line gives an empty list.
std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> words;
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::optional<unsigned long> Number(const std::string& text, int base) {
  if (text.empty()) return std::nullopt;
  size_t used = 0;
  unsigned long v = 0;
  // std::stoul throws when it finds no digits or the value does not fit; both become an empty
  // result.
  try {
    v = std::stoul(text, &used, base);
  } catch (...) {
    return std::nullopt;
  }
  // std::stoul stops at the first character it cannot use, so without this check "12x" would pass
  // as 12.
  if (used != text.size()) return std::nullopt;
  return v;
}

std::optional<std::vector<uint16_t>> ParsePath(const std::string& text) {
  std::vector<uint16_t> path;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, '/');) {
    // Four characters keep the value within 16 bits for the cast below. This also refuses the
    // empty part in 3F00//EF01.
    if (part.size() != 4) return std::nullopt;
    auto v = Number(part, 16);
    if (!v) return std::nullopt;
    path.push_back(static_cast<uint16_t>(*v));
  }
  // The MF alone is not a file, so at least one identifier must follow it, and 3F00 may stand only
  // at the front.
  if (path.size() < 2 || path[0] != 0x3F00) return std::nullopt;
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] == 0x3F00) return std::nullopt;
  }
  return path;
}

std::string FormatPath(const std::vector<uint16_t>& path) {
  std::string out;
  char buf[8];
  for (uint16_t id : path) {
    if (!out.empty()) out += '/';
    std::snprintf(buf, sizeof buf, "%04X", id);
    out += buf;
  }
  return out;
}

bool ValidType(uint8_t type_byte) {
  return (type_byte >> 4) <= 4 && FieldLength(type_byte) != 0;
}

}  // namespace

std::optional<CardImage> ParseCardImage(std::string_view text, std::string* error) {
  CardImage image;
  ElementaryFile* file = nullptr;
  bool tries_seen = false;
  bool mode_seen = false;
  size_t line_no = 0;
  // Captures line_no by reference, so the message names the line being parsed at the time of the
  // call.
  auto fail = [&](const std::string& why) -> std::optional<CardImage> {
    if (error) *error = "line " + std::to_string(line_no) + ": " + why;
    return std::nullopt;
  };

  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    ++line_no;
    // Runs before the split, so a '#' ends the line even in the middle of a word. The line is
    // already counted, which keeps error positions right.
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    auto w = Words(line);
    if (w.empty()) continue;
    const std::string& key = w[0];

    if (key == "serial" || key == "pin") {
      Bytes& target = key == "serial" ? image.serial : image.pin;
      const size_t want = key == "serial" ? kSerialLength : kPinLength;
      // An accepted value is never empty, so emptiness serves as the "not seen yet" mark. Tries
      // and mode have defaults and need their own flags.
      if (!target.empty()) return fail(key + " given twice");
      if (w.size() != 2) return fail(key + " takes one hex value");
      auto v = FromHex(w[1]);
      if (!v || v->size() != want) return fail(key + " must be " + std::to_string(want) + " bytes of hex");
      target = std::move(*v);
    } else if (key == "pin-tries") {
      if (tries_seen) return fail("pin-tries given twice");
      tries_seen = true;
      if (w.size() != 3) return fail("pin-tries takes LEFT MAX");
      auto left = Number(w[1], 10);
      auto max = Number(w[2], 10);
      // Checked while still unsigned long, before the casts narrow the values. LEFT may be 0, so a
      // card with no tries left can be loaded again.
      if (!left || !max || *max < 1 || *max > kMaxPinTries || *left > *max) {
        return fail("pin-tries needs 0 <= LEFT <= MAX and 1 <= MAX <= 15");
      }
      image.pin_tries_left = static_cast<unsigned>(*left);
      image.pin_tries_max = static_cast<unsigned>(*max);
    } else if (key == "response-mode") {
      if (mode_seen) return fail("response-mode given twice");
      mode_seen = true;
      if (w.size() == 2 && w[1] == "direct") {
        image.response_mode = ResponseMode::kDirect;
      } else if (w.size() == 2 && w[1] == "get-response") {
        image.response_mode = ResponseMode::kGetResponse;
      } else {
        return fail("response-mode is direct or get-response");
      }
    } else if (key == "ef") {
      if (w.size() != 3 && w.size() != 5) return fail("ef takes PATH SIZE [sfi N]");
      auto path = ParsePath(w[1]);
      if (!path) return fail("bad path " + w[1] + " (hex identifiers from 3F00, e.g. 3F00/DF01/EF01)");
      auto size = Number(w[2], 10);
      if (!size || *size < 1 || *size > kMaxFileSize) return fail("file size must be 1 to 32767");
      if (image.FindFile(*path)) return fail("file " + w[1] + " given twice");
      for (const auto& f : image.files) {
        // The shorter path goes first, since std::equal reads as many elements from b as a has. A
        // file 3F00/DF01 would clash with 3F00/DF01/EF01, because DF01 cannot be both a file and a
        // directory.
        const auto& a = f.path.size() < path->size() ? f.path : *path;
        const auto& b = f.path.size() < path->size() ? *path : f.path;
        if (std::equal(a.begin(), a.end(), b.begin())) return fail("file " + w[1] + " nests with another file");
      }
      ElementaryFile f;
      f.path = *path;
      f.sfi = DefaultSfi(path->back());
      if (w.size() == 5) {
        auto sfi = Number(w[4], 10);
        if (w[3] != "sfi" || !sfi || *sfi > 30) return fail("sfi must be 0 to 30");
        // An explicit 0 takes away the short identifier that the default would have given.
        f.sfi = static_cast<uint8_t>(*sfi);
      }
      // Bytes that no content line sets stay zero; the formatter relies on this when it skips
      // rows.
      f.content.assign(*size, 0);
      image.files.push_back(std::move(f));
      // push_back may move the files, so the pointer is taken again after each one. Content lines
      // go to the latest ef, even after an app line.
      file = &image.files.back();
    } else if (key[0] == '@') {
      if (!file) return fail("content line before any ef");
      auto offset = Number(key.substr(1), 16);
      std::string hex;
      // The words are joined before decoding, so the hex may be spaced freely.
      for (size_t i = 1; i < w.size(); ++i) hex += w[i];
      auto bytes = FromHex(hex);
      if (!offset || !bytes) return fail("content lines are @OFFSET (hex) then hex bytes");
      // Ending exactly at the file size is allowed: 16 bytes at @0010 fit a 32-byte file, 17 do
      // not.
      if (*offset + bytes->size() > file->content.size()) return fail("content runs past the end of the file");
      std::copy(bytes->begin(), bytes->end(), file->content.begin() + static_cast<long>(*offset));
    } else if (key == "app") {
      if (w.size() < 2 || w[1].size() != 2) return fail("app takes a two-digit hex type byte");
      auto type = Number(w[1], 16);
      if (!type || !ValidType(static_cast<uint8_t>(*type))) {
        return fail("app type byte must be instance 0-4 and key type 2 or 4 (02 ... 44)");
      }
      KeyApplication app;
      app.type_byte = static_cast<uint8_t>(*type);
      if (image.FindApplication(app.type_byte)) return fail("app " + w[1] + " given twice");
      for (size_t i = 2; i < w.size(); i += 2) {
        if (i + 1 >= w.size()) return fail("app " + w[i] + " needs a value");
        auto v = FromHex(w[i + 1]);
        if (!v) return fail("app values are hex");
        if (w[i] == "public") {
          // Type 02 needs 66 bytes and type 04 needs 108.
          if (v->size() != 2 * FieldLength(app.type_byte)) {
            return fail("public point of app " + w[1] + " must be " +
                        std::to_string(2 * FieldLength(app.type_byte)) + " bytes (X || Y)");
          }
          app.public_point = std::move(*v);
        } else if (w[i] == "private") {
          app.private_key = std::move(*v);
        } else {
          return fail("app knows public and private, not " + w[i]);
        }
      }
      // Tested after the loop, so public and private may come in either order.
      if (!app.private_key.empty() && app.public_point.empty()) return fail("private key without public point");
      image.applications.push_back(std::move(app));
    } else {
      return fail("unknown keyword " + key);
    }
  }
  // Only the serial and the PIN are required; everything else has a default or may be absent.
  if (image.serial.empty()) return fail("no serial");
  if (image.pin.empty()) return fail("no pin");
  return image;
}

// Comments in a loaded file are not part of CardImage, so saving over that file drops them.
std::string FormatCardImage(const CardImage& image) {
  std::ostringstream out;
  out << "# Brevanta virtual card image (see tools/vcard/README.md)\n";
  out << "serial " << ToHex(image.serial) << "\n";
  out << "pin " << ToHex(image.pin) << "\n";
  out << "pin-tries " << image.pin_tries_left << " " << image.pin_tries_max << "\n";
  out << "response-mode " << (image.response_mode == ResponseMode::kDirect ? "direct" : "get-response") << "\n";
  for (const auto& f : image.files) {
    out << "\nef " << FormatPath(f.path) << " " << f.content.size();
    // Written only when it differs from what the parser would derive, including a 0 that overrides
    // a nonzero default. The unsigned conversion prints a number, not a character.
    if (f.sfi != DefaultSfi(f.path.back())) out << " sfi " << unsigned{f.sfi};
    out << "\n";
    for (size_t row = 0; row < f.content.size(); row += kRowBytes) {
      // The last row may be short: a 40-byte file has 32 bytes at @0000 and 8 at @0020.
      const size_t n = std::min(kRowBytes, f.content.size() - row);
      std::span<const uint8_t> bytes(f.content.data() + row, n);
      bool zero = true;
      for (uint8_t b : bytes) zero = zero && b == 0;
      if (zero) continue;
      char offset[24];
      std::snprintf(offset, sizeof offset, "@%04zX ", row);
      out << offset << ToHex(bytes) << "\n";
    }
  }
  if (!image.applications.empty()) out << "\n";
  for (const auto& a : image.applications) {
    char type[8];
    std::snprintf(type, sizeof type, "%02X", a.type_byte);
    out << "app " << type;
    if (a.HasKey()) out << " public " << ToHex(a.public_point);
    if (!a.private_key.empty()) out << " private " << ToHex(a.private_key);
    out << "\n";
  }
  return out.str();
}

std::optional<CardImage> LoadCardImage(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot read " + path;
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::string why;
  auto image = ParseCardImage(text.str(), &why);
  if (!image && error) *error = path + ": " + why;
  return image;
}

bool SaveCardImage(const std::string& path, const CardImage& image, std::string* error) {
  const std::string tmp = path + ".tmp";
  {
    // The inner block closes the stream before the rename below.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << FormatCardImage(image);
    // Pushes buffered text out first, so a failed write shows in the stream state tested next.
    out.flush();
    if (!out) {
      if (error) *error = "cannot write " + tmp;
      std::remove(tmp.c_str());
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    if (error) *error = "cannot rename " + tmp + " to " + path;
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace lumvarin::vcard
