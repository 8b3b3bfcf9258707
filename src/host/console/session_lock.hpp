// The host-wide session lock: one support request or claimed session at a
// time. The request step waits for it (until its context ends); the standing
// PIN listener only tries it.
#pragma once

#include <mutex>

#include "core/context.hpp"
#include "core/wait.hpp"

namespace pontis::host {

class SessionLock : public core::Waitable {
 public:
  bool tryLock() {
    std::lock_guard lk(mu_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  // False when ctx ended first.
  bool lock(const core::Context& ctx) {
    while (!tryLock()) {
      if (core::waitFirst({&ctx.doneSource(), this}) == 0) return false;
    }
    return true;
  }
  void unlock() {
    {
      std::lock_guard lk(mu_);
      held_ = false;
    }
    notifyWaiters();
  }
  // Ready while free.
  bool ready() const override {
    std::lock_guard lk(mu_);
    return !held_;
  }

 private:
  mutable std::mutex mu_;
  bool held_ = false;
};

// Releases a held lock when it goes out of scope.
class SessionLockHold {
 public:
  explicit SessionLockHold(SessionLock& lock) : lock_(lock) {}
  ~SessionLockHold() { lock_.unlock(); }
  SessionLockHold(const SessionLockHold&) = delete;
  SessionLockHold& operator=(const SessionLockHold&) = delete;

 private:
  SessionLock& lock_;
};

}  // namespace pontis::host
