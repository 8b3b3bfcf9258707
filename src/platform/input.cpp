// Named keys map to X keysyms (keycodes are looked up by the OS layer from the
// live keymap); any single printable character is typed as itself.
#include "platform/input.hpp"

#include <X11/keysym.h>
#include <fmt/format.h>

#include <unordered_map>

#include "core/text.hpp"

namespace pontis::platform {
namespace {

// Built on first call; lookups are lower-cased, so every key here is lower case. Several names
// share a keysym: "delete" is Backspace, while "forwarddelete" and "del" are the Delete key.
const std::unordered_map<std::string_view, uint32_t>& keyTable() {
  static const std::unordered_map<std::string_view, uint32_t> kTable = {
      // letters
      {"a", XK_a},
      {"s", XK_s},
      {"d", XK_d},
      {"f", XK_f},
      {"h", XK_h},
      {"g", XK_g},
      {"z", XK_z},
      {"x", XK_x},
      {"c", XK_c},
      {"v", XK_v},
      {"b", XK_b},
      {"q", XK_q},
      {"w", XK_w},
      {"e", XK_e},
      {"r", XK_r},
      {"y", XK_y},
      {"t", XK_t},
      {"o", XK_o},
      {"u", XK_u},
      {"i", XK_i},
      {"p", XK_p},
      {"l", XK_l},
      {"j", XK_j},
      {"k", XK_k},
      {"n", XK_n},
      {"m", XK_m},
      // digits
      {"1", XK_1},
      {"2", XK_2},
      {"3", XK_3},
      {"4", XK_4},
      {"5", XK_5},
      {"6", XK_6},
      {"7", XK_7},
      {"8", XK_8},
      {"9", XK_9},
      {"0", XK_0},
      // editing
      {"enter", XK_Return},
      {"return", XK_Return},
      {"tab", XK_Tab},
      {"space", XK_space},
      {"delete", XK_BackSpace},
      {"backspace", XK_BackSpace},
      {"escape", XK_Escape},
      {"esc", XK_Escape},
      {"forwarddelete", XK_Delete},
      {"del", XK_Delete},
      // navigation
      {"left", XK_Left},
      {"right", XK_Right},
      {"down", XK_Down},
      {"up", XK_Up},
      {"home", XK_Home},
      {"end", XK_End},
      {"pageup", XK_Page_Up},
      {"pagedown", XK_Page_Down},
      // modifiers
      {"command", XK_Super_L},
      {"cmd", XK_Super_L},
      {"meta", XK_Super_L},
      {"shift", XK_Shift_L},
      {"capslock", XK_Caps_Lock},
      {"option", XK_Alt_L},
      {"alt", XK_Alt_L},
      {"control", XK_Control_L},
      {"ctrl", XK_Control_L},
      // function keys
      {"f1", XK_F1},
      {"f2", XK_F2},
      {"f3", XK_F3},
      {"f4", XK_F4},
      {"f5", XK_F5},
      {"f6", XK_F6},
      {"f7", XK_F7},
      {"f8", XK_F8},
      {"f9", XK_F9},
      {"f10", XK_F10},
      {"f11", XK_F11},
      {"f12", XK_F12},
  };
  return kTable;
}

// Anything other than "right" or "middle", an empty name included, presses the left button.
MouseButton mapButton(std::string_view b) {
  if (b == "right") return MouseButton::kRight;
  if (b == "middle") return MouseButton::kMiddle;
  return MouseButton::kLeft;
}

}  // namespace

std::optional<uint32_t> keysymForName(std::string_view name) {
  const auto& t = keyTable();
  auto it = t.find(core::asciiLower(name));
  if (it == t.end()) return std::nullopt;
  return it->second;
}

std::optional<uint32_t> keysymForCharacter(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto r = core::decodeRune(text, 0);
  // The rune must span the whole text, so "ab" or broken UTF-8 gives no keysym and the text is
  // tried as a key name instead.
  if (r.size != text.size() || r.rune == core::kRuneError) return std::nullopt;
  const char32_t c = r.rune;
  // Rejects C0 controls, DEL and C1 controls (0x7f..0x9f) and other non-printables. E.g. "é"
  // (U+00E9) becomes 0xE9 and "€" (U+20AC) becomes 0x010020AC.
  if (c < 0x20 || (c >= 0x7f && c < 0xa0) || !core::isPrintable(c)) return std::nullopt;
  // Latin-1 characters are their own keysyms; the rest use the Unicode keysym range.
  if (c < 0x100) return uint32_t(c);
  return 0x01000000u | uint32_t(c);
}

core::Status injectMouse(OsLayer& os, const MouseEvent& ev) {
  const MouseButton b = mapButton(ev.button);
  const double x = ev.x, y = ev.y;
  // Types match exactly. A click is a press and a release at the same point; a scroll uses only
  // delta, not the position or button.
  if (ev.type == "up") {
    os.pontisMouse(x, y, b, MouseAction::kUp);
  } else if (ev.type == "down") {
    os.pontisMouse(x, y, b, MouseAction::kDown);
  } else if (ev.type == "move") {
    os.pontisMouse(x, y, b, MouseAction::kMove);
  } else if (ev.type == "click") {
    os.pontisMouse(x, y, b, MouseAction::kDown);
    os.pontisMouse(x, y, b, MouseAction::kUp);
  } else if (ev.type == "scroll") {
    os.pontisScroll(ev.delta);
  } else {
    return core::fail(fmt::format("unsupported mouse event type {}", core::goQuote(ev.type)));
  }
  return core::ok();
}

core::Status injectKey(OsLayer& os, const KeyEvent& ev) {
  // A single character is typed as exactly that character (capitals, punctuation,
  // any script); longer texts are key names.
  auto ks = keysymForCharacter(ev.key);
  // Character first: "A" is typed as capital A, while "F1" is not one character, so it is
  // lower-cased and found in the table.
  if (!ks) ks = keysymForName(ev.key);
  if (!ks) return core::fail(fmt::format("unmapped key {}", core::goQuote(ev.key)));
  if (ev.type == "up") {
    // A release reports no failure from the layer.
    os.pontisKey(*ks, false);
    return core::ok();
  }
  // A character the keyboard cannot produce must not pass for typed.
  if (os.pontisKey(*ks, true) != 0) return core::fail(fmt::format("no spare keycode for {}", core::goQuote(ev.key)));
  // Any type other than "up" and "down", e.g. "press", releases right after pressing.
  if (ev.type != "down") os.pontisKey(*ks, false);
  return core::ok();
}

void releaseKeys(OsLayer& os) { os.pontisReleaseAll(); }

// Always fails with this message on this platform.
core::Status sendSas() { return core::fail("SendSAS not supported on this platform"); }

}  // namespace pontis::platform
