// Canonical JSON of signed payloads: never crashes, is a fixed point, and
// what it writes is valid JSON in valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmdsign/canonical_json.hpp"
#include "core/raw_json.hpp"
#include "core/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto canonical = pontis::cmdsign::canonicalize(text);
  if (!canonical) return 0;
  if (!pontis::core::validate(*canonical) || !pontis::core::validUtf8(*canonical)) __builtin_trap();
  auto again = pontis::cmdsign::canonicalize(*canonical);
  if (!again || *again != *canonical) __builtin_trap();
  return 0;
}
