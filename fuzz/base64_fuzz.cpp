// Keys, signatures and hashes arrive as base64: whatever the text, decoding
// either refuses it or yields bytes that encode and decode back to themselves.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypto/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using pontis::crypto::Base64Form;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto form : {Base64Form::kStd, Base64Form::kRawStd, Base64Form::kRawUrl}) {
    const auto bytes = pontis::crypto::base64Decode(text, form);
    if (!bytes) continue;
    if (bytes->size() > size) __builtin_trap();
    const auto again = pontis::crypto::base64Decode(pontis::crypto::base64Encode(*bytes, form), form);
    if (!again || *again != *bytes) __builtin_trap();
  }
  return 0;
}
