/*
 * Budget counts the steps the caller reports through countStep. It measures active time as elapsed
 * clock time minus the time spent in calls wrapped by waiting. reason tests the step limit before
 * the time limit, so a run that has reached both reports "steps". A limit of zero or less is
 * switched off.
 */
#include "ai/budget.hpp"

#include <fmt/format.h>

namespace pontis::ai {

Budget::Budget(int maxSteps, int maxSeconds, const Clock& clock)
    : maxSteps_(maxSteps), maxSeconds_(maxSeconds), clock_(clock), start_(clock.now()) {}

core::Duration Budget::active() const { return clock_.now() - start_ - waited_; }

std::string Budget::reason() const {
  if (maxSteps_ > 0 && steps_ >= maxSteps_) return "steps";
  if (maxSeconds_ > 0 && active() >= std::chrono::seconds(maxSeconds_)) return "time";
  return {};
}

std::string Budget::stopText() const {
  if (reason() == "steps") return fmt::format("Stopped — reached the {}-step limit before finishing.", maxSteps_);
  // A whole number of minutes prints as minutes and anything else as seconds: 120 gives "2-minute"
  // and 90 gives "90-second".
  if (maxSeconds_ % 60 == 0) {
    return fmt::format("Stopped — reached the {}-minute limit before finishing.", maxSeconds_ / 60);
  }
  return fmt::format("Stopped — reached the {}-second limit before finishing.", maxSeconds_);
}

void Budget::waiting(const std::function<void()>& fn) {
  const auto t0 = clock_.now();
  fn();
  const auto d = clock_.now() - t0;
  // A clock that reads earlier after fn adds nothing, so waited_ only grows.
  if (d > core::Duration::zero()) waited_ += d;
}

}  // namespace pontis::ai
