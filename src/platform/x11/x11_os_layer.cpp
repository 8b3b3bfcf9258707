// X11 sublayer. Two connections, each behind its own lock: one for monitors,
// capture and the pointer image (capture thread), one for input (input
// thread). X protocol errors are trapped per call; a lost server marks the
// connection dead instead of ending the process.
#include "platform/x11/x11_os_layer.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace pontis::platform::x11 {
namespace {

using Clock = std::chrono::steady_clock;

thread_local int tXerror = 0;

int onXError(::Display*, XErrorEvent* e) {
  if (tXerror == 0) tXerror = e->error_code ? e->error_code : -1;
  return 0;
}
int onIoError(::Display*) { return 0; }

void initXlibOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(onXError);
    XSetIOErrorHandler(onIoError);
  });
}

// One X connection; `lost` is set from Xlib's fatal-error path.
struct Conn {
  ::Display* dpy = nullptr;
  std::atomic<bool> lost{false};
  Clock::time_point nextAttempt{};
};

void onIoExit(::Display*, void* data) { static_cast<Conn*>(data)->lost.store(true); }

// Collects protocol errors of the calls made while it lives (after a sync).
class ErrorTrap {
 public:
  explicit ErrorTrap(::Display* d) : d_(d) { tXerror = 0; }
  bool failed() {
    XSync(d_, False);
    return tXerror != 0;
  }

 private:
  ::Display* d_;
};

// Every connection receives keymap changes; they are applied here so lookups
// see the live keymap, and the queue never grows. Answers whether an event of
// type `watch` was among them.
// `foreignKeymap` is set when the keyboard map changed other than at one key
// (a new layout was loaded): spare keycodes must then be looked for again.
bool drainEvents(::Display* d, int watch = -1, bool* foreignKeymap = nullptr) {
  bool seen = false;
  while (XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == MappingNotify) {
      XRefreshKeyboardMapping(&ev.xmapping);
      if (foreignKeymap && ev.xmapping.request == MappingKeyboard && ev.xmapping.count != 1) *foreignKeymap = true;
    }
    seen = seen || ev.type == watch;
  }
  return seen;
}

bool isBgrx(const XImage* img) {
  return img && img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xff0000 &&
         img->green_mask == 0x00ff00 && img->blue_mask == 0x0000ff;
}

struct Monitor {
  Atom name = 0;
  OsMonitor m;
};

struct ShmSeg {
  Atom name = 0;
  uint64_t id = 0;  // never reused, unlike the address
  XImage* image = nullptr;
  XShmSegmentInfo info{};
};

struct Spare {
  KeyCode code = 0;
  KeySym bound = NoSymbol;
  Clock::time_point lastUse{};
  bool listed = false;  // in the root window's list under our owner window
};

// How a pressed keysym was produced, to undo it on release.
struct Pressed {
  KeyCode code = 0;
  bool addedShift = false;
};

// A binding of a spare keycode must outlive the clients' handling of the key
// event, which reads the keymap when it gets there.
constexpr auto kSpareHold = std::chrono::seconds(1);
constexpr int kMaxSpares = 16;
// Spare keycodes in use, as (owner window, keycode) pairs on the root window.
// The owner window dies with the connection that bound the keycodes, so the
// bindings of a killed worker are known to be free for the next one.
constexpr const char* kSpareListAtom = "_PONTIS_SPARE_KEYCODES";

// What a keycode carries: NoSymbol when nothing, the keysym when only one
// (in any number of columns), else nullopt.
std::optional<KeySym> soleKeysym(const KeySym* syms, int per) {
  KeySym only = NoSymbol;
  for (int j = 0; j < per; j++) {
    if (syms[j] == NoSymbol || syms[j] == only) continue;
    if (only != NoSymbol) return std::nullopt;
    only = syms[j];
  }
  return only;
}

// The keysyms a binding of ours writes: characters, never named keys.
bool isCharacterKeysym(KeySym ks) { return (ks >= 0x20 && ks <= 0xff) || (ks > 0x01000000 && ks <= 0x0110ffff); }
constexpr int kMaxScrollLines = 1000;
// A grab of only the changed rows, in bands, while it costs less than a grab
// of the whole monitor. Each band is a round trip of its own, which costs
// about as much as copying this many rows more (Xvfb, 1920 wide), so bands
// closer than that are merged and each band after the first counts as that
// many rows. Measured (bench/rows --crossover): one band of 70 % of the rows
// takes 0.84× the time of a whole grab, of 90 % the same.
constexpr double kBandGrabShare = 0.85;
constexpr int kBandRowCost = 240;
constexpr int kMaxBands = 8;
bool intersects(const XRectangle& r, const OsMonitor& m) {
  return r.width > 0 && r.height > 0 && r.x < m.x + m.width && m.x < r.x + int(r.width) && r.y < m.y + m.height &&
         m.y < r.y + int(r.height);
}

