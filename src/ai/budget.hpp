// The step and active-time limits of one assistant run. Time spent waiting for
// the person is not active time.
#pragma once

#include <string>

#include "ai/loop_types.hpp"

namespace pontis::ai {

class Budget {
 public:
  Budget(int maxSteps, int maxSeconds, const Clock& clock);

  void countStep() { ++steps_; }
  int steps() const { return steps_; }
  // "steps", "time" or empty.
  std::string reason() const;
  // The person-facing text for a reached limit.
  std::string stopText() const;
  // Runs fn and leaves its duration out of the active time.
  void waiting(const std::function<void()>& fn);
  core::Duration active() const;

 private:
  int maxSteps_, maxSeconds_;
  const Clock& clock_;
  core::TimePoint start_;
  int steps_ = 0;
  core::Duration waited_{};
};

}  // namespace pontis::ai
