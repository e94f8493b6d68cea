// The RSA key classes of one modulus size.
#include "crypto/rsa/rsa_keys_impl.h"

namespace lumvarin {
LUMVARIN_RSA_CLASSES(template, 512)
}  // namespace lumvarin
