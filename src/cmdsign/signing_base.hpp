// The byte string a command's signature covers.
#pragma once

#include <string>

#include "cmdsign/envelope.hpp"
#include "core/error.hpp"

namespace pontis::cmdsign {

// Length-prefixed fields in a fixed order, with the payload bound through the
// SHA-256 of its canonical form. Fails only when the payload is not JSON.
core::Result<std::string> signingBase(const Envelope& env);

}  // namespace pontis::cmdsign
