// The YAML overlay is written by an administrator, but a broken or hostile
// file must never crash the host or half-apply.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/overlay_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pontis::config::Config cfg = pontis::config::defaultConfig();
  (void)pontis::config::decodeOverlay(std::string_view(reinterpret_cast<const char*>(data), size), cfg);
  return 0;
}
