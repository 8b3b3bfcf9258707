// One X connection that survives its server: opened on first use, marked
// lost from Xlib's fatal-error path instead of ending the process, and opened
// again at most once a second. X protocol errors are trapped per call.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

namespace pontis::platform::x11 {

// The first protocol error of this thread since the last reset; 0 when none.
int& threadXError();

// Collects protocol errors of the calls made while it lives (after a sync).
class ErrorTrap {
 public:
  explicit ErrorTrap(::Display* d) : d_(d) { threadXError() = 0; }
  bool failed() {
    XSync(d_, False);
    return threadXError() != 0;
  }

 private:
  ::Display* d_;
};

class Connection {
 public:
  // onOpen runs right after the connection is (re)opened; onDrop when it is
  // given up, so that whatever lived on the old one is forgotten.
  Connection(std::string displayName, std::function<void()> onOpen, std::function<void()> onDrop);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ::Display* dpy() const { return dpy_; }
  bool alive() const { return dpy_ && !lost_.load(); }
  // Usable now, opening it when it is not and an attempt is due.
  bool connect();
  // True, and the connection given up, when the server was lost.
  bool checkLost();
  void close();

 private:
  using Clock = std::chrono::steady_clock;
  static void onIoExit(::Display*, void* self);
  void drop();

  const std::string name_;
  std::function<void()> onOpen_;
  std::function<void()> onDrop_;
  ::Display* dpy_ = nullptr;
  std::atomic<bool> lost_{false};
  Clock::time_point nextAttempt_{};
};

}  // namespace pontis::platform::x11
