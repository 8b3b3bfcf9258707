// A recording OS layer for tests of the logic above it: set monitors and a
// frame, then read back what was asked of the system.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/os_layer.hpp"

namespace pontis::platform {

class FakeOsLayer : public OsLayer {
 public:
  // Every call as a line: "mouse 10 20 left down", "scroll -3", "key 0xff0d down",
  // "fast -1 -1 0 0", "fallback …", "release".
  std::vector<std::string> calls() const;
  void clearCalls();

  // What the system reports.
  std::vector<OsMonitor> monitors;
  int fastResult = 0;      // result code of the fast capture
  int fallbackResult = 0;  // result code of the fallback capture
  // Frame content per monitor index (B,G,R,x; stride = width × 4); when absent
  // for the picked monitor, a frame of its size filled with `fill`.
  std::vector<std::vector<uint8_t>> frames;
  uint32_t fill = 0x00808080;
  // The pointer image, drawn when set.
  std::vector<uint32_t> cursorArgb;
  int cursorW = 0, cursorH = 0, cursorX = 0, cursorY = 0;
  uint64_t cursorSerial = 0;
  // What pontisUnchanged answers.
  bool unchanged = false;
  // Each capture gets a top-left block of its own, as on a screen where something moves.
  bool animate = false;
  // Result code of a key "down" (an "up" always succeeds).
  int keyDownResult = 0;

  // Index of the monitor the last capture used (-1 when none).
  int lastPicked() const;

  int pontisListDisplays(std::span<OsMonitor> out) override;
  int pontisCaptureFast(int x, int y, int w, int h, OsFrame& out) override;
  int pontisCaptureFallback(int x, int y, int w, int h, OsFrame& out) override;
  bool pontisCursor(OsCursor& out) override;
  bool pontisUnchanged(int x, int y, int w, int h) override;
  void pontisMouse(double x, double y, MouseButton button, MouseAction action) override;
  void pontisScroll(int32_t amount) override;
  int pontisKey(uint32_t keysym, bool down) override;
  void pontisReleaseAll() override;

 private:
  int capture(const char* what, int rc, int x, int y, int w, int h, OsFrame& out);
  void record(std::string line);

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<uint8_t> frame_;
  int picked_ = -1;
  uint64_t captures_ = 0;
};

}  // namespace pontis::platform
