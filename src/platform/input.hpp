// Mouse and keyboard injection through the OS layer, with the key-name table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/os_layer.hpp"

namespace pontis::platform {

struct MouseEvent {
  int x = 0, y = 0;  // desktop coordinates
  std::string button;
  std::string type;
  int delta = 0;  // scroll lines
};

struct KeyEvent {
  std::string key;
  std::string type;
  std::string code;  // unused here
};

core::Status injectMouse(OsLayer& os, const MouseEvent& ev);
core::Status injectKey(OsLayer& os, const KeyEvent& ev);
// Releases every key and button the layer pressed and did not release.
void releaseKeys(OsLayer& os);
core::Status sendSas();

// The X keysym of a named key (lower-cased first), if the table has it.
std::optional<uint32_t> keysymForName(std::string_view name);
// The keysym that types exactly this text when it is one printable character.
std::optional<uint32_t> keysymForCharacter(std::string_view text);

}  // namespace pontis::platform
