// Cancellation tree with deadlines: every long-running task takes a Context
// derived from its role's run context.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/error.hpp"
#include "core/wait.hpp"

namespace pontis::core {

inline constexpr Sentinel kCanceled{"context canceled"};
inline constexpr Sentinel kDeadlineExceeded{"context deadline exceeded"};

namespace detail {
struct ContextState;
}

// Runs a callback once when a context ends; unregisters on destruction.
class DoneCallback {
 public:
  DoneCallback() = default;
  DoneCallback(std::weak_ptr<detail::ContextState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  DoneCallback(DoneCallback&& o) noexcept : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
  DoneCallback& operator=(DoneCallback&& o) noexcept;
  ~DoneCallback();
  void release();

 private:
  std::weak_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root that never ends by itself; a default Context is the root.
  static Context background();
  Context() : Context(background()) {}

  bool done() const;
  // kCanceled or kDeadlineExceeded once done; an empty error before.
  Error err() const;
  std::optional<TimePoint> deadline() const;
  // Ready once the context is done; for waitFirst.
  const Waitable& doneSource() const;
  // `fn` runs once when the context ends (at once, on this thread, if it already has).
  // Callbacks run on the cancelling thread: keep them short, never block.
  [[nodiscard]] DoneCallback onDone(std::function<void()> fn) const;

  // Sleeps for `d`; false when the context ended first.
  bool sleepFor(Duration d) const;

 private:
  friend class CancelFn;
  friend std::pair<Context, class CancelFn> withCancel(const Context&);
  friend std::pair<Context, class CancelFn> withDeadline(const Context&, TimePoint);
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
};

// Cancels its context (and every context derived from it). Copyable; idempotent.
class CancelFn {
 public:
  CancelFn() = default;
  void operator()() const;

 private:
  friend std::pair<Context, CancelFn> withCancel(const Context&);
  friend std::pair<Context, CancelFn> withDeadline(const Context&, TimePoint);
  explicit CancelFn(std::weak_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::weak_ptr<detail::ContextState> s_;
};

std::pair<Context, CancelFn> withCancel(const Context& parent);
std::pair<Context, CancelFn> withDeadline(const Context& parent, TimePoint deadline);
std::pair<Context, CancelFn> withTimeout(const Context& parent, Duration timeout);

// A context cancelled by the first SIGINT or SIGTERM. Releasing the hook (or
// destroying it) restores the signals' previous dispositions.
class SignalContext {
 public:
  explicit SignalContext(const Context& parent);
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;
  const Context& context() const { return ctx_; }
  void release();

 private:
  Context ctx_;
  CancelFn cancel_;
  bool installed_ = false;
};

}  // namespace pontis::core
