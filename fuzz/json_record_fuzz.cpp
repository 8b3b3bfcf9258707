// Lenient JSON decoding, the raw JSON scanner and Go-style re-encoding of
// outside text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/raw_json.hpp"
#include "core/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = pontis::core::json::parse(text)) {
    (void)pontis::core::json::dump(*v);
    pontis::core::json::ObjectReader r(*v);
    std::string s;
    int64_t n = 0;
    std::vector<std::string> list;
    r.str("a", s).i64("b", n).strings("c", list);
  }
  // What the raw scanner hands out comes from valid text and is valid itself.
  const bool valid = static_cast<bool>(pontis::core::validate(text));
  if (auto elems = pontis::core::splitArray(text)) {
    if (!valid) __builtin_trap();
    for (auto e : *elems) {
      if (!pontis::core::validate(e)) __builtin_trap();
    }
  }
  if (auto m = pontis::core::objectMember(text, "a")) {
    if (!valid || !pontis::core::validate(*m)) __builtin_trap();
  }
  std::string q = pontis::core::json::quote(text);
  if (!pontis::core::validUtf8(q)) __builtin_trap();
  (void)pontis::core::goQuote(text);
  (void)pontis::core::trimSpace(text);
  return 0;
}
