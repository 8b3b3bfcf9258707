/*
 * Maps a key name, trimmed and lower-cased, to its key text, virtual-key code and typed text for
 * the nine supported keys; any other name gives none.
 */
#include "browser/key_table.hpp"

#include "core/text.hpp"

namespace pontis::browser {

std::optional<KeySpec> lookupKey(std::string_view name) {
  struct Entry {
    const char* name;
    KeySpec spec;
  };
  static constexpr Entry kKeys[] = {
      {"enter", {"Enter", 13, "\r"}},
      {"tab", {"Tab", 9, nullptr}},
      {"escape", {"Escape", 27, nullptr}},
      {"arrowup", {"ArrowUp", 38, nullptr}},
      {"arrowdown", {"ArrowDown", 40, nullptr}},
      {"arrowleft", {"ArrowLeft", 37, nullptr}},
      {"arrowright", {"ArrowRight", 39, nullptr}},
      {"pagedown", {"PageDown", 34, nullptr}},
      {"pageup", {"PageUp", 33, nullptr}},
  };
  // "  ENTER " and "enter" both find the same entry; of the nine, only Enter types text.
  const std::string lower = core::asciiLower(core::trimSpace(name));
  for (const auto& e : kKeys) {
    if (lower == e.name) return e.spec;
  }
  return std::nullopt;
}

}  // namespace pontis::browser
