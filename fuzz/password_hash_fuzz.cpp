// The unattended-password hash text: whatever the file holds, a parsed hash
// stays within the limits that bound a verification's cost.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "device/unattended_password.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto hash = pontis::device::parsePasswordHash(text);
  if (hash.has_value() != pontis::device::validPasswordHash(text)) __builtin_trap();
  if (!hash) return 0;
  if (text.size() > 256 || hash->salt.size() < 16 || hash->salt.size() > 64 || hash->key.size() != 32 ||
      hash->iterations < 100000 || hash->iterations > 10000000) {
    __builtin_trap();
  }
  return 0;
}
