/*
 * Sets up a session's live phase as a cancellable child context, with a task that runs the end
 * watch; the destructor tears both down.
 */
#include "host/connect/live_session.hpp"

namespace pontis::host {

EndWatch endOnRequest(StatusUi& ui, const core::Logger& log, std::string message) {
  return [&ui, log, message = std::move(message)](const core::Context& ctx, const core::CancelFn& end) {
    // Index 0 is the person's end request. If the context ends first, nothing is logged and end is
    // not called.
    if (core::waitFirst({&ui.endRequested(), &ctx.doneSource()}) == 0) {
      log.info(message);
      end();
    }
  };
}

LiveSession::LiveSession(const core::Context& parent, StatusUi* ui, EndWatch watch, bool drainSignals) {
  if (ui != nullptr) {
    ui->setPhase(UiPhase::kLive);
    ui->show(kLiveLabel);
  }
  // The watcher gets its own copy of end_, so it can end the child context without reaching back
  // into this object.
  std::tie(ctx_, end_) = core::withCancel(parent);
  if (drainSignals && ui != nullptr) ui->drainSignals();
  watcher_ = core::Task(ctx_, [watch = std::move(watch), end = end_](const core::Context& c) { watch(c, end); });
}

LiveSession::~LiveSession() {
  // Cancels before stopping, so a watch that is blocked on the context wakes up and can be joined.
  end_();
  watcher_.stop();
}

}  // namespace pontis::host
