#include "core/wait.hpp"

#include <algorithm>

namespace pontis::core {

void Waitable::add_waiter(Waiter* w) const {
  std::lock_guard lock(waiters_mu_);
  waiters_.push_back(w);
}

void Waitable::remove_waiter(Waiter* w) const {
  std::lock_guard lock(waiters_mu_);
  std::erase(waiters_, w);
}

void Waitable::notify_waiters() const {
  std::lock_guard lock(waiters_mu_);
  for (Waiter* w : waiters_) w->notify();
}

void Waiter::notify() {
  {
    std::lock_guard lock(mu_);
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
  notified_ = false;
}

namespace {

int wait_first_impl(const Waitable* const* sources, size_t n, std::optional<Duration> timeout) {
  const std::optional<TimePoint> limit =
      timeout ? std::optional(SteadyClock::now() + std::max(*timeout, Duration::zero())) : std::nullopt;
  Waiter waiter;
  for (size_t i = 0; i < n; ++i) sources[i]->add_waiter(&waiter);
  int found = -1;
  for (;;) {
    std::optional<TimePoint> until = limit;
    for (size_t i = 0; i < n && found < 0; ++i) {
      if (sources[i]->ready()) found = static_cast<int>(i);
      if (auto at = sources[i]->ready_at(); at && (!until || *at < *until)) until = at;
    }
    if (found >= 0) break;
    if (limit && SteadyClock::now() >= *limit) break;
    waiter.wait(until);
  }
  for (size_t i = 0; i < n; ++i) sources[i]->remove_waiter(&waiter);
  return found;
}

}  // namespace

int wait_first(std::initializer_list<const Waitable*> sources, std::optional<Duration> timeout) {
  return wait_first_impl(sources.begin(), sources.size(), timeout);
}

int wait_first(const std::vector<const Waitable*>& sources, std::optional<Duration> timeout) {
  return wait_first_impl(sources.data(), sources.size(), timeout);
}

bool OneShot::fire() {
  {
    std::lock_guard lock(mu_);
    if (fired_) return false;
    fired_ = true;
  }
  notify_waiters();
  return true;
}

bool OneShot::ready() const {
  std::lock_guard lock(mu_);
  return fired_;
}

}  // namespace pontis::core