class X11OsLayer final : public OsLayer {
 public:
  explicit X11OsLayer(std::string name) : name_(std::move(name)) { initXlibOnce(); }

  ~X11OsLayer() override {
    {
      std::lock_guard lock(inMu_);
      if (alive(in_)) {
        releaseAllLocked();
        KeySym none[2] = {NoSymbol, NoSymbol};
        for (const auto& s : spares_) {
          if (s.bound != NoSymbol) XChangeKeyboardMapping(in_.dpy, s.code, 2, none, 1);
        }
        XSync(in_.dpy, False);
      }
      closeConn(in_);
    }
    std::lock_guard lock(capMu_);
    dropCaptureState();
    closeConn(cap_);
  }

  void setShmDisabled(bool d) {
    std::lock_guard lock(capMu_);
    shmDisabled_ = d;
    captured_ = false;  // the next capture must really take the other path
  }

  void setBandShare(double share) {
    std::lock_guard lock(capMu_);
    bandShare_ = share;
  }

  int pontisListDisplays(std::span<OsMonitor> out) override {
    std::lock_guard lock(capMu_);
    if (!connect(cap_) || !loadMonitors()) return 0;
    const size_t n = std::min(out.size(), monitors_.size());
    for (size_t i = 0; i < n; i++) out[i] = monitors_[i].m;
    return int(n);
  }

  int pontisCaptureFast(int x, int y, int w, int h, OsFrame& out) override {
    std::lock_guard lock(capMu_);
    if (shmDisabled_ || shmBroken_ || !connect(cap_) || !freshMonitors()) return 1;
    const Monitor* mon = pick(x, y, w, h);
    if (!mon) return 1;
    ShmSeg* seg = segmentFor(*mon);
    if (!seg) return 1;
    const bool tracked = beginCapture();
    // A round trip of its own: an error for it has arrived by the time it returns.
    tXerror = 0;
    const Bool ok = XShmGetImage(cap_.dpy, DefaultRootWindow(cap_.dpy), seg->image, mon->m.x, mon->m.y, AllPlanes);
    if (!ok || tXerror != 0 || checkLost(cap_)) return 1;
    endCapture(tracked, mon->m, seg->id);
    out = OsFrame{reinterpret_cast<uint8_t*>(seg->image->data),
                  seg->image->width,
                  seg->image->height,
                  seg->image->bytes_per_line,
                  mon->m.x,
                  mon->m.y};
    return 0;
  }

  int pontisCaptureFallback(int x, int y, int w, int h, OsFrame& out) override {
    std::lock_guard lock(capMu_);
    if (!connect(cap_) || !freshMonitors()) return 1;
    const Monitor* mon = pick(x, y, w, h);
    if (!mon) return 1;
    if (fallbackImage_) {
      XDestroyImage(fallbackImage_);
      fallbackImage_ = nullptr;
    }
    const bool tracked = beginCapture();
    ErrorTrap trap(cap_.dpy);
    XImage* img = XGetImage(cap_.dpy, DefaultRootWindow(cap_.dpy), mon->m.x, mon->m.y, unsigned(mon->m.width),
                            unsigned(mon->m.height), AllPlanes, ZPixmap);
    const bool failed = trap.failed() || checkLost(cap_);
    if (!img) return 1;
    if (failed || !isBgrx(img)) {
      XDestroyImage(img);
      return 1;
    }
    fallbackImage_ = img;
    endCapture(tracked, mon->m, 0);
    out = OsFrame{
        reinterpret_cast<uint8_t*>(img->data), img->width, img->height, img->bytes_per_line, mon->m.x, mon->m.y};
    return 0;
  }

