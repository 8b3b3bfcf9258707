// Key derivation from a password.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace pontis::crypto {

// PBKDF2 with HMAC-SHA-256; 1 or more iterations, 1 to 1024 key bytes.
core::Result<std::string> pbkdf2HmacSha256(std::string_view password, std::string_view salt, int iterations,
                                           size_t keyBytes);

}  // namespace pontis::crypto
