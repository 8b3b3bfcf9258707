// The tasks of one owner (a session and its features). A task is joined and
// dropped as soon as its function returns (by the set's reaper thread), so a
// long session that serves thousands of requests holds threads only for those
// still running.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/context.hpp"
#include "core/task.hpp"

namespace pontis::feature {

class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { stopAll(); }

  // Runs fn on a task of its own under parent; false (and fn not run) once stopAll began.
  bool spawn(const core::Context& parent, std::function<void(const core::Context&)> fn);
  // Cancels every task and waits for all of them; later spawns are refused.
  void stopAll();
  // Tasks not yet joined: the running ones and those that ended a moment ago.
  size_t size() const;

 private:
  void retire(uint64_t id);
  void reap();

  mutable std::mutex mu_;
  std::condition_variable endedCv_;
  bool closed_ = false;
  uint64_t nextId_ = 0;
  std::unordered_map<uint64_t, core::Task> tasks_;
  // A task cannot join its own thread: the reaper joins those that ended.
  std::vector<core::Task> ended_;
  std::thread reaper_;  // from the first spawn
};

}  // namespace pontis::feature
