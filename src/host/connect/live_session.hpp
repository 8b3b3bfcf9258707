// The live phase of a session this process serves, whichever way it came
// (a connect request, a support request, the standing PIN): the label the
// person sees, and a context that ends when they (or the tray) ask to end it.
#pragma once

#include <functional>
#include <string>

#include "core/context.hpp"
#include "core/log.hpp"
#include "core/task.hpp"
#include "host/connect/status_ui.hpp"

namespace pontis::host {

inline constexpr const char* kLiveLabel = "Live — remote support in progress";

// Watches for the end of a live session until ctx ends; calls `end` to end it.
using EndWatch = std::function<void(const core::Context& ctx, const core::CancelFn& end)>;

// The person's end request on `ui`, logged with `message`.
EndWatch endOnRequest(StatusUi& ui, const core::Logger& log, std::string message);

class LiveSession {
 public:
  // Puts `ui` (when given) in the live phase with kLiveLabel, then starts
  // `watch`; with `drainSignals`, an end or cancel clicked before now is
  // dropped first, so it cannot end this session.
  LiveSession(const core::Context& parent, StatusUi* ui, EndWatch watch, bool drainSignals);
  // Ends the session's context and waits for the watch.
  ~LiveSession();
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  const core::Context& context() const { return ctx_; }
  const core::CancelFn& end() const { return end_; }

 private:
  core::Context ctx_;
  core::CancelFn end_;
  core::Task watcher_;
};

}  // namespace pontis::host
