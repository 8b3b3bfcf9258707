// The background-group watch.
#include "exec/group_reaper.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>

namespace pontis::exec {
namespace {

// Signal 0 to -pgid only probes the group. EPERM means members exist that cannot be signalled, so
// the group counts as alive.
bool groupAlive(int pgid) { return ::kill(-pgid, 0) == 0 || errno == EPERM; }

}  // namespace

GroupReaper::~GroupReaper() {
  std::vector<Entry> left;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // The list is taken under the lock and killed only after the thread has joined, so the loop
    // never works on it at the same time.
    left.swap(groups_);
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  for (const auto& e : left) {
    if (groupAlive(e.pgid)) ::kill(-e.pgid, SIGKILL);
  }
}

void GroupReaper::watch(int pgid, Clock::time_point deadline) {
  // pgid 0 or 1 is refused because kill(-0) signals our own group and kill(-1) signals every
  // process we may signal.
  if (pgid <= 1 || !groupAlive(pgid)) return;
  std::lock_guard lock(mu_);
  if (stopping_) return;
  groups_.push_back({pgid, deadline});
  // The thread is started on the first watch and lives until the reaper goes.
  if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  cv_.notify_all();
}

size_t GroupReaper::watching() const {
  std::lock_guard lock(mu_);
  return groups_.size();
}

void GroupReaper::loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (groups_.empty()) {
      cv_.wait(lock, [&] { return stopping_ || !groups_.empty(); });
      continue;
    }
    const auto now = Clock::now();
    std::erase_if(groups_, [&](const Entry& e) {
      if (!groupAlive(e.pgid)) return true;
      if (now < e.deadline) return false;
      ::kill(-e.pgid, SIGKILL);
      return true;
    });
    auto next = now + poll_;
    for (const auto& e : groups_) next = std::min(next, e.deadline);
    // Sleeps until the nearest deadline or one poll interval, whichever is sooner: with a 250 ms
    // poll and a deadline 100 ms away, it wakes after 100 ms.
    cv_.wait_until(lock, next, [&] { return stopping_; });
  }
}

}  // namespace pontis::exec
