// The builders that turn the card layer's description of a card object into
// a Cryptoki object with its complete attribute set. Each returns an empty
// reference when a required field is missing or memory runs out; the caller
// that files the object gives it its owner and handle.
#pragma once

#include <memory>

#include "card/object_info.h"
#include "card/token_object.h"

namespace lumvarin {

// A public or private DSTU 4145 key of a key application.
std::shared_ptr<TokenObject> BuildKeyObject(const CardKeyInfo& info) noexcept;
// An X.509 certificate of the card's object store.
std::shared_ptr<TokenObject> BuildCertificateObject(const CertificateInfo& info) noexcept;
// A data object of the card's object store.
std::shared_ptr<TokenObject> BuildDataObject(const DataObjectInfo& info) noexcept;
// The GOST 28147-89 secret of a key agreement: a session object.
std::shared_ptr<TokenObject> BuildDerivedKeyObject(const DerivedKeyInfo& info) noexcept;

}  // namespace lumvarin