  int pontisCaptureChanged(int x, int y, int w, int h, OsFrame& out, OsDelta& delta) override {
    std::lock_guard lock(capMu_);
    delta.known = false;
    delta.changed.clear();
    delta.serial = 0;
    if (shmDisabled_ || shmBroken_ || !connect(cap_) || !freshMonitors()) return 1;
    const Monitor* mon = pick(x, y, w, h);
    if (!mon) return 1;
    ShmSeg* seg = segmentFor(*mon);
    if (!seg) return 1;
    const OsMonitor m = mon->m;
    const bool follows = delta.since != 0 && delta.since == serial_ && captured_ && damage_ && sameBounds(m);
    // Emptying the region into ours ahead of the grab: what is drawn later is
    // in the next one.
    bool known = follows && collectDamage();
    if (known) rowsOf(dirty_, delta.changed);
    bands_ = delta.changed;
    bands_.insert(bands_.end(), delta.retake.begin(), delta.retake.end());
    const bool banded = known && lastSegment_ == seg->id && planBands(m.height);
    bool tracked = true;
    if (known) {
      captured_ = false;
      damaged_ = false;
    } else {
      tracked = beginCapture();
    }
    tXerror = 0;
    bool ok = true;
    if (banded) {
      for (const auto& b : bands_) {
        // A view of the segment's rows [top, bottom): the request carries its offset in the segment.
        XImage part = *seg->image;
        part.height = b.bottom - b.top;
        part.data = seg->image->data + size_t(b.top) * size_t(seg->image->bytes_per_line);
        ok = ok && XShmGetImage(cap_.dpy, DefaultRootWindow(cap_.dpy), &part, m.x, m.y + b.top, AllPlanes);
      }
    } else {
      ok = XShmGetImage(cap_.dpy, DefaultRootWindow(cap_.dpy), seg->image, m.x, m.y, AllPlanes);
    }
    if (!ok || tXerror != 0 || checkLost(cap_)) {
      serial_ = 0;
      return 1;
    }
    endCapture(tracked, m, seg->id);
    delta.known = known;
    delta.serial = tracked ? serial_ : 0;
    out = OsFrame{reinterpret_cast<uint8_t*>(seg->image->data),
                  seg->image->width,
                  seg->image->height,
                  seg->image->bytes_per_line,
                  m.x,
                  m.y};
    return 0;
  }

  bool pontisCursor(OsCursor& out) override {
    std::lock_guard lock(capMu_);
    if (!haveFixes_ || !alive(cap_)) return false;
    // The image is fetched again only when the server says it changed.
    pumpEvents();
    if (cursorStale_) {
      XFixesCursorImage* ci = XFixesGetCursorImage(cap_.dpy);
      if (checkLost(cap_) || !ci) return false;
      cursorPixels_.resize(size_t(ci->width) * ci->height);
      for (size_t i = 0; i < cursorPixels_.size(); i++) cursorPixels_[i] = uint32_t(ci->pixels[i]);
      cursorW_ = ci->width, cursorH_ = ci->height, hotX_ = ci->xhot, hotY_ = ci->yhot;
      // The server's serial, else one of our own, so that a new image is never taken for the old one.
      cursorSerial_ =
          ci->cursor_serial != 0 && ci->cursor_serial != cursorSerial_ ? ci->cursor_serial : cursorSerial_ + 1;
      XFree(ci);
      cursorStale_ = false;
    }
    Window rootRet, childRet;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    const Bool same =
        XQueryPointer(cap_.dpy, DefaultRootWindow(cap_.dpy), &rootRet, &childRet, &rx, &ry, &wx, &wy, &mask);
    if (checkLost(cap_) || !same || cursorPixels_.empty()) return false;
    out = OsCursor{cursorPixels_.data(), cursorW_, cursorH_, rx - hotX_, ry - hotY_, cursorSerial_};
    return true;
  }

  bool pontisUnchanged(int x, int y, int w, int h) override {
    std::lock_guard lock(capMu_);
    if (!damage_ || !captured_ || !alive(cap_) || !freshMonitors()) return false;
    const Monitor* mon = pick(x, y, w, h);
    if (!mon || mon->m.x != lastCapture_.x || mon->m.y != lastCapture_.y || mon->m.width != lastCapture_.width ||
        mon->m.height != lastCapture_.height) {
      return false;
    }
    // The region is read in a round trip of our own, after whatever another
    // client drew and synced before this call. It is emptied on the way; what
    // lies outside this monitor does not matter to it.
    const bool failed = !collectDamage();
    if (!alive(cap_)) return false;
    pumpEvents();
    if (failed) serial_ = 0;  // rows may have been lost with the region
    return !failed && !damaged_;
  }

