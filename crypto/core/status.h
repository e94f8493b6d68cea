// Library status values. Every library operation that can fail returns one of
// these; 0 is success and every failure is negative.
#pragma once

namespace lumvarin {

enum Status : int {
  kOk = 0,
  kWrongFamily = -1,           // byte 3 of an algorithm identifier is not this factory's
  kNoMemory = -2,              // allocation failed, or nothing was built
  kNotServed = -4,             // sub-family, scheme or thread mode not served
  kParamNotSupported = -5,     // parameter index or selector not supported
  kOutOfRange = -6,            // length or value out of range; short output buffer
  kFormatNotSupported = -7,    // format selector not supported
  kValueNotAcceptable = -8,
  kSizeNotSupported = -9,
  kNoKey = -11,
  kEntropyFailed = -12,
  kKindNotServed = -13,
  kNullPointer = -14,
  kSignatureInvalid = -15,
  kNotInitialised = -16,       // no random generator, or object not initialised
  kDesParity = -17,            // DES key part fails parity or is a weak key
  kDesEqualParts = -18,
  kPreSignatureMissing = -19,
  kRsaRejected = -20,
  kPointInvalid = -22,
  kNotOnCurve = -23,
  kOptionNotAccepted = -24,
  kPrivateKeyInvalid = -26,
  kDerivedPublicKeyRejected = -27,
  kBasePointFailed = -32,
  kNotSupported = -33,
};

}  // namespace lumvarin
