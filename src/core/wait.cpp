/*
 * A wait for the first of several sources to become ready, built from a mutex-guarded list of
 * waiter pointers on each source and a per-wait flag with a condition variable. waitFirst
 * registers one Waiter with every source, polls each source's ready and readyAt, and sleeps until
 * a source notifies it, the earliest readyAt passes, or the timeout runs out. A source must call
 * notifyWaiters after each change that can make it ready. A notify that arrives before the sleep
 * stays in the waiter's flag, so it is not lost. The Waiter lives on the caller's stack and is
 * removed from every source before the call returns.
 */
#include "core/wait.hpp"

#include <algorithm>

namespace pontis::core {

void Waitable::addWaiter(Waiter* w) const {
  std::lock_guard lock(waitersMu_);
  waiters_.push_back(w);
}

void Waitable::removeWaiter(Waiter* w) const {
  std::lock_guard lock(waitersMu_);
  std::erase(waiters_, w);
}

void Waitable::notifyWaiters() const {
  std::lock_guard lock(waitersMu_);
  // Runs with waitersMu_ held, so a waiter cannot be removed, and go out of scope, while it is
  // being notified.
  for (Waiter* w : waiters_) w->notify();
}

void Waiter::notify() {
  {
    std::lock_guard lock(mu_);
    // The flag is set under mu_ so that a waiter between its predicate check and its sleep still
    // sees it; notify_all then happens after the lock is released.
    notified_ = true;
  }
  cv_.notify_all();
}

void Waiter::wait(std::optional<TimePoint> until) {
  std::unique_lock lock(mu_);
  if (until) {
    cv_.wait_until(lock, *until, [&] { return notified_; });
  } else {
    cv_.wait(lock, [&] { return notified_; });
  }
  // Cleared even on a timeout, so the next wait starts fresh.
  notified_ = false;
}

namespace {

int waitFirstImpl(const Waitable* const* sources, size_t n, std::optional<Duration> timeout) {
  // A negative timeout counts as zero: the sources are checked once and -1 comes back when none is
  // ready.
  const std::optional<TimePoint> limit =
      timeout ? std::optional(SteadyClock::now() + std::max(*timeout, Duration::zero())) : std::nullopt;
  Waiter waiter;
  // Registering before the first ready check means a change between that check and the sleep still
  // leaves the waiter notified.
  for (size_t i = 0; i < n; ++i) sources[i]->addWaiter(&waiter);
  int found = -1;
  for (;;) {
    std::optional<TimePoint> until = limit;
    for (size_t i = 0; i < n && found < 0; ++i) {
      if (sources[i]->ready()) found = static_cast<int>(i);
      // The sleep is cut short at the earliest readyAt, so a Timer wakes the wait without calling
      // notify.
      if (auto at = sources[i]->readyAt(); at && (!until || *at < *until)) until = at;
    }
    if (found >= 0) break;
    if (limit && SteadyClock::now() >= *limit) break;
    waiter.wait(until);
  }
  // Required before the stack Waiter is destroyed, because sources keep raw pointers to it.
  for (size_t i = 0; i < n; ++i) sources[i]->removeWaiter(&waiter);
  return found;
}

}  // namespace

int waitFirst(std::initializer_list<const Waitable*> sources, std::optional<Duration> timeout) {
  return waitFirstImpl(sources.begin(), sources.size(), timeout);
}

int waitFirst(const std::vector<const Waitable*>& sources, std::optional<Duration> timeout) {
  return waitFirstImpl(sources.data(), sources.size(), timeout);
}

bool OneShot::fire() {
  {
    std::lock_guard lock(mu_);
    // A second fire answers false and notifies nobody.
    if (fired_) return false;
    fired_ = true;
  }
  // Called after mu_ is released, so a waiter that calls ready() from its wake-up does not block
  // on the lock this method held.
  notifyWaiters();
  return true;
}

bool OneShot::ready() const {
  std::lock_guard lock(mu_);
  return fired_;
}

}  // namespace pontis::core
