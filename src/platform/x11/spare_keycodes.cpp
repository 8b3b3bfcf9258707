#include "platform/x11/spare_keycodes.hpp"

#include <X11/Xatom.h>

#include <algorithm>
#include <set>
#include <thread>

namespace pontis::platform::x11 {
namespace {

// A binding of a spare keycode must outlive the clients' handling of the key
// event, which reads the keymap when it gets there.
constexpr auto kSpareHold = std::chrono::seconds(1);
constexpr int kMaxSpares = 16;
// Spare keycodes in use, as (owner window, keycode) pairs on the root window.
// The owner window dies with the connection that bound the keycodes, so the
// bindings of a killed worker are known to be free for the next one.
constexpr const char* kSpareListAtom = "_PONTIS_SPARE_KEYCODES";

bool windowExists(::Display* d, Window w) {
  XWindowAttributes a;
  return XGetWindowAttributes(d, w, &a) != 0;
}

}  // namespace

std::optional<KeySym> soleKeysym(const KeySym* syms, int per) {
  KeySym only = NoSymbol;
  for (int j = 0; j < per; j++) {
    if (syms[j] == NoSymbol || syms[j] == only) continue;
    if (only != NoSymbol) return std::nullopt;
    only = syms[j];
  }
  return only;
}

bool isCharacterKeysym(KeySym ks) { return (ks >= 0x20 && ks <= 0xff) || (ks > 0x01000000 && ks <= 0x0110ffff); }

std::vector<SpareKeycodes::Listed> SpareKeycodes::readList(::Display* d) const {
  std::vector<Listed> out;
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, DefaultRootWindow(d), list_, 0, 1 << 16, False, XA_CARDINAL, &type, &format, &n, &after,
                         &data) == Success &&
      type == XA_CARDINAL && format == 32) {
    const auto* v = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = 0; i + 1 < n; i += 2) out.push_back({Window(v[i]), KeyCode(v[i + 1])});
  }
  if (data) XFree(data);
  return out;
}

// Keycodes for characters no key carries, highest first: first those whose
// binder is gone (they still hold its last character), then empty ones.
// The list on the root window is rewritten without the dead owners while
// the server is grabbed, so two workers starting at once agree on it.
void SpareKeycodes::find(::Display* d) {
  if (!owner_) {
    list_ = XInternAtom(d, kSpareListAtom, False);
    owner_ = XCreateWindow(d, DefaultRootWindow(d), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, nullptr);
  }
  int minKc = 0, maxKc = 0, per = 0;
  XDisplayKeycodes(d, &minKc, &maxKc);
  spares_.clear();
  XGrabServer(d);
  KeySym* map = XGetKeyboardMapping(d, KeyCode(minKc), maxKc - minKc + 1, &per);
  std::vector<unsigned long> kept;
  std::set<int> taken, orphaned;
  for (const auto& e : readList(d)) {
    if (e.owner != owner_ && windowExists(d, e.owner)) {
      kept.insert(kept.end(), {e.owner, e.code});
      taken.insert(e.code);
    } else {
      orphaned.insert(e.code);
    }
  }
  std::vector<Spare> recovered, empty;
  for (int k = maxKc; map && k >= minKc; k--) {
    if (taken.count(k)) continue;
    const auto sym = soleKeysym(&map[(k - minKc) * per], per);
    if (sym && *sym == NoSymbol) {
      empty.push_back(Spare{KeyCode(k)});
    } else if (sym && orphaned.count(k) && isCharacterKeysym(*sym)) {
      recovered.push_back(Spare{KeyCode(k), *sym, {}, true});
    }
  }
  if (map) XFree(map);
  for (auto* from : {&recovered, &empty}) {
    for (const auto& sp : *from) {
      if (int(spares_.size()) == kMaxSpares) break;
      spares_.push_back(sp);
      if (sp.listed) kept.insert(kept.end(), {owner_, sp.code});
    }
  }
  XChangeProperty(d, DefaultRootWindow(d), list_, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(kept.data()), int(kept.size()));
  XUngrabServer(d);
  XSync(d, False);
}

KeyCode SpareKeycodes::bind(::Display* d, KeySym ks) {
  if (spares_.empty()) return 0;
  const auto now = Clock::now();
  for (auto& s : spares_) {
    if (s.bound == ks) {
      s.lastUse = now;
      return s.code;
    }
  }
  auto lru = std::min_element(spares_.begin(), spares_.end(),
                              [](const Spare& a, const Spare& b) { return a.lastUse < b.lastUse; });
  const auto ready = lru->lastUse + kSpareHold;
  if (lru->bound != NoSymbol && ready > now) std::this_thread::sleep_for(ready - now);
  if (!lru->listed) {
    const unsigned long entry[2] = {owner_, lru->code};
    XChangeProperty(d, DefaultRootWindow(d), list_, XA_CARDINAL, 32, PropModeAppend,
                    reinterpret_cast<const unsigned char*>(entry), 2);
    lru->listed = true;
  }
  KeySym syms[2] = {ks, ks};
  XChangeKeyboardMapping(d, lru->code, 2, syms, 1);
  XSync(d, False);
  lru->bound = ks;
  lru->lastUse = Clock::now();
  return lru->code;
}

void SpareKeycodes::touch(KeyCode code) {
  for (auto& s : spares_) {
    if (s.code == code) s.lastUse = Clock::now();
  }
}

void SpareKeycodes::unbindAll(::Display* d) {
  KeySym none[2] = {NoSymbol, NoSymbol};
  for (const auto& s : spares_) {
    if (s.bound != NoSymbol) XChangeKeyboardMapping(d, s.code, 2, none, 1);
  }
}

void SpareKeycodes::forget() {
  spares_.clear();
  owner_ = 0;
}

}  // namespace pontis::platform::x11
