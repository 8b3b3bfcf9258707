#include "feature/task_set.hpp"

#include <utility>

namespace pontis::feature {

bool TaskSet::spawn(const core::Context& parent, std::function<void(const core::Context&)> fn) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  if (!reaper_.joinable()) reaper_ = std::thread([this] { reap(); });
  const uint64_t id = nextId_++;
  // retire() takes the lock, so the task finds itself in the map even if fn returns at once.
  tasks_.emplace(id, core::Task(parent, [this, id, fn = std::move(fn)](const core::Context& c) {
                   fn(c);
                   retire(id);
                 }));
  return true;
}

void TaskSet::retire(uint64_t id) {
  {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return;  // stopAll holds it and joins it
    ended_.push_back(std::move(it->second));
    tasks_.erase(it);
  }
  endedCv_.notify_one();
}

void TaskSet::reap() {
  std::unique_lock lock(mu_);
  for (;;) {
    endedCv_.wait(lock, [&] { return !ended_.empty() || closed_; });
    if (ended_.empty()) return;  // closed, and nothing left to join
    std::vector<core::Task> batch;
    batch.swap(ended_);
    lock.unlock();
    batch.clear();  // joins: their functions have returned, so this is short
    lock.lock();
  }
}

void TaskSet::stopAll() {
  std::unordered_map<uint64_t, core::Task> tasks;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    tasks.swap(tasks_);
  }
  for (auto& [id, t] : tasks) t.cancel();
  tasks.clear();  // joins
  endedCv_.notify_one();
  // The reaper joins what ended before the stop, then returns.
  if (reaper_.joinable()) reaper_.join();
}

size_t TaskSet::size() const {
  std::lock_guard lock(mu_);
  return tasks_.size() + ended_.size();
}

}  // namespace pontis::feature
