// Monitors (XRandR), capture (XShm segments per monitor, XGetImage as the
// fallback), the rows drawn on since a capture (XDamage) and the pointer image
// (XFixes), on a connection of their own (the capture thread).
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/os_layer.hpp"
#include "platform/x11/connection.hpp"
#include "platform/x11/damage_rows.hpp"

namespace pontis::platform::x11 {

class X11Capture {
 public:
  explicit X11Capture(const std::string& displayName);
  ~X11Capture();

  int listDisplays(std::span<OsMonitor> out);
  int captureFast(int x, int y, int w, int h, OsFrame& out);
  int captureFallback(int x, int y, int w, int h, OsFrame& out);
  int captureChanged(int x, int y, int w, int h, OsFrame& out, OsDelta& delta);
  bool cursor(OsCursor& out);
  bool unchanged(int x, int y, int w, int h);

  void setShmDisabled(bool disabled);
  void setBandShare(double share);

 private:
  using Clock = std::chrono::steady_clock;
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

  void setup();
  void dropState();
  void pumpEvents();
  bool beginCapture();
  void endCapture(bool tracked, const OsMonitor& m, uint64_t segment);
  bool sameBounds(const OsMonitor& m) const;
  bool collectDamage();
  bool freshMonitors();
  bool loadMonitors();
  const Monitor* pick(int x, int y, int w, int h);
  void freeSegment(ShmSeg& s, bool live);
  ShmSeg* segmentFor(const Monitor& mon);

  std::mutex mu_;
  Connection conn_;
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
  std::vector<DrawnRect> drawn_;
};

}  // namespace pontis::platform::x11
