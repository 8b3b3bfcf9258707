// Where the verifier finds the pinned key an envelope names.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cmdsign/pinned_key.hpp"

namespace pontis::cmdsign {

class Keyring {
 public:
  virtual ~Keyring() = default;
  virtual std::optional<PinnedKey> lookup(std::string_view keyId) const = 0;
};

class MapKeyring : public Keyring {
 public:
  MapKeyring() = default;
  explicit MapKeyring(std::map<std::string, PinnedKey, std::less<>> keys) : keys(std::move(keys)) {}

  // Found only when the entry exists and holds a key.
  std::optional<PinnedKey> lookup(std::string_view keyId) const override;

  std::map<std::string, PinnedKey, std::less<>> keys;
};

}  // namespace pontis::cmdsign
