// The key computations behind GENERATE KEY PAIR and PERFORM SECURITY
// OPERATION, kept apart from the command handling so the card can switch to
// real DSTU 4145 arithmetic without touching its protocol code.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "tools/vcard/card_image.h"

namespace lumvarin::vcard {

class KeyEngine {
 public:
  virtual ~KeyEngine() = default;

  // A new key pair for the application's key type; false when none could be
  // made. The public point is X || Y, big-endian, 2 * FieldLength bytes.
  virtual bool Generate(uint8_t type_byte, Bytes* public_point, Bytes* private_key) = 0;

  // The two signature halves over a 32-byte big-endian hash, or nothing when
  // this engine cannot sign.
  virtual std::optional<Bytes> Sign(const KeyApplication& key, std::span<const uint8_t> hash) = 0;

  // The shared secret (FieldLength bytes) with the peer's X || Y, or nothing
  // when this engine cannot agree keys.
  virtual std::optional<Bytes> Agree(const KeyApplication& key, std::span<const uint8_t> peer_point) = 0;
};

// Stands in until the DSTU 4145 arithmetic is available: key pairs are
// random bytes of the right lengths (so the public points are not points of
// the curve), and signing and key agreement are not offered.
class PlaceholderKeyEngine final : public KeyEngine {
 public:
  bool Generate(uint8_t type_byte, Bytes* public_point, Bytes* private_key) override;
  std::optional<Bytes> Sign(const KeyApplication&, std::span<const uint8_t>) override { return std::nullopt; }
  std::optional<Bytes> Agree(const KeyApplication&, std::span<const uint8_t>) override { return std::nullopt; }
};

// The card's own arithmetic, on the library's DSTU 4145 code: key pairs of
// the application's curve (type 2: the 257-bit curve, type 4: the 431-bit
// curve; the private key d big-endian, the public point Q = -d*G), DSTU 4145
// signatures with the keys of both types, and key agreement with type-4 keys. The
// signature answer is s || r, each big-endian over the field length, so that
// the whole answer reversed is the library's r || s. The shared secret is
// the x coordinate of h*d*P for the peer's point P (cofactor
// Diffie-Hellman), big-endian; a peer point off the curve or not of the
// group order is refused.
class DstuKeyEngine final : public KeyEngine {
 public:
  bool Generate(uint8_t type_byte, Bytes* public_point, Bytes* private_key) override;
  std::optional<Bytes> Sign(const KeyApplication& key, std::span<const uint8_t> hash) override;
  std::optional<Bytes> Agree(const KeyApplication& key, std::span<const uint8_t> peer_point) override;
};

// Fills the buffer from the operating system's generator; false on failure.
bool FillRandom(std::span<uint8_t> out);

}  // namespace lumvarin::vcard
