// Keycodes that no key carries, bound on demand to characters the keymap
// lacks. Workers share them through a list on the root window, so that two
// workers never bind the same keycode and a killed worker's are reused.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <optional>
#include <vector>

namespace pontis::platform::x11 {

// What a keycode carries: NoSymbol when nothing, the keysym when only one
// (in any number of columns), else nullopt.
std::optional<KeySym> soleKeysym(const KeySym* syms, int per);
// The keysyms a binding of ours writes: characters, never named keys.
bool isCharacterKeysym(KeySym ks);

class SpareKeycodes {
 public:
  // Looks for spare keycodes again: on a new connection and after a new
  // keymap, which does not keep our bindings.
  void find(::Display* d);
  // A keycode that gives ks, binding the least recently used spare when
  // none does yet; 0 when there are no spares.
  KeyCode bind(::Display* d, KeySym ks);
  void touch(KeyCode code);
  // Takes our bindings out of the keymap (on a live connection).
  void unbindAll(::Display* d);
  // The connection is gone, and the owner window with it.
  void forget();

 private:
  using Clock = std::chrono::steady_clock;
  struct Spare {
    KeyCode code = 0;
    KeySym bound = NoSymbol;
    Clock::time_point lastUse{};
    bool listed = false;  // in the root window's list under our owner window
  };
  struct Listed {
    Window owner;
    KeyCode code;
  };

  std::vector<Listed> readList(::Display* d) const;

  std::vector<Spare> spares_;
  Window owner_ = 0;  // stands for this connection in the list of spare keycodes
  Atom list_ = None;
};

}  // namespace pontis::platform::x11
