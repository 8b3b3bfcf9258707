// The AI relay's answers: the step answer and action decoders, and what a
// decoded action turns into (its checks and the local input events), plus the
// screenshot size reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ai/action_rules.hpp"
#include "ai/jpeg_size.hpp"
#include "ai/relay_records.hpp"
#include "core/raw_json.hpp"

namespace {

const std::vector<pontis::platform::Display> kDisplays = {{0, "Display 1", 0, 0, 1440, 900, true},
                                                          {1, "Display 2", 1440, -200, 1920, 1080, false}};
const std::map<std::string, std::string> kSecrets = {{"PW", "a\tb\r\nc\xff"}, {"PIN", "1234"}};

void exercise(const pontis::ai::RelayAction& a) {
  using namespace pontis::ai;
  (void)actionSecrets(a);
  for (int shotId : {0, 1, 7}) {
    const auto* shot = displayById(kDisplays, shotId);
    const std::string fault = actionFault(a, shot, kDisplays, kSecrets);
    auto inputs = actionInputs(a, shot, kSecrets);
    if (!fault.empty()) continue;
    // An action that passed its checks only ever points inside a display.
    for (const auto& in : inputs) {
      if (in.kind != AssistantInput::Kind::kMouse) continue;
      bool inside = false;
      for (const auto& d : kDisplays) {
        inside |= in.mouse.x >= d.x && in.mouse.x < d.x + d.w && in.mouse.y >= d.y && in.mouse.y < d.y + d.h;
      }
      if (!inside) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = pontis::ai::decodeRelayResponse(text)) {
    // The conversation state goes back verbatim, so it must be valid JSON itself.
    if (!r->messages.empty() && !pontis::core::validate(r->messages)) __builtin_trap();
    if (r->action) exercise(*r->action);
  }
  if (auto a = pontis::ai::decodeRelayAction(text)) exercise(*a);
  if (auto s = pontis::ai::jpegDims(text)) {
    if (s->w <= 0 || s->h <= 0) __builtin_trap();
  }
  return 0;
}
