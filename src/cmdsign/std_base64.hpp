// Standard padded base64 read exactly as Go's base64.StdEncoding reads it, so a
// key or signature that the signer's tools accept is accepted here too, and a
// refusal names the same input byte.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace pontis::cmdsign {

// Line breaks (\r, \n) are skipped and unused trailing bits are not checked.
// Errors: "illegal base64 data at input byte N".
core::Result<std::string> decodeStdBase64(std::string_view text);

}  // namespace pontis::cmdsign
