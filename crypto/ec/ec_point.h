// Elliptic-curve points as values: affine points (x, y) with a format byte
// that says what the coordinates hold, and projective points (X, Y, Z), the
// working values of the curve arithmetic.
//
// Coordinates are whole number blocks of the curve's number type: TBigPoly<m>
// on binary curves, TBigNum<N> on prime curves. Three word counts matter:
//   tested  (IsInfinity)   ceil(m/32) for TBigPoly, ceil(N/32) + 1 for TBigNum
//   copied  (copies)       ceil(m/32) + 1
//   reset   (Reset)        whole 128-bit lanes + 1 for TBigPoly (what the
//                          binary field adds over), ceil(N/32) + 1 for TBigNum
//
// Octet strings (little-endian, L = ceil(m/8) bytes per coordinate):
//   0x04 X Y        full, prefixed            2L + 1
//   X Y             full, bare                2L
//   0x02/0x03 x     compressed, prefixed      at most L + 1 (selector bit 0/1)
//   v               one compressed value      fewer than floor(m/4)
// A bare string of floor(m/4) bytes or more is two halves X then Y.
//
// Nothing here checks that a coordinate lies in the field or that a point is
// on its curve: the curve's membership test and the key import do that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "crypto/core/status.h"
#include "crypto/mp/number.h"

namespace lumvarin {

// What the coordinates of an affine point hold.
enum ECPointFormat : uint8_t {
  kECPointSingleValue = 0,  // x holds one compressed value, y is zero
  kECPointPrefixEven = 2,   // x holds the x-coordinate, selector bit 0
  kECPointPrefixOdd = 3,    // x holds the x-coordinate, selector bit 1
  kECPointFull = 4,         // x and y hold both coordinates
};

// The prefix flag of Encode and Decode: this value selects the prefixed
// forms, every other value the bare ones.
inline constexpr uint8_t kECPointWithPrefix = 1;

// Affine point operations, the same for every size. Points are never
// released through this interface.
class IAECPoint {
 public:
  // x := 0, y := 0 (the point at infinity); the format byte is kept.
  virtual IAECPoint& Reset() noexcept = 0;
  [[nodiscard]] virtual bool IsInfinity() const noexcept = 0;
  // Writes the full form, prefixed when prefix is kECPointWithPrefix; *len is
  // the capacity on entry and the size written (or needed) on return. A short
  // capacity gives kOutOfRange, a null out kNullPointer (tested in that order).
  [[nodiscard]] virtual Status Encode(uint8_t* out, uint32_t* len, uint8_t prefix) const noexcept = 0;
  // Writes X and Y separately, L bytes each.
  [[nodiscard]] virtual Status ExportXY(uint8_t* x, uint32_t* lenX, uint8_t* y, uint32_t* lenY) const noexcept = 0;
  // Reads any of the forms above, without decompressing.
  [[nodiscard]] virtual Status Decode(const uint8_t* bytes, uint32_t len, uint8_t prefix) noexcept = 0;
  // Sets the coordinates from little-endian strings of at most ceil(m/4)
  // bytes; without y (lenY = 0) the point holds one value (format 0). A null
  // x, or a null y with lenY > 0, is kNullPointer and changes nothing.
  [[nodiscard]] virtual Status ImportXY(const uint8_t* x, uint32_t lenX, const uint8_t* y,
                                        uint32_t lenY) noexcept = 0;
  [[nodiscard]] virtual int GetFormat() const noexcept = 0;
  virtual IAECPoint& SetFormatFull() noexcept = 0;

 protected:
  IAECPoint() = default;
  IAECPoint(const IAECPoint&) = default;
  IAECPoint& operator=(const IAECPoint&) = default;
  ~IAECPoint() = default;
};

// Projective point operations, the same for every size.
class IPECPoint {
 public:
  // (X, Y, Z) := (1, 1, 0), the point at infinity.
  virtual IPECPoint& Reset() noexcept = 0;
  // Z = 0.
  [[nodiscard]] virtual bool IsInfinity() const noexcept = 0;

