// Hex text for card images and APDU logs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumvarin::vcard {

using Bytes = std::vector<uint8_t>;

// Upper-case hex without separators.
std::string ToHex(std::span<const uint8_t> bytes);

// Accepts upper or lower case; spaces, tabs and ':' between digit pairs are
// skipped. Nothing on an odd digit count or a non-hex character.
std::optional<Bytes> FromHex(std::string_view text);

}  // namespace lumvarin::vcard
