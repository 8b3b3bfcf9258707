// The one base64 of the tree. Decoding reads text exactly as Go's encoding/base64
// does (not in strict mode), so a key, signature or hash that the other side's
// tools accept is accepted here too, and a refusal names the same input byte.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace pontis::crypto {

enum class Base64Form {
  kStd,     // standard alphabet, padded
  kRawStd,  // standard alphabet, no padding
  kRawUrl,  // URL alphabet, no padding
};

std::string base64Encode(std::string_view data, Base64Form form = Base64Form::kStd);

// Line breaks (\r, \n) are skipped and unused trailing bits are not checked;
// "=" is refused in the raw forms. Errors: "illegal base64 data at input byte N".
core::Result<std::string> base64Decode(std::string_view text, Base64Form form = Base64Form::kStd);

}  // namespace pontis::crypto