 protected:
  IPECPoint() = default;
  IPECPoint(const IPECPoint&) = default;
  IPECPoint& operator=(const IPECPoint&) = default;
  ~IPECPoint() = default;
};

// The word counts of a coordinate: the words compared and tested for zero
// (kTested), the words a copy moves (kCopied; the rest of the storage
// cleared when kClearRestOnCopy) and the words a reset clears (kReset).
template <size_t Tested, size_t Copied, size_t Reset, bool ClearRestOnCopy>
struct TECPointWords {
  static constexpr size_t kTested = Tested;
  static constexpr size_t kCopied = Copied;
  static constexpr size_t kReset = Reset;
  static constexpr bool kClearRestOnCopy = ClearRestOnCopy;
};

// Word counts and byte lengths of one coordinate type.
template <unsigned m, class Num>
struct TECPointSizes;

// A binary polynomial: its data words tested, whole lanes reset.
template <unsigned m>
struct TECPointSizes<m, TBigPoly<m>>
    : TECPointWords<TBigPoly<m>::kDataWords, TBigPoly<m>::kSingleWords, TBigPoly<m>::kPolyWords, true> {};

// A prime-side number: its single width throughout.
template <unsigned N>
struct TECPointSizes<N, TBigNum<N>>
    : TECPointWords<TBigNum<N>::kSingleWords, TBigNum<N>::kSingleWords, TBigNum<N>::kSingleWords, false> {};

template <unsigned m, class Num>
struct TECPointLengths : TECPointSizes<m, Num> {
  static constexpr size_t kStorage = Num::kStorageWords;
  static constexpr uint32_t L = (m + 7) / 8;               // bytes of one coordinate
  static constexpr uint32_t kImportMax = (m + 3) / 4;      // longest coordinate ImportXY takes
  static constexpr uint32_t kBareSplit = m / 4;            // bare strings this long are X Y
  static_assert(4 * kStorage >= kImportMax, "an imported coordinate fits its buffer");
};

namespace ecpoint {

template <size_t Count>
inline void ClearWords(uint32_t* w) noexcept {
  std::memset(w, 0, 4 * Count);
}

// The copied words of src into dst; the rest of dst cleared for TBigPoly.
template <class Sizes>
inline void CopyCoordinate(uint32_t* dst, const uint32_t* src) noexcept {
  std::memcpy(dst, src, 4 * Sizes::kCopied);
  if constexpr (Sizes::kClearRestOnCopy) ClearWords<Sizes::kStorage - Sizes::kCopied>(dst + Sizes::kCopied);
}

// CopyCoordinate over each (dst, src) pair of coordinates in turn.
template <class Sizes, class Num, class... Rest>
inline void CopyCoordinates(Num& dst, const Num& src, Rest&&... rest) noexcept {
  CopyCoordinate<Sizes>(dst.words, src.words);
  if constexpr (sizeof...(Rest) > 0) CopyCoordinates<Sizes>(rest...);
}

// ClearWords<Sizes::kReset> over each coordinate.
template <class Sizes, class... Num>
inline void ClearCoordinates(Num&... v) noexcept {
  (ClearWords<Sizes::kReset>(v.words), ...);
}

// Whole-buffer load of a little-endian string (len within the buffer).
template <class Sizes>
inline void LoadCoordinate(uint32_t* dst, const uint8_t* src, uint32_t len) noexcept {
  auto* bytes = reinterpret_cast<uint8_t*>(dst);
  if (len != 0) std::memcpy(bytes, src, len);
  std::memset(bytes + len, 0, 4 * Sizes::kStorage - len);
}

// The coordinate type, its sizes and the curve size, stated by both point
// types of one curve.
template <unsigned m, class Num>
struct TECPointTypes {
  using Number = Num;
  using Sizes = TECPointLengths<m, Num>;
  static constexpr unsigned kBits = m;
};

}  // namespace ecpoint

template <unsigned m, class Num>
class TAffineECPoint final : public IAECPoint, public ecpoint::TECPointTypes<m, Num> {
 public:
  using typename ecpoint::TECPointTypes<m, Num>::Sizes;

