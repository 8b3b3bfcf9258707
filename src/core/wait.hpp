// "The first of": one wait over several sources (contexts, signals, channels, timers).
#pragma once

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <vector>

namespace pontis::core {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;
using Duration = SteadyClock::duration;

class Waiter;

// Something a wait can watch. `ready` must be cheap and thread-safe; a source
// calls `notifyWaiters` after every change that may make it ready.
class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;
  virtual ~Waitable() = default;

  virtual bool ready() const = 0;
  // A source that becomes ready by itself at a known time (a timer) says when.
  virtual std::optional<TimePoint> readyAt() const { return std::nullopt; }

  void addWaiter(Waiter* w) const;
  void removeWaiter(Waiter* w) const;

 protected:
  void notifyWaiters() const;

 private:
  mutable std::mutex waitersMu_;
  mutable std::vector<Waiter*> waiters_;
};

class Waiter {
 public:
  void notify();
  // Waits until notified or until `until`; clears the notification.
  void wait(std::optional<TimePoint> until);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;
};

// Blocks until one of the sources is ready and answers its index (the first
// ready one in list order), or -1 when the timeout passed first.
int waitFirst(std::initializer_list<const Waitable*> sources, std::optional<Duration> timeout = std::nullopt);
int waitFirst(const std::vector<const Waitable*>& sources, std::optional<Duration> timeout = std::nullopt);

// A one-shot signal: fires once, stays fired.
class OneShot : public Waitable {
 public:
  // Answers true for the call that fired it.
  bool fire();
  bool ready() const override;

 private:
  mutable std::mutex mu_;
  bool fired_ = false;
};

// Ready from a point in time on.
class Timer : public Waitable {
 public:
  explicit Timer(TimePoint at) : at_(at) {}
  static Timer after(Duration d) { return Timer(SteadyClock::now() + d); }
  bool ready() const override { return SteadyClock::now() >= at_; }
  std::optional<TimePoint> readyAt() const override { return at_; }
  TimePoint at() const { return at_; }

 private:
  TimePoint at_;
};

}  // namespace pontis::core
