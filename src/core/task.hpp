// A function on its own thread with a context derived from its parent.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "core/context.hpp"
#include "core/wait.hpp"

namespace pontis::core {

class Task {
 public:
  Task() = default;
  Task(const Context& parent, std::function<void(const Context&)> fn) {
    auto [ctx, cancel] = withCancel(parent);
    cancel_ = cancel;
    finished_ = std::make_shared<OneShot>();
    thread_ = std::thread([ctx = ctx, fn = std::move(fn), fin = finished_] {
      fn(ctx);
      fin->fire();
    });
  }
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      stop();
      cancel_ = std::move(o.cancel_);
      finished_ = std::move(o.finished_);
      thread_ = std::move(o.thread_);
    }
    return *this;
  }
  ~Task() { stop(); }

  void cancel() const { cancel_(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Cancels the task's context and waits for it to return.
  void stop() {
    cancel_();
    join();
  }
  bool running() const { return finished_ && !finished_->ready(); }
  // Ready once the function has returned.
  const Waitable& finished() const { return *finished_; }

 private:
  CancelFn cancel_;
  std::shared_ptr<OneShot> finished_;
  std::thread thread_;
};

}  // namespace pontis::core
