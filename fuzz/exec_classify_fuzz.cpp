// The command classifiers on any text: they answer, quickly, and agree with
// their own table.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "exec/classify.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view cmd(reinterpret_cast<const char*>(data), size);
  const bool catastrophic = pontis::exec::isCatastrophicCommand(cmd);
  if (catastrophic == pontis::exec::catastrophicRuleFor(cmd).empty()) __builtin_trap();
  (void)pontis::exec::isPrivEscalation(cmd);
  (void)pontis::exec::isHostReadOnlyCommand(cmd);
  return 0;
}
