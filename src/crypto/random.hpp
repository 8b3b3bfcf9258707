// Random bytes that guard something (salts, sign-in state, nonces): from the
// operating system's generator through OpenSSL, and no weaker fallback.
#pragma once

#include <cstddef>
#include <string>

#include "core/error.hpp"

namespace pontis::crypto {

// `n` bytes from RAND_bytes; an error when the generator fails.
core::Result<std::string> secureRandomBytes(size_t n);
// The same, as lower-case hex (2n characters).
core::Result<std::string> secureRandomHex(size_t n);

}  // namespace pontis::crypto
