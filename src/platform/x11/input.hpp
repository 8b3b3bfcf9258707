// Input through XTest on a connection of its own (the input thread), so that
// input never waits behind a capture.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/os_layer.hpp"
#include "platform/x11/connection.hpp"
#include "platform/x11/spare_keycodes.hpp"

namespace pontis::platform::x11 {

class X11Input {
 public:
  explicit X11Input(const std::string& displayName);
  // Releases what is held and takes our bindings out of the keymap.
  ~X11Input();

  void mouse(double x, double y, MouseButton button, MouseAction action);
  void scroll(int32_t amount);
  int key(uint32_t keysym, bool down);
  void releaseAll();

 private:
  // How a pressed keysym was produced, to undo it on release.
  struct Pressed {
    KeyCode code = 0;
    bool addedShift = false;
  };

  void setup();
  void forget();
  void flush();
  void sendKey(KeyCode code, bool down);
  bool shiftHeld() const;
  bool findKey(KeySym ks, KeyCode& code, int& level);
  bool press(KeySym ks);
  void release(KeySym ks);
  void releaseAllLocked();

  std::mutex mu_;
  Connection conn_;
  std::vector<unsigned> heldButtons_;
  std::vector<std::pair<KeySym, Pressed>> pressed_;
  SpareKeycodes spares_;
  KeyCode shiftCode_ = 0;
  int minKeycode_ = 8, maxKeycode_ = 255;
};

}  // namespace pontis::platform::x11
