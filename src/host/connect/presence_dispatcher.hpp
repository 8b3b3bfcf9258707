// The messages of one presence connection: each runs in a task of the
// presence run (a session outlives a dropped presence connection); a connect
// request for this device cancels the one before it on the same connection.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/task.hpp"

namespace pontis::host {

class PresenceDispatcher {
 public:
  using Handler = std::function<void(const core::Context& ctx, std::string_view raw)>;

  PresenceDispatcher(core::Context runCtx, Handler handler, std::string machineUuid)
      : runCtx_(std::move(runCtx)), handler_(std::move(handler)), machineUuid_(std::move(machineUuid)) {}
  // Cancels and joins every task.
  ~PresenceDispatcher();
  PresenceDispatcher(const PresenceDispatcher&) = delete;
  PresenceDispatcher& operator=(const PresenceDispatcher&) = delete;

  void deliver(std::string_view raw);
  bool idle();

 private:
  core::Context runCtx_;
  Handler handler_;
  std::string machineUuid_;
  std::mutex mu_;
  std::list<core::Task> tasks_;
  core::Task* current_ = nullptr;
};

}  // namespace pontis::host
