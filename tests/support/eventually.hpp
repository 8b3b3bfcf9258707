// Polls a condition until it holds or a time limit passes.
#pragma once

#include <chrono>
#include <thread>

namespace pontis::testing {

// True as soon as pred() is; after `limit`, whatever pred() says last.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(poll);
  }
  return pred();
}

}  // namespace pontis::testing
