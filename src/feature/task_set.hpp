// The tasks of one owner (a session and its features). A task is joined and
// dropped as soon as its function returns, so a long session that serves
// thousands of requests holds threads only for those still running.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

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
  // Tasks not yet joined: the running ones and at most one that has just ended.
  size_t size() const;

 private:
  void retire(uint64_t id);

  mutable std::mutex mu_;
  bool closed_ = false;
  uint64_t nextId_ = 0;
  std::unordered_map<uint64_t, core::Task> tasks_;
  // An ended task cannot join its own thread: the next one to end does, or stopAll.
  std::optional<core::Task> ended_;
};

}  // namespace pontis::feature
