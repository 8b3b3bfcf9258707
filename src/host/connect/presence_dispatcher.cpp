#include "host/connect/presence_dispatcher.hpp"

#include "host/connect/connect_request.hpp"

namespace pontis::host {

PresenceDispatcher::~PresenceDispatcher() {
  std::list<core::Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
    current_ = nullptr;
  }
  tasks.clear();  // cancels and joins
}

void PresenceDispatcher::deliver(std::string_view raw) {
  const bool supersedes = isConnectFor(raw, machineUuid_);
  std::lock_guard lock(mu_);
  // One pass reading each task's state once: a task judged running stays in
  // the list (and may be cancelled) even if it finishes in the meantime.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->running()) {
      ++it;
      continue;
    }
    if (&*it == current_) current_ = nullptr;
    it = tasks_.erase(it);
  }
  if (supersedes && current_) current_->cancel();
  tasks_.emplace_back(runCtx_, [h = handler_, msg = std::string(raw)](const core::Context& c) { h(c, msg); });
  if (supersedes) current_ = &tasks_.back();
}

bool PresenceDispatcher::idle() {
  std::lock_guard lock(mu_);
  for (const auto& t : tasks_) {
    if (t.running()) return false;
  }
  return true;
}

}  // namespace pontis::host