  void pontisMouse(double x, double y, MouseButton button, MouseAction action) override {
    std::lock_guard lock(inMu_);
    if (!connect(in_)) return;
    XTestFakeMotionEvent(in_.dpy, -1, int(std::lround(x)), int(std::lround(y)), CurrentTime);
    if (action != MouseAction::kMove) {
      const unsigned b = button == MouseButton::kRight ? 3 : button == MouseButton::kMiddle ? 2 : 1;
      const bool down = action == MouseAction::kDown;
      XTestFakeButtonEvent(in_.dpy, b, down, CurrentTime);
      const bool held = std::find(heldButtons_.begin(), heldButtons_.end(), b) != heldButtons_.end();
      if (down) {
        if (!held) heldButtons_.push_back(b);
      } else if (auto it = std::find(heldButtons_.begin(), heldButtons_.end(), b); it != heldButtons_.end()) {
        heldButtons_.erase(it);
      }
    }
    flush();
  }

  void pontisScroll(int32_t amount) override {
    std::lock_guard lock(inMu_);
    if (!connect(in_) || amount == 0) return;
    const unsigned b = amount > 0 ? 4 : 5;
    const int lines = std::min<int64_t>(std::abs(int64_t(amount)), kMaxScrollLines);
    for (int i = 0; i < lines; i++) {
      XTestFakeButtonEvent(in_.dpy, b, True, CurrentTime);
      XTestFakeButtonEvent(in_.dpy, b, False, CurrentTime);
    }
    flush();
  }

  int pontisKey(uint32_t keysym, bool down) override {
    std::lock_guard lock(inMu_);
    if (!connect(in_)) return 0;
    bool newKeymap = false;
    drainEvents(in_.dpy, -1, &newKeymap);
    // Bindings of spare keycodes did not survive a new keymap.
    if (newKeymap) setupInput();
    bool sent = true;
    if (down) {
      sent = press(KeySym(keysym));
    } else {
      release(KeySym(keysym));
    }
    flush();
    return sent ? 0 : 1;
  }

  void pontisReleaseAll() override {
    std::lock_guard lock(inMu_);
    if (!alive(in_)) return;
    releaseAllLocked();
    flush();
  }

 private:
  // --- connections

  bool alive(Conn& c) { return c.dpy && !c.lost.load(); }

  bool connect(Conn& c) {
    if (c.dpy && !c.lost.load()) return true;
    if (c.dpy) dropConn(c);
    const auto now = Clock::now();
    if (now < c.nextAttempt) return false;
    c.nextAttempt = now + std::chrono::seconds(1);
    c.lost.store(false);
    c.dpy = XOpenDisplay(name_.empty() ? nullptr : name_.c_str());
    if (!c.dpy) return false;
    XSetIOErrorExitHandler(c.dpy, onIoExit, &c);
    if (&c == &cap_) setupCapture();
    if (&c == &in_) setupInput();
    return true;
  }

  // A dead connection cannot be closed cleanly; its memory is abandoned.
  void dropConn(Conn& c) {
    if (&c == &cap_) dropCaptureState();
    if (&c == &in_) {
      heldButtons_.clear();
      pressed_.clear();
      spares_.clear();
      owner_ = 0;
    }
    c.dpy = nullptr;
  }

  void closeConn(Conn& c) {
    if (c.dpy && !c.lost.load()) XCloseDisplay(c.dpy);
    c.dpy = nullptr;
  }

  bool checkLost(Conn& c) {
    if (!c.lost.load()) return false;
    dropConn(c);
    c.nextAttempt = Clock::now() + std::chrono::seconds(1);
    return true;
  }

  void flush() {
    XSync(in_.dpy, False);
    checkLost(in_);
  }

  // --- capture

