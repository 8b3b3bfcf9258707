#include "platform/x11/capture.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>

namespace pontis::platform::x11 {
namespace {

bool isBgrx(const XImage* img) {
  return img && img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xff0000 &&
         img->green_mask == 0x00ff00 && img->blue_mask == 0x0000ff;
}

}  // namespace

X11Capture::X11Capture(const std::string& displayName)
    : conn_(
          displayName, [this] { setup(); }, [this] { dropState(); }) {}

X11Capture::~X11Capture() {
  std::lock_guard lock(mu_);
  dropState();
  conn_.close();
}

void X11Capture::setShmDisabled(bool disabled) {
  std::lock_guard lock(mu_);
  shmDisabled_ = disabled;
  captured_ = false;  // the next capture must really take the other path
}

void X11Capture::setBandShare(double share) {
  std::lock_guard lock(mu_);
  bandShare_ = share;
}

int X11Capture::listDisplays(std::span<OsMonitor> out) {
  std::lock_guard lock(mu_);
  if (!conn_.connect() || !loadMonitors()) return 0;
  const size_t n = std::min(out.size(), monitors_.size());
  for (size_t i = 0; i < n; i++) out[i] = monitors_[i].m;
  return int(n);
}

int X11Capture::captureFast(int x, int y, int w, int h, OsFrame& out) {
  std::lock_guard lock(mu_);
  if (shmDisabled_ || shmBroken_ || !conn_.connect() || !freshMonitors()) return 1;
  const Monitor* mon = pick(x, y, w, h);
  if (!mon) return 1;
  ShmSeg* seg = segmentFor(*mon);
  if (!seg) return 1;
  const bool tracked = beginCapture();
  // A round trip of its own: an error for it has arrived by the time it returns.
  threadXError() = 0;
  const Bool ok = XShmGetImage(conn_.dpy(), DefaultRootWindow(conn_.dpy()), seg->image, mon->m.x, mon->m.y, AllPlanes);
  if (!ok || threadXError() != 0 || conn_.checkLost()) return 1;
  endCapture(tracked, mon->m, seg->id);
  out = OsFrame{reinterpret_cast<uint8_t*>(seg->image->data),
                seg->image->width,
                seg->image->height,
                seg->image->bytes_per_line,
                mon->m.x,
                mon->m.y};
  return 0;
}

int X11Capture::captureFallback(int x, int y, int w, int h, OsFrame& out) {
  std::lock_guard lock(mu_);
  if (!conn_.connect() || !freshMonitors()) return 1;
  const Monitor* mon = pick(x, y, w, h);
  if (!mon) return 1;
  if (fallbackImage_) {
    XDestroyImage(fallbackImage_);
    fallbackImage_ = nullptr;
  }
  const bool tracked = beginCapture();
  ErrorTrap trap(conn_.dpy());
  XImage* img = XGetImage(conn_.dpy(), DefaultRootWindow(conn_.dpy()), mon->m.x, mon->m.y, unsigned(mon->m.width),
                          unsigned(mon->m.height), AllPlanes, ZPixmap);
  const bool failed = trap.failed() || conn_.checkLost();
  if (!img) return 1;
  if (failed || !isBgrx(img)) {
    XDestroyImage(img);
    return 1;
  }
  fallbackImage_ = img;
  endCapture(tracked, mon->m, 0);
  out =
      OsFrame{reinterpret_cast<uint8_t*>(img->data), img->width, img->height, img->bytes_per_line, mon->m.x, mon->m.y};
  return 0;
}

int X11Capture::captureChanged(int x, int y, int w, int h, OsFrame& out, OsDelta& delta) {
  std::lock_guard lock(mu_);
  delta.known = false;
  delta.changed.clear();
  delta.serial = 0;
  if (shmDisabled_ || shmBroken_ || !conn_.connect() || !freshMonitors()) return 1;
  const Monitor* mon = pick(x, y, w, h);
  if (!mon) return 1;
  ShmSeg* seg = segmentFor(*mon);
  if (!seg) return 1;
  const OsMonitor m = mon->m;
  const bool follows = delta.since != 0 && delta.since == serial_ && captured_ && damage_ && sameBounds(m);
  // Emptying the region into ours ahead of the grab: what is drawn later is
  // in the next one.
  bool known = follows && collectDamage();
  if (known) flaggedRows(dirty_, delta.changed);
  bands_ = delta.changed;
  bands_.insert(bands_.end(), delta.retake.begin(), delta.retake.end());
  const bool banded = known && lastSegment_ == seg->id && planBands(bands_, m.height, bandShare_);
  bool tracked = true;
  if (known) {
    captured_ = false;
    damaged_ = false;
  } else {
    tracked = beginCapture();
  }
  threadXError() = 0;
  bool ok = true;
  if (banded) {
    for (const auto& b : bands_) {
      // A view of the segment's rows [top, bottom): the request carries its offset in the segment.
      XImage part = *seg->image;
      part.height = b.bottom - b.top;
      part.data = seg->image->data + size_t(b.top) * size_t(seg->image->bytes_per_line);
      ok = ok && XShmGetImage(conn_.dpy(), DefaultRootWindow(conn_.dpy()), &part, m.x, m.y + b.top, AllPlanes);
    }
  } else {
    ok = XShmGetImage(conn_.dpy(), DefaultRootWindow(conn_.dpy()), seg->image, m.x, m.y, AllPlanes);
  }
  if (!ok || threadXError() != 0 || conn_.checkLost()) {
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

bool X11Capture::cursor(OsCursor& out) {
  std::lock_guard lock(mu_);
  if (!haveFixes_ || !conn_.alive()) return false;
  // The image is fetched again only when the server says it changed.
  pumpEvents();
  if (cursorStale_) {
    XFixesCursorImage* ci = XFixesGetCursorImage(conn_.dpy());
    if (conn_.checkLost() || !ci) return false;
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
      XQueryPointer(conn_.dpy(), DefaultRootWindow(conn_.dpy()), &rootRet, &childRet, &rx, &ry, &wx, &wy, &mask);
  if (conn_.checkLost() || !same || cursorPixels_.empty()) return false;
  out = OsCursor{cursorPixels_.data(), cursorW_, cursorH_, rx - hotX_, ry - hotY_, cursorSerial_};
  return true;
}

bool X11Capture::unchanged(int x, int y, int w, int h) {
  std::lock_guard lock(mu_);
  if (!damage_ || !captured_ || !conn_.alive() || !freshMonitors()) return false;
  const Monitor* mon = pick(x, y, w, h);
  if (!mon || mon->m.x != lastCapture_.x || mon->m.y != lastCapture_.y || mon->m.width != lastCapture_.width ||
      mon->m.height != lastCapture_.height) {
    return false;
  }
  // The region is read in a round trip of our own, after whatever another
  // client drew and synced before this call. It is emptied on the way; what
  // lies outside this monitor does not matter to it.
  const bool failed = !collectDamage();
  if (!conn_.alive()) return false;
  pumpEvents();
  if (failed) serial_ = 0;  // rows may have been lost with the region
  return !failed && !damaged_;
}

void X11Capture::setup() {
  int major = 0, minor = 0;
  Bool pixmaps = False;
  // Shared memory only over a local socket: across a network the server would
  // look up our segment id on its own machine.
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const bool local = getsockname(ConnectionNumber(conn_.dpy()), reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
                     addr.ss_family == AF_UNIX;
  shmBroken_ = !local || !XShmQueryVersion(conn_.dpy(), &major, &minor, &pixmaps);
  int err = 0;
  haveFixes_ = XFixesQueryExtension(conn_.dpy(), &fixesEvent_, &err);
  if (haveFixes_) XFixesSelectCursorInput(conn_.dpy(), DefaultRootWindow(conn_.dpy()), XFixesDisplayCursorNotifyMask);
  cursorStale_ = true;
  // What was drawn on the screen, windows included, is polled as a region
  // rather than streamed: per-drawing events would pile up in the server
  // while nobody captures. At most one event per emptying is sent.
  damage_ = 0;
  parts_ = 0;
  captured_ = false;
  int dmgEvent = 0, dmgErr = 0;
  if (haveFixes_ && XDamageQueryExtension(conn_.dpy(), &dmgEvent, &dmgErr) &&
      XDamageQueryVersion(conn_.dpy(), &major, &minor)) {
    ErrorTrap trap(conn_.dpy());
    const XserverRegion parts = XFixesCreateRegion(conn_.dpy(), nullptr, 0);
    const Damage dmg = XDamageCreate(conn_.dpy(), DefaultRootWindow(conn_.dpy()), XDamageReportNonEmpty);
    if (!trap.failed()) damage_ = dmg, parts_ = parts;
  }
}

// Events of the capture connection: keymap and pointer image (damage
// notifications carry nothing the polled region does not).
void X11Capture::pumpEvents() {
  while (XPending(conn_.dpy()) > 0) {
    XEvent ev;
    XNextEvent(conn_.dpy(), &ev);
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
bool X11Capture::beginCapture() {
  captured_ = false;
  damaged_ = false;
  if (!damage_) return false;
  XDamageSubtract(conn_.dpy(), damage_, None, None);
  return true;
}

void X11Capture::endCapture(bool tracked, const OsMonitor& m, uint64_t segment) {
  lastCapture_ = m;
  captured_ = tracked;
  serial_ = ++captures_;
  lastSegment_ = segment;
  dirty_.assign(size_t(std::max(0, m.height)), 0);
}

bool X11Capture::sameBounds(const OsMonitor& m) const {
  return m.x == lastCapture_.x && m.y == lastCapture_.y && m.width == lastCapture_.width &&
         m.height == lastCapture_.height;
}

// The damage region moved into ours and read: false when it could not be.
bool X11Capture::collectDamage() {
  threadXError() = 0;
  XDamageSubtract(conn_.dpy(), damage_, None, parts_);
  int n = 0;
  XRectangle* rects = XFixesFetchRegion(conn_.dpy(), parts_, &n);
  if (conn_.checkLost()) return false;
  // A failed reply raised an error; no rectangles may come back as a null list.
  const bool failed = threadXError() != 0;
  if (!failed) {
    drawn_.clear();
    for (int i = 0; rects && i < n; i++) drawn_.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
    if (markDrawnRows(drawn_, lastCapture_, dirty_)) damaged_ = true;
  }
  if (rects) XFree(rects);
  return !failed;
}

void X11Capture::dropState() {
  const bool live = conn_.alive();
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
bool X11Capture::freshMonitors() {
  if (!monitors_.empty() && Clock::now() - monitorsAt_ < std::chrono::milliseconds(100)) return true;
  return loadMonitors();
}

bool X11Capture::loadMonitors() {
  monitorsAt_ = Clock::now();
  int n = 0;
  ::Display* d = conn_.dpy();
  XRRMonitorInfo* info = XRRGetMonitors(d, DefaultRootWindow(d), True, &n);
  if (conn_.checkLost()) return false;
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

const X11Capture::Monitor* X11Capture::pick(int x, int y, int w, int h) {
  std::array<OsMonitor, 32> ms{};
  const size_t n = std::min(ms.size(), monitors_.size());
  for (size_t i = 0; i < n; i++) ms[i] = monitors_[i].m;
  const int i = pontisCaptureHelper(std::span(ms.data(), n), x, y, w, h);
  return i < 0 ? nullptr : &monitors_[size_t(i)];
}

void X11Capture::freeSegment(ShmSeg& s, bool live) {
  if (!s.image) return;
  if (live) {
    XShmDetach(conn_.dpy(), &s.info);
    XSync(conn_.dpy(), False);
  }
  shmdt(s.info.shmaddr);
  s.image->data = nullptr;
  XDestroyImage(s.image);
  s.image = nullptr;
}

// The monitor's persistent segment, made again when its size changed. Each
// segment stays at one address: its image points at its segment info.
X11Capture::ShmSeg* X11Capture::segmentFor(const Monitor& mon) {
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
  ::Display* d = conn_.dpy();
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
  if (const bool lost = conn_.checkLost(); failed || lost) {
    // A remote server cannot attach our memory: from now on only XGetImage.
    shmBroken_ = !lost;
    shmdt(seg->info.shmaddr);
    seg->image->data = nullptr;
    XDestroyImage(seg->image);
    return nullptr;
  }
  segments_.push_back(std::move(seg));
  return segments_.back().get();
}

}  // namespace pontis::platform::x11
