#include "platform/x11/input.hpp"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>

namespace pontis::platform::x11 {
namespace {

constexpr int kMaxScrollLines = 1000;

// Every connection receives keymap changes; they are applied here so lookups
// see the live keymap, and the queue never grows. Answers whether the
// keyboard map changed other than at one key (a new layout was loaded):
// spare keycodes must then be looked for again.
bool drainEvents(::Display* d) {
  bool foreignKeymap = false;
  while (XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == MappingNotify) {
      XRefreshKeyboardMapping(&ev.xmapping);
      if (ev.xmapping.request == MappingKeyboard && ev.xmapping.count != 1) foreignKeymap = true;
    }
  }
  return foreignKeymap;
}

}  // namespace

X11Input::X11Input(const std::string& displayName)
    : conn_(
          displayName, [this] { setup(); }, [this] { forget(); }) {}

X11Input::~X11Input() {
  std::lock_guard lock(mu_);
  if (conn_.alive()) {
    releaseAllLocked();
    spares_.unbindAll(conn_.dpy());
    XSync(conn_.dpy(), False);
  }
  conn_.close();
}

void X11Input::mouse(double x, double y, MouseButton button, MouseAction action) {
  std::lock_guard lock(mu_);
  if (!conn_.connect()) return;
  ::Display* d = conn_.dpy();
  XTestFakeMotionEvent(d, -1, int(std::lround(x)), int(std::lround(y)), CurrentTime);
  if (action != MouseAction::kMove) {
    const unsigned b = button == MouseButton::kRight ? 3 : button == MouseButton::kMiddle ? 2 : 1;
    const bool down = action == MouseAction::kDown;
    XTestFakeButtonEvent(d, b, down, CurrentTime);
    const bool held = std::find(heldButtons_.begin(), heldButtons_.end(), b) != heldButtons_.end();
    if (down) {
      if (!held) heldButtons_.push_back(b);
    } else if (auto it = std::find(heldButtons_.begin(), heldButtons_.end(), b); it != heldButtons_.end()) {
      heldButtons_.erase(it);
    }
  }
  flush();
}

void X11Input::scroll(int32_t amount) {
  std::lock_guard lock(mu_);
  if (!conn_.connect() || amount == 0) return;
  const unsigned b = amount > 0 ? 4 : 5;
  const int lines = std::min<int64_t>(std::abs(int64_t(amount)), kMaxScrollLines);
  for (int i = 0; i < lines; i++) {
    XTestFakeButtonEvent(conn_.dpy(), b, True, CurrentTime);
    XTestFakeButtonEvent(conn_.dpy(), b, False, CurrentTime);
  }
  flush();
}

int X11Input::key(uint32_t keysym, bool down) {
  std::lock_guard lock(mu_);
  if (!conn_.connect()) return 0;
  // Bindings of spare keycodes did not survive a new keymap.
  if (drainEvents(conn_.dpy())) setup();
  bool sent = true;
  if (down) {
    sent = press(KeySym(keysym));
  } else {
    release(KeySym(keysym));
  }
  flush();
  return sent ? 0 : 1;
}

void X11Input::releaseAll() {
  std::lock_guard lock(mu_);
  if (!conn_.alive()) return;
  releaseAllLocked();
  flush();
}

void X11Input::setup() {
  ::Display* d = conn_.dpy();
  spares_.find(d);
  XDisplayKeycodes(d, &minKeycode_, &maxKeycode_);
  shiftCode_ = XKeysymToKeycode(d, XK_Shift_L);
}

void X11Input::forget() {
  heldButtons_.clear();
  pressed_.clear();
  spares_.forget();
}

void X11Input::flush() {
  XSync(conn_.dpy(), False);
  conn_.checkLost();
}

void X11Input::sendKey(KeyCode code, bool down) { XTestFakeKeyEvent(conn_.dpy(), code, down, CurrentTime); }

bool X11Input::shiftHeld() const {
  return std::any_of(pressed_.begin(), pressed_.end(),
                     [&](const auto& p) { return p.second.code == shiftCode_ || p.second.addedShift; });
}

// The keycode and shift level (0 or 1) that give `ks` in the active layout group.
bool X11Input::findKey(KeySym ks, KeyCode& code, int& level) {
  ::Display* d = conn_.dpy();
  XkbStateRec state{};
  const int group = XkbGetState(d, XkbUseCoreKbd, &state) == Success ? state.group : 0;
  code = XKeysymToKeycode(d, ks);
  for (level = 0; code != 0 && level < 2; level++) {
    if (XkbKeycodeToKeysym(d, code, group, level) == ks) return true;
  }
  // Not where the core map put it (another layout group is active): search.
  for (level = 0; level < 2; level++) {
    for (int k = minKeycode_; k <= maxKeycode_; k++) {
      if (XkbKeycodeToKeysym(d, KeyCode(k), group, level) == ks) {
        code = KeyCode(k);
        return true;
      }
    }
  }
  return false;
}

// Level 0 plainly, level 1 with Shift, otherwise through a spare keycode.
// False when no keycode could be had for it.
bool X11Input::press(KeySym ks) {
  // A repeated "down" (key repeat of the viewer) presses the same key again.
  auto held = std::find_if(pressed_.begin(), pressed_.end(), [&](const auto& e) { return e.first == ks; });
  if (held != pressed_.end()) {
    sendKey(held->second.code, true);
    return true;
  }
  Pressed p;
  KeyCode code = 0;
  int level = 0;
  if (findKey(ks, code, level) && (level == 0 || shiftCode_ != 0)) {
    p.code = code;
    if (level == 1 && !shiftHeld()) {
      sendKey(shiftCode_, true);
      p.addedShift = true;
    }
  } else {
    p.code = spares_.bind(conn_.dpy(), ks);
    if (p.code == 0) return false;
  }
  sendKey(p.code, true);
  pressed_.emplace_back(ks, p);
  return true;
}

void X11Input::release(KeySym ks) {
  auto it = std::find_if(pressed_.begin(), pressed_.end(), [&](const auto& e) { return e.first == ks; });
  if (it == pressed_.end()) {
    // An "up" without our "down": release the key that carries it, if any.
    const KeyCode code = XKeysymToKeycode(conn_.dpy(), ks);
    if (code != 0) sendKey(code, false);
    return;
  }
  const Pressed p = it->second;
  pressed_.erase(it);
  sendKey(p.code, false);
  if (p.addedShift) sendKey(shiftCode_, false);
  spares_.touch(p.code);
}

void X11Input::releaseAllLocked() {
  while (!pressed_.empty()) release(pressed_.back().first);
  for (unsigned b : heldButtons_) XTestFakeButtonEvent(conn_.dpy(), b, False, CurrentTime);
  heldButtons_.clear();
}

}  // namespace pontis::platform::x11