  void setupCapture() {
    int major = 0, minor = 0;
    Bool pixmaps = False;
    // Shared memory only over a local socket: across a network the server would
    // look up our segment id on its own machine.
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const bool local = getsockname(ConnectionNumber(cap_.dpy), reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
                       addr.ss_family == AF_UNIX;
    shmBroken_ = !local || !XShmQueryVersion(cap_.dpy, &major, &minor, &pixmaps);
    int err = 0;
    haveFixes_ = XFixesQueryExtension(cap_.dpy, &fixesEvent_, &err);
    if (haveFixes_) XFixesSelectCursorInput(cap_.dpy, DefaultRootWindow(cap_.dpy), XFixesDisplayCursorNotifyMask);
    cursorStale_ = true;
    // What was drawn on the screen, windows included, is polled as a region
    // rather than streamed: per-drawing events would pile up in the server
    // while nobody captures. At most one event per emptying is sent.
    damage_ = 0;
    parts_ = 0;
    captured_ = false;
    int dmgEvent = 0, dmgErr = 0;
    if (haveFixes_ && XDamageQueryExtension(cap_.dpy, &dmgEvent, &dmgErr) &&
        XDamageQueryVersion(cap_.dpy, &major, &minor)) {
      ErrorTrap trap(cap_.dpy);
      const XserverRegion parts = XFixesCreateRegion(cap_.dpy, nullptr, 0);
      const Damage dmg = XDamageCreate(cap_.dpy, DefaultRootWindow(cap_.dpy), XDamageReportNonEmpty);
      if (!trap.failed()) damage_ = dmg, parts_ = parts;
    }
  }

  // Events of the capture connection: keymap and pointer image (damage
  // notifications carry nothing the polled region does not).
  void pumpEvents() {
    while (XPending(cap_.dpy) > 0) {
      XEvent ev;
      XNextEvent(cap_.dpy, &ev);
      if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
      } else if (haveFixes_ && ev.type == fixesEvent_ + XFixesCursorNotify) {
        cursorStale_ = true;
      }
    }
  }

  // Empties the damage region ahead of the grab request: whatever the server
  // draws before the grab is in the picture, anything after it is in the
  // region. An error in it fails the grab's own round trip. Answers whether
  // change tracking covers this capture.
  bool beginCapture() {
    captured_ = false;
    damaged_ = false;
    if (!damage_) return false;
    XDamageSubtract(cap_.dpy, damage_, None, None);
    return true;
  }

  void endCapture(bool tracked, const OsMonitor& m, uint64_t segment) {
    lastCapture_ = m;
    captured_ = tracked;
    serial_ = ++captures_;
    lastSegment_ = segment;
    dirty_.assign(size_t(std::max(0, m.height)), 0);
  }

  bool sameBounds(const OsMonitor& m) const {
    return m.x == lastCapture_.x && m.y == lastCapture_.y && m.width == lastCapture_.width &&
           m.height == lastCapture_.height;
  }

  // Rectangles drawn since the last capture: whether any is inside it, and its rows.
  void markDamage(const XRectangle* rects, int n) {
    const OsMonitor& m = lastCapture_;
    for (int i = 0; rects && i < n; i++) {
      if (!intersects(rects[i], m)) continue;
      damaged_ = true;
      const int top = std::max(0, rects[i].y - m.y);
      const int bottom = std::min(m.height, rects[i].y + int(rects[i].height) - m.y);
      if (size_t(bottom) <= dirty_.size() && top < bottom) std::fill(dirty_.begin() + top, dirty_.begin() + bottom, 1);
    }
  }

  // The damage region moved into ours and read: false when it could not be.
  bool collectDamage() {
    tXerror = 0;
    XDamageSubtract(cap_.dpy, damage_, None, parts_);
    int n = 0;
    XRectangle* rects = XFixesFetchRegion(cap_.dpy, parts_, &n);
    if (checkLost(cap_)) return false;
    // A failed reply raised an error; no rectangles may come back as a null list.
    const bool failed = tXerror != 0;
    if (!failed) markDamage(rects, n);
    if (rects) XFree(rects);
    return !failed;
  }

  static void rowsOf(const std::vector<uint8_t>& flags, std::vector<OsRows>& out) {
    out.clear();
    for (size_t y = 0; y < flags.size();) {
      if (!flags[y]) {
        y++;
        continue;
      }
      size_t end = y;
      while (end < flags.size() && flags[end]) end++;
      out.push_back({int(y), int(end)});
      y = end;
    }
  }

  // bands_ (changed rows and rows to take again) sorted, clipped and merged;
  // false when they are too many or too large for a banded grab to pay.
  bool planBands(int height) {
    for (auto& b : bands_) b = {std::max(0, b.top), std::min(height, b.bottom)};
    std::erase_if(bands_, [](const OsRows& b) { return b.top >= b.bottom; });
    std::sort(bands_.begin(), bands_.end(), [](const OsRows& a, const OsRows& b) { return a.top < b.top; });
    size_t n = 0;
    for (const auto& b : bands_) {
      if (n > 0 && b.top <= bands_[n - 1].bottom + kBandRowCost) {
        bands_[n - 1].bottom = std::max(bands_[n - 1].bottom, b.bottom);
      } else {
        bands_[n++] = b;
      }
    }
    bands_.resize(n);
    int cost = (int(n) - 1) * kBandRowCost;
    for (const auto& b : bands_) cost += b.bottom - b.top;
    return n > 0 && int(n) <= kMaxBands && cost <= int(height * bandShare_);
  }

