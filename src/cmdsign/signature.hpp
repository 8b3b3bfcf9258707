// The signature check proper, by the pinned key's algorithm.
#pragma once

#include <string_view>

#include "cmdsign/pinned_key.hpp"

namespace pontis::cmdsign {

// By key.alg ("ed25519" or "es256", exactly); any other algorithm fails.
bool verifySig(const PinnedKey& key, std::string_view message, std::string_view sig);

}  // namespace pontis::cmdsign