  TAffineECPoint& Reset() noexcept override {
    ecpoint::ClearCoordinates<Sizes>(x, y);
    return *this;
  }

  [[nodiscard]] bool IsInfinity() const noexcept override {
    uint32_t acc = 0;
    for (size_t i = 0; i < Sizes::kTested; ++i) acc |= x.words[i] | y.words[i];
    return acc == 0;
  }

  [[nodiscard]] Status Encode(uint8_t* out, uint32_t* len, uint8_t prefix) const noexcept override {
    if (len == nullptr) return kNullPointer;
    const bool prefixed = prefix == kECPointWithPrefix;
    const uint32_t need = 2 * Sizes::L + (prefixed ? 1 : 0);
    if (*len < need) {
      *len = need;
      return kOutOfRange;
    }
    *len = need;
    if (out == nullptr) return kNullPointer;
    if (prefixed) *out++ = kECPointFull;
    std::memcpy(out, x.words, Sizes::L);
    std::memcpy(out + Sizes::L, y.words, Sizes::L);
    return kOk;
  }

  [[nodiscard]] Status ExportXY(uint8_t* outX, uint32_t* lenX, uint8_t* outY,
                                uint32_t* lenY) const noexcept override {
    if (lenX == nullptr || lenY == nullptr) return kNullPointer;
    if (*lenX < Sizes::L || *lenY < Sizes::L) {
      *lenX = Sizes::L;
      *lenY = Sizes::L;
      return kOutOfRange;
    }
    *lenX = Sizes::L;
    if (outX == nullptr) return kNullPointer;
    std::memcpy(outX, x.words, Sizes::L);
    *lenY = Sizes::L;
    if (outY == nullptr) return kNullPointer;
    std::memcpy(outY, y.words, Sizes::L);
    return kOk;
  }

  [[nodiscard]] Status Decode(const uint8_t* bytes, uint32_t len, uint8_t prefix) noexcept override {
    if (bytes == nullptr) return kNullPointer;
    if (prefix == kECPointWithPrefix) {
      // An empty string has no prefix byte to go by and no coordinate.
      if (len == 0) return kOutOfRange;
      const uint8_t p = bytes[0];
      if (p == kECPointPrefixEven || p == kECPointPrefixOdd) {
        if (len > Sizes::L + 1) return kOutOfRange;
        ecpoint::LoadCoordinate<Sizes>(x.words, bytes + 1, len - 1);
        ecpoint::ClearWords<Sizes::kReset>(y.words);
        format_ = p;
        return kOk;
      }
      if (p == kECPointFull) {
        // Exactly 2L + 1 bytes: both coordinates are read as L bytes, so a
        // shorter string would be read past its end.
        if (len != 2 * Sizes::L + 1) return kOutOfRange;
        format_ = kECPointFull;
        return ImportXY(bytes + 1, Sizes::L, bytes + 1 + Sizes::L, Sizes::L);
      }
      // Any other first byte belongs to a bare string.
    }
    if (len >= Sizes::kBareSplit) {
      const uint32_t h = len / 2;
      return ImportXY(bytes, h, bytes + h, h);
    }
    return ImportXY(bytes, len, nullptr, 0);
  }

  [[nodiscard]] Status ImportXY(const uint8_t* bx, uint32_t lenX, const uint8_t* by,
                                uint32_t lenY) noexcept override {
    if (bx == nullptr || (lenY > 0 && by == nullptr)) return kNullPointer;
    if (lenX > Sizes::kImportMax || lenY > Sizes::kImportMax) return kOutOfRange;
    ecpoint::LoadCoordinate<Sizes>(x.words, bx, lenX);
    if (lenY > 0) {
      ecpoint::LoadCoordinate<Sizes>(y.words, by, lenY);
      format_ = kECPointFull;
      return kOk;
    }
    ecpoint::ClearWords<Sizes::kReset>(y.words);
    format_ = kECPointSingleValue;
    return kOk;
  }

