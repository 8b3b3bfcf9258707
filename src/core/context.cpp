#include "core/context.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace pontis::core {
namespace detail {

struct ContextState : Waitable {
  mutable std::mutex mu;
  const Sentinel* reason = nullptr;  // set once when done
  std::optional<TimePoint> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  // The callback running now, and the thread running them: a release waits for
  // its callback to return, unless that thread itself releases.
  uint64_t runningId = 0;
  std::thread::id runner;
  std::condition_variable ran;
  DoneCallback parentLink;  // keeps this context tied to its parent

  bool ready() const override {
    std::lock_guard lock(mu);
    return reason != nullptr;
  }

  void cancel(const Sentinel& why) {
    {
      std::lock_guard lock(mu);
      if (reason != nullptr) return;
      reason = &why;
      runner = std::this_thread::get_id();
    }
    notifyWaiters();
    // One at a time, each taken out under the lock: a callback released before
    // its turn never runs, one released during its run is waited for.
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu);
        runningId = 0;
        ran.notify_all();
        if (callbacks.empty()) {
          runner = std::thread::id();
          return;
        }
        auto it = callbacks.begin();
        runningId = it->first;
        fn = std::move(it->second);
        callbacks.erase(it);
      }
      fn();
    }
  }

  // Answers 0 when the context already ended (and then runs fn at once).
  uint64_t addCallback(std::function<void()> fn) {
    {
      std::lock_guard lock(mu);
      if (reason == nullptr) {
        uint64_t id = nextId++;
        callbacks.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  void removeCallback(uint64_t id) {
    std::unique_lock lock(mu);
    if (callbacks.erase(id) != 0) return;
    if (runner == std::this_thread::get_id()) return;
    ran.wait(lock, [&] { return runningId != id; });
  }
};

namespace {

// One thread for the whole process fires context deadlines.
class DeadlineService {
 public:
  static DeadlineService& instance() {
    static auto* svc = new DeadlineService();  // lives for the process; never joined
    return *svc;
  }

  void schedule(TimePoint at, std::weak_ptr<ContextState> ctx) {
    {
      std::lock_guard lock(mu_);
      queue_.push(Entry{at, std::move(ctx)});
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    TimePoint at;
    std::weak_ptr<ContextState> ctx;
    bool operator>(const Entry& o) const { return at > o.at; }
  };

  DeadlineService() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      TimePoint at = queue_.top().at;
      if (SteadyClock::now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      Entry e = queue_.top();
      queue_.pop();
      lock.unlock();
      if (auto s = e.ctx.lock()) s->cancel(kDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
};

}  // namespace
}  // namespace detail

DoneCallback& DoneCallback::operator=(DoneCallback&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

DoneCallback::~DoneCallback() { release(); }

// Once this returns the callback is not running (nor will it run), unless it is
// the callback itself, or another on the cancelling thread, that releases.
void DoneCallback::release() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) s->removeCallback(id_);
  id_ = 0;
  state_.reset();
}

Context Context::background() {
  static const std::shared_ptr<detail::ContextState> kRoot = std::make_shared<detail::ContextState>();
  return Context(kRoot);
}

bool Context::done() const { return s_->ready(); }

Error Context::err() const {
  std::lock_guard lock(s_->mu);
  return s_->reason ? Error(*s_->reason) : Error();
}

std::optional<TimePoint> Context::deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

const Waitable& Context::doneSource() const { return *s_; }

DoneCallback Context::onDone(std::function<void()> fn) const {
  uint64_t id = s_->addCallback(std::move(fn));
  return id == 0 ? DoneCallback() : DoneCallback(s_, id);
}

bool Context::sleepFor(Duration d) const { return waitFirst({&doneSource()}, d) < 0; }

void CancelFn::operator()() const {
  if (auto s = s_.lock()) s->cancel(kCanceled);
}

std::pair<Context, CancelFn> withCancel(const Context& parent) {
  // Allocated apart from its control block: the deadline queue holds a weak
  // reference until the deadline passes, and with one allocation the whole
  // state would stay behind that long after the context is gone.
  std::shared_ptr<detail::ContextState> child(new detail::ContextState());
  child->deadline = parent.deadline();
  std::weak_ptr<detail::ContextState> weak = child;
  DoneCallback link = parent.onDone([weak, parentState = std::weak_ptr(parent.s_)] {
    auto c = weak.lock();
    auto p = parentState.lock();
    if (!c) return;
    const Sentinel* why = &kCanceled;
    if (p) {
      std::lock_guard lock(p->mu);
      if (p->reason) why = p->reason;
    }
    c->cancel(*why);
  });
  {
    std::lock_guard lock(child->mu);
    child->parentLink = std::move(link);
  }
  return {Context(child), CancelFn(weak)};
}

std::pair<Context, CancelFn> withDeadline(const Context& parent, TimePoint deadline) {
  auto [ctx, cancel] = withCancel(parent);
  auto& s = ctx.s_;
  bool earlier;
  {
    std::lock_guard lock(s->mu);
    earlier = !s->deadline || deadline < *s->deadline;
    if (earlier) s->deadline = deadline;
  }
  if (earlier) {
    if (SteadyClock::now() >= deadline) {
      s->cancel(kDeadlineExceeded);
    } else {
      detail::DeadlineService::instance().schedule(deadline, s);
    }
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFn> withTimeout(const Context& parent, Duration timeout) {
  return withDeadline(parent, SteadyClock::now() + timeout);
}

namespace {

std::atomic<int> gSignalPipeWrite{-1};

void onSignal(int) {
  int fd = gSignalPipeWrite.load();
  if (fd >= 0) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  }
}

struct SignalHookState {
  std::mutex mu;
  int pipeFds[2] = {-1, -1};
  struct sigaction oldInt {
  }, oldTerm{};
  std::thread watcher;
};

SignalHookState& hookState() {
  static SignalHookState s;
  return s;
}

}  // namespace

SignalContext::SignalContext(const Context& parent) {
  std::tie(ctx_, cancel_) = withCancel(parent);
  auto& hs = hookState();
  std::lock_guard lock(hs.mu);
  if (hs.pipeFds[0] >= 0) return;  // one hook per process at a time
  if (::pipe2(hs.pipeFds, O_CLOEXEC) != 0) return;
  gSignalPipeWrite.store(hs.pipeFds[1]);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &hs.oldInt);
  sigaction(SIGTERM, &sa, &hs.oldTerm);
  int rfd = hs.pipeFds[0];
  CancelFn cancel = cancel_;
  hs.watcher = std::thread([rfd, cancel] {
    char b;
    // A byte means a signal; end of file means the hook was released.
    while (::read(rfd, &b, 1) == 1) cancel();
  });
  installed_ = true;
}

SignalContext::~SignalContext() { release(); }

void SignalContext::release() {
  if (!installed_) return;
  installed_ = false;
  auto& hs = hookState();
  std::lock_guard lock(hs.mu);
  sigaction(SIGINT, &hs.oldInt, nullptr);
  sigaction(SIGTERM, &hs.oldTerm, nullptr);
  gSignalPipeWrite.store(-1);
  ::close(hs.pipeFds[1]);
  if (hs.watcher.joinable()) hs.watcher.join();
  ::close(hs.pipeFds[0]);
  hs.pipeFds[0] = hs.pipeFds[1] = -1;
}

}  // namespace pontis::core
