// The log form of commands and PowerShell progress cleaning on any text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "exec/clixml.hpp"
#include "exec/log_form.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string form = pontis::exec::execLogCommand(in);
  // At most 160 characters plus the "…(+N chars)" marker.
  if (pontis::core::runeCount(form) > 160 + 32) __builtin_trap();
  (void)pontis::exec::stripProgressCLIXML(in);
  return 0;
}
