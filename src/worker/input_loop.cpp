#include "worker/input_loop.hpp"

#include <utility>

#include "core/text.hpp"
#include "mq/event_records.hpp"

namespace pontis::worker {

namespace {

class DesktopInjector : public Injector {
 public:
  explicit DesktopInjector(std::shared_ptr<platform::Desktop> desktop) : desktop_(std::move(desktop)) {}
  core::Status injectMouse(const platform::MouseEvent& ev) override { return desktop_->injectMouse(ev); }
  core::Status injectKey(const platform::KeyEvent& ev) override { return desktop_->injectKey(ev); }
  core::Status sendSas() override { return platform::sendSas(); }
  void releaseKeys() override { desktop_->releaseKeys(); }

 private:
  std::shared_ptr<platform::Desktop> desktop_;
};

// The error text with the secret's key taken out.
std::string redacted(const std::string& msg, const std::string& key) {
  const std::string quoted = core::goQuote(key);
  std::string out = msg;
  bool found = false;
  for (size_t at = out.find(quoted); !key.empty() && at != std::string::npos; at = out.find(quoted, at)) {
    out.replace(at, quoted.size(), "[redacted]");
    at += 10;
    found = true;
  }
  return found ? out : "key injection failed: [redacted]";
}

struct Stats {
  int64_t received = 0;
  int64_t injectErrs = 0;
  std::optional<std::string> lastErr;
};

}  // namespace

std::shared_ptr<Injector> desktopInjector(std::shared_ptr<platform::Desktop> desktop) {
  return std::make_shared<DesktopInjector>(std::move(desktop));
}

void runInputLoop(const core::Context& ctx, feature::InputQueue& queue, const InputLoopOptions& opts) {
  Injector& inj = *opts.injector;
  Stats st;
  auto nextDiag = core::SteadyClock::now() + opts.diagEvery;

  auto handle = [&](const feature::InputEvent& ev) {
    ++st.received;
    if (feature::inputSuppressed()) return;
    core::Status r;
    switch (ev.kind) {
      case feature::InputKind::kSas:
        if (auto s = inj.sendSas(); !s) {
          opts.log.warn("SendSAS failed", {{"error", s.error()}});
          if (opts.emit) (void)opts.emit("sas_error", mq::encode(mq::SasError{opts.sessionId, s.error().message()}));
        }
        return;
      case feature::InputKind::kKey: r = inj.injectKey(ev.key); break;
      case feature::InputKind::kMouse: r = inj.injectMouse(ev.mouse); break;
    }
    if (!r) {
      ++st.injectErrs;
      st.lastErr = ev.secret ? redacted(r.error().message(), ev.key.key) : r.error().message();
    }
  };

  for (;;) {
    core::Timer diag(nextDiag);
    const int which = core::waitFirst({&ctx.doneSource(), &queue.readable(), &diag});
    if (which == 0) break;
    if (which == 1) {
      if (auto ev = queue.tryRecv()) handle(*ev);
      continue;
    }
    opts.log.info("input diag", {{"session", opts.sessionId},
                                 {"received", st.received},
                                 {"injectErrs", st.injectErrs},
                                 {"lastErr", st.lastErr.value_or("<nil>")},
                                 {"cursor", "0,0"},
                                 {"sessions", ""}});
    st = Stats{};
    nextDiag += opts.diagEvery;
    if (nextDiag <= core::SteadyClock::now()) nextDiag = core::SteadyClock::now() + opts.diagEvery;
  }
  inj.releaseKeys();
}

}  // namespace pontis::worker
