// The device file reader: any bytes decode or fail cleanly; a record that
// decodes can be written and read back, and from then on the text is stable
// (invalid UTF-8 read the first time is written as U+FFFD).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "device/device_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rec = pontis::device::decodeDeviceFile(text);
  if (!rec) return 0;
  auto again = pontis::device::decodeDeviceFile(pontis::device::encodeDeviceFile(*rec));
  if (!again) __builtin_trap();
  const std::string written = pontis::device::encodeDeviceFile(*again);
  auto third = pontis::device::decodeDeviceFile(written);
  if (!third || pontis::device::encodeDeviceFile(*third) != written) __builtin_trap();
  return 0;
}