  [[nodiscard]] int GetFormat() const noexcept override { return format_; }
  TAffineECPoint& SetFormatFull() noexcept override {
    format_ = kECPointFull;
    return *this;
  }

  // Direct access for the curve code.
  [[nodiscard]] uint8_t Format() const noexcept { return format_; }
  void SetFormat(uint8_t f) noexcept { format_ = f; }

 private:
  uint8_t format_ = kECPointFull;

 public:
  Num x;
  Num y;
};

template <unsigned m, class Num>
class TPrjECPoint final : public IPECPoint, public ecpoint::TECPointTypes<m, Num> {
 public:
  using typename ecpoint::TECPointTypes<m, Num>::Sizes;

  TPrjECPoint& Reset() noexcept override {
    ecpoint::ClearCoordinates<Sizes>(X, Y, Z);
    X.words[0] = 1;
    Y.words[0] = 1;
    return *this;
  }

  [[nodiscard]] bool IsInfinity() const noexcept override {
    uint32_t acc = 0;
    for (size_t i = 0; i < Sizes::kTested; ++i) acc |= Z.words[i];
    return acc == 0;
  }

  Num X;
  Num Y;
  Num Z;
};

// dst := src (coordinates and format byte); dst keeps its own identity.
template <unsigned m, class Num>
inline TAffineECPoint<m, Num>& CopyAffinePoint(TAffineECPoint<m, Num>& dst,
                                               const TAffineECPoint<m, Num>& src) noexcept {
  if (&dst != &src) {
    ecpoint::CopyCoordinates<TECPointLengths<m, Num>>(dst.x, src.x, dst.y, src.y);
    dst.SetFormat(src.Format());
  }
  return dst;
}

template <unsigned m, class Num>
inline TPrjECPoint<m, Num>& CopyProjectivePoint(TPrjECPoint<m, Num>& dst,
                                                const TPrjECPoint<m, Num>& src) noexcept {
  if (&dst != &src) ecpoint::CopyCoordinates<TECPointLengths<m, Num>>(dst.X, src.X, dst.Y, src.Y, dst.Z, src.Z);
  return dst;
}

// The sum of two projective points when either is the point at infinity:
// r becomes the other one (reset when both are) and true is returned; false
// leaves r alone for the curve's own formulas.
template <unsigned m, class Num>
inline bool AddProjectiveAtInfinity(const TPrjECPoint<m, Num>& p, const TPrjECPoint<m, Num>& q,
                                    TPrjECPoint<m, Num>& r) noexcept {
  if (p.IsInfinity()) {
    if (q.IsInfinity()) {
      r.Reset();
    } else {
      CopyProjectivePoint(r, q);
    }
    return true;
  }
  if (q.IsInfinity()) {
    CopyProjectivePoint(r, p);
    return true;
  }
  return false;
}

// dst := (x, y, 1); the format byte of src is not carried.
template <unsigned m, class Num>
inline TPrjECPoint<m, Num>& AffineToProjective(TPrjECPoint<m, Num>& dst,
                                               const TAffineECPoint<m, Num>& src) noexcept {
  using Sizes = TECPointLengths<m, Num>;
  ecpoint::CopyCoordinates<Sizes>(dst.X, src.x, dst.Y, src.y);
  ecpoint::ClearWords<Sizes::kReset>(dst.Z.words);
  dst.Z.words[0] = 1;
  return dst;
}

// The point types of every curve size.
template <unsigned m>
using TF2mAffinePoint = TAffineECPoint<m, TBigPoly<m>>;
template <unsigned m>
using TF2mPrjPoint = TPrjECPoint<m, TBigPoly<m>>;
template <unsigned N>
using TFpAffinePoint = TAffineECPoint<N, TBigNum<N>>;
template <unsigned N>
using TFpPrjPoint = TPrjECPoint<N, TBigNum<N>>;

}  // namespace lumvarin
