/*
 * Map-backed keyring in which an id whose entry holds an empty key reads as absent.
 */
#include "cmdsign/keyring.hpp"

namespace pontis::cmdsign {

std::optional<PinnedKey> MapKeyring::lookup(std::string_view keyId) const {
  const auto it = keys.find(keyId);
  if (it == keys.end() || it->second.pub.empty()) return std::nullopt;
  return it->second;
}

}  // namespace pontis::cmdsign
