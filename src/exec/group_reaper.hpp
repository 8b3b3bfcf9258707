// Ends what a command left running in the background once its time is up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace pontis::exec {

// Watches process groups of finished commands: a group still alive at its
// deadline is killed; an empty group is forgotten at once (so its number,
// once reused, is never signalled). Every watched group is killed when the
// reaper goes.
class GroupReaper {
 public:
  using Clock = std::chrono::steady_clock;
  explicit GroupReaper(std::chrono::milliseconds poll = std::chrono::milliseconds(250)) : poll_(poll) {}
  ~GroupReaper();
  GroupReaper(const GroupReaper&) = delete;
  GroupReaper& operator=(const GroupReaper&) = delete;

  // Watches the group when it still has members.
  void watch(int pgid, Clock::time_point deadline);
  size_t watching() const;

 private:
  struct Entry {
    int pgid;
    Clock::time_point deadline;
  };
  void loop();

  std::chrono::milliseconds poll_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> groups_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace pontis::exec
