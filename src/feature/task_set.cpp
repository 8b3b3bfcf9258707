#include "feature/task_set.hpp"

#include <utility>

namespace pontis::feature {

bool TaskSet::spawn(const core::Context& parent, std::function<void(const core::Context&)> fn) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  const uint64_t id = nextId_++;
  // retire() takes the lock, so the task finds itself in the map even if fn returns at once.
  tasks_.emplace(id, core::Task(parent, [this, id, fn = std::move(fn)](const core::Context& c) {
                   fn(c);
                   retire(id);
                 }));
  return true;
}

void TaskSet::retire(uint64_t id) {
  std::optional<core::Task> previous;
  {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return;  // stopAll holds it and joins it
    previous.swap(ended_);
    ended_.emplace(std::move(it->second));
    tasks_.erase(it);
  }
  // Its function has returned, so this join is short.
  if (previous) previous->join();
}

void TaskSet::stopAll() {
  std::unordered_map<uint64_t, core::Task> tasks;
  std::optional<core::Task> ended;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    tasks.swap(tasks_);
    ended.swap(ended_);
  }
  for (auto& [id, t] : tasks) t.cancel();
  tasks.clear();  // joins
  // Joined last: a task that ended just now may still be joining the one before it.
  ended.reset();
}

size_t TaskSet::size() const {
  std::lock_guard lock(mu_);
  return tasks_.size() + (ended_ ? 1 : 0);
}

}  // namespace pontis::feature