  void dropCaptureState() {
    const bool live = alive(cap_);
    for (auto& s : segments_) freeSegment(*s, live);
    segments_.clear();
    if (fallbackImage_) XDestroyImage(fallbackImage_);
    fallbackImage_ = nullptr;
    monitors_.clear();
    cursorPixels_.clear();
    damage_ = 0;  // both die with their connection
    parts_ = 0;
    captured_ = false;
  }

  // The capture asks for the list and then captures; one query serves both.
  bool freshMonitors() {
    if (!monitors_.empty() && Clock::now() - monitorsAt_ < std::chrono::milliseconds(100)) return true;
    return loadMonitors();
  }

  bool loadMonitors() {
    monitorsAt_ = Clock::now();
    int n = 0;
    ::Display* d = cap_.dpy;
    XRRMonitorInfo* info = XRRGetMonitors(d, DefaultRootWindow(d), True, &n);
    if (checkLost(cap_)) return false;
    monitors_.clear();
    for (int i = 0; i < n && info; i++) {
      monitors_.push_back(
          Monitor{info[i].name, OsMonitor{info[i].x, info[i].y, info[i].width, info[i].height, info[i].primary != 0}});
    }
    if (info) XRRFreeMonitors(info);
    if (monitors_.empty()) {
      // No RandR monitors: the screen is the one display.
      monitors_.push_back(
          Monitor{0, OsMonitor{0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d)), true}});
    }
    return true;
  }

  const Monitor* pick(int x, int y, int w, int h) {
    std::array<OsMonitor, 32> ms{};
    const size_t n = std::min(ms.size(), monitors_.size());
    for (size_t i = 0; i < n; i++) ms[i] = monitors_[i].m;
    const int i = pontisCaptureHelper(std::span(ms.data(), n), x, y, w, h);
    return i < 0 ? nullptr : &monitors_[size_t(i)];
  }

  void freeSegment(ShmSeg& s, bool live) {
    if (!s.image) return;
    if (live) {
      XShmDetach(cap_.dpy, &s.info);
      XSync(cap_.dpy, False);
    }
    shmdt(s.info.shmaddr);
    s.image->data = nullptr;
    XDestroyImage(s.image);
    s.image = nullptr;
  }

  // The monitor's persistent segment, made again when its size changed. Each
  // segment stays at one address: its image points at its segment info.
  ShmSeg* segmentFor(const Monitor& mon) {
    auto it = std::find_if(segments_.begin(), segments_.end(), [&](const auto& s) { return s->name == mon.name; });
    if (it != segments_.end() && (*it)->image->width == mon.m.width && (*it)->image->height == mon.m.height) {
      return it->get();
    }
    if (it != segments_.end()) {
      freeSegment(**it, true);
      segments_.erase(it);
    }
    if (segments_.size() >= 8) {
      for (auto& s : segments_) freeSegment(*s, true);
      segments_.clear();
    }
    ::Display* d = cap_.dpy;
    const int scr = DefaultScreen(d);
    auto seg = std::make_unique<ShmSeg>();
    seg->name = mon.name;
    seg->id = ++segmentsMade_;
    seg->image = XShmCreateImage(d, DefaultVisual(d, scr), unsigned(DefaultDepth(d, scr)), ZPixmap, nullptr, &seg->info,
                                 unsigned(mon.m.width), unsigned(mon.m.height));
    if (!seg->image) return nullptr;
    if (!isBgrx(seg->image)) {
      XDestroyImage(seg->image);
      return nullptr;
    }
    seg->info.shmid = shmget(IPC_PRIVATE, size_t(seg->image->bytes_per_line) * seg->image->height, IPC_CREAT | 0600);
    if (seg->info.shmid < 0) {
      XDestroyImage(seg->image);
      return nullptr;
    }
    seg->info.shmaddr = seg->image->data = static_cast<char*>(shmat(seg->info.shmid, nullptr, 0));
    seg->info.readOnly = False;
    if (seg->info.shmaddr == reinterpret_cast<char*>(-1)) {
      shmctl(seg->info.shmid, IPC_RMID, nullptr);
      seg->image->data = nullptr;
      XDestroyImage(seg->image);
      return nullptr;
    }
    ErrorTrap trap(d);
    XShmAttach(d, &seg->info);
    const bool failed = trap.failed();
    // Marked for removal now: it goes away once both sides detach, even after a crash.
    shmctl(seg->info.shmid, IPC_RMID, nullptr);
    if (failed || checkLost(cap_)) {
      // A remote server cannot attach our memory: from now on only XGetImage.
      shmBroken_ = !cap_.lost.load();
      shmdt(seg->info.shmaddr);
      seg->image->data = nullptr;
      XDestroyImage(seg->image);
      return nullptr;
    }
    segments_.push_back(std::move(seg));
    return segments_.back().get();
  }

  // --- input

  void setupInput() {
    ::Display* d = in_.dpy;
    if (!owner_) {
      spareList_ = XInternAtom(d, kSpareListAtom, False);
      owner_ = XCreateWindow(d, DefaultRootWindow(d), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, nullptr);
    }
    findSpares();
    shiftCode_ = XKeysymToKeycode(d, XK_Shift_L);
  }

  struct ListedSpare {
    Window owner;
    KeyCode code;
  };

  std::vector<ListedSpare> readSpareList() {
    std::vector<ListedSpare> out;
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(in_.dpy, DefaultRootWindow(in_.dpy), spareList_, 0, 1 << 16, False, XA_CARDINAL, &type,
                           &format, &n, &after, &data) == Success &&
        type == XA_CARDINAL && format == 32) {
      const auto* v = reinterpret_cast<const unsigned long*>(data);
      for (unsigned long i = 0; i + 1 < n; i += 2) out.push_back({Window(v[i]), KeyCode(v[i + 1])});
    }
    if (data) XFree(data);
    return out;
  }

  bool windowExists(Window w) {
    XWindowAttributes a;
    return XGetWindowAttributes(in_.dpy, w, &a) != 0;
  }

  // Keycodes for characters no key carries, highest first: first those whose
  // binder is gone (they still hold its last character), then empty ones.
  // The list on the root window is rewritten without the dead owners while
  // the server is grabbed, so two workers starting at once agree on it.
  void findSpares() {
    ::Display* d = in_.dpy;
    int minKc = 0, maxKc = 0, per = 0;
    XDisplayKeycodes(d, &minKc, &maxKc);
    minKeycode_ = minKc;
    maxKeycode_ = maxKc;
    spares_.clear();
    XGrabServer(d);
    KeySym* map = XGetKeyboardMapping(d, KeyCode(minKc), maxKc - minKc + 1, &per);
    std::vector<unsigned long> kept;
    std::set<int> taken, orphaned;
    for (const auto& e : readSpareList()) {
      if (e.owner != owner_ && windowExists(e.owner)) {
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
    XChangeProperty(d, DefaultRootWindow(d), spareList_, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(kept.data()), int(kept.size()));
    XUngrabServer(d);
    XSync(d, False);
  }

  void key(KeyCode code, bool down) { XTestFakeKeyEvent(in_.dpy, code, down, CurrentTime); }

  bool shiftHeld() const {
    return std::any_of(pressed_.begin(), pressed_.end(),
                       [&](const auto& p) { return p.second.code == shiftCode_ || p.second.addedShift; });
  }

  // The keycode and shift level (0 or 1) that give `ks` in the active layout group.
  bool findKey(KeySym ks, KeyCode& code, int& level) {
    XkbStateRec state{};
    const int group = XkbGetState(in_.dpy, XkbUseCoreKbd, &state) == Success ? state.group : 0;
    code = XKeysymToKeycode(in_.dpy, ks);
    for (level = 0; code != 0 && level < 2; level++) {
      if (XkbKeycodeToKeysym(in_.dpy, code, group, level) == ks) return true;
    }
    // Not where the core map put it (another layout group is active): search.
    for (level = 0; level < 2; level++) {
      for (int k = minKeycode_; k <= maxKeycode_; k++) {
        if (XkbKeycodeToKeysym(in_.dpy, KeyCode(k), group, level) == ks) {
          code = KeyCode(k);
          return true;
        }
      }
    }
    return false;
  }

  // Level 0 plainly, level 1 with Shift, otherwise through a spare keycode.
  // False when no keycode could be had for it.
  bool press(KeySym ks) {
    // A repeated "down" (key repeat of the viewer) presses the same key again.
    auto held = std::find_if(pressed_.begin(), pressed_.end(), [&](const auto& e) { return e.first == ks; });
    if (held != pressed_.end()) {
      key(held->second.code, true);
      return true;
    }
    Pressed p;
    KeyCode code = 0;
    int level = 0;
    if (findKey(ks, code, level) && (level == 0 || shiftCode_ != 0)) {
      p.code = code;
      if (level == 1 && !shiftHeld()) {
        key(shiftCode_, true);
        p.addedShift = true;
      }
    } else {
      p.code = bindSpare(ks);
      if (p.code == 0) return false;
    }
    key(p.code, true);
    pressed_.emplace_back(ks, p);
    return true;
  }

  void release(KeySym ks) {
    auto it = std::find_if(pressed_.begin(), pressed_.end(), [&](const auto& e) { return e.first == ks; });
    if (it == pressed_.end()) {
      // An "up" without our "down": release the key that carries it, if any.
      const KeyCode code = XKeysymToKeycode(in_.dpy, ks);
      if (code != 0) key(code, false);
      return;
    }
    const Pressed p = it->second;
    pressed_.erase(it);
    key(p.code, false);
    if (p.addedShift) key(shiftCode_, false);
    touchSpare(p.code);
  }

  KeyCode bindSpare(KeySym ks) {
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
      XChangeProperty(in_.dpy, DefaultRootWindow(in_.dpy), spareList_, XA_CARDINAL, 32, PropModeAppend,
                      reinterpret_cast<const unsigned char*>(entry), 2);
      lru->listed = true;
    }
    KeySym syms[2] = {ks, ks};
    XChangeKeyboardMapping(in_.dpy, lru->code, 2, syms, 1);
    XSync(in_.dpy, False);
    lru->bound = ks;
    lru->lastUse = Clock::now();
    return lru->code;
  }

  void touchSpare(KeyCode code) {
    for (auto& s : spares_) {
      if (s.code == code) s.lastUse = Clock::now();
    }
  }

  void releaseAllLocked() {
    while (!pressed_.empty()) release(pressed_.back().first);
    for (unsigned b : heldButtons_) XTestFakeButtonEvent(in_.dpy, b, False, CurrentTime);
    heldButtons_.clear();
  }

  const std::string name_;

  std::mutex capMu_;
  Conn cap_;
  std::vector<Monitor> monitors_;
  Clock::time_point monitorsAt_{};
  std::vector<std::unique_ptr<ShmSeg>> segments_;
  XImage* fallbackImage_ = nullptr;
  bool shmBroken_ = false;
  bool shmDisabled_ = false;
  bool haveFixes_ = false;
  int fixesEvent_ = 0;
  bool cursorStale_ = true;
  std::vector<uint32_t> cursorPixels_;
  int cursorW_ = 0, cursorH_ = 0, hotX_ = 0, hotY_ = 0;
  uint64_t cursorSerial_ = 0;
  Damage damage_ = 0;  // 0: no change tracking
  XserverRegion parts_ = 0;
  bool damaged_ = true;    // inside lastCapture_ since it was taken
  bool captured_ = false;  // lastCapture_ is a trusted capture
  OsMonitor lastCapture_;
  uint64_t captures_ = 0;
  uint64_t serial_ = 0;       // of the last capture; 0 when none can be built on
  uint64_t lastSegment_ = 0;  // the segment it went into; 0 for the plain image
  uint64_t segmentsMade_ = 0;
  double bandShare_ = kBandGrabShare;
  std::vector<uint8_t> dirty_;  // per row of lastCapture_: drawn on since
  std::vector<OsRows> bands_;

  std::mutex inMu_;
  Conn in_;
  std::vector<unsigned> heldButtons_;
  std::vector<std::pair<KeySym, Pressed>> pressed_;
  std::vector<Spare> spares_;
  Window owner_ = 0;  // stands for this connection in the list of spare keycodes
  Atom spareList_ = None;
  KeyCode shiftCode_ = 0;
  int minKeycode_ = 8, maxKeycode_ = 255;
};

}  // namespace

std::shared_ptr<OsLayer> makeX11OsLayer(const std::string& displayName) {
  return std::make_shared<X11OsLayer>(displayName);
}

void setX11ShmDisabled(OsLayer& layer, bool disabled) {
  if (auto* x = dynamic_cast<X11OsLayer*>(&layer)) x->setShmDisabled(disabled);
}

void setX11BandShare(OsLayer& layer, double share) {
  if (auto* x = dynamic_cast<X11OsLayer*>(&layer)) x->setBandShare(share);
}

}  // namespace pontis::platform::x11
