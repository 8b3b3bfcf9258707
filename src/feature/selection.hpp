// What the capture loop shares with the handlers and the features: the
// displayed monitor and the latest frame.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pontis::feature {

class MonitorSel {
 public:
  explicit MonitorSel(int id) : id_(id) {}
  int get() const {
    std::lock_guard lock(mu_);
    return id_;
  }
  void set(int id) {
    std::lock_guard lock(mu_);
    id_ = id;
  }

 private:
  mutable std::mutex mu_;
  int id_;
};

// The latest JPEG and its display; both sides copy, so no buffer is shared.
class FrameHolder {
 public:
  void set(std::string_view jpeg, int display);
  std::pair<std::optional<std::string>, int> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> jpeg_;
  int display_ = 0;
};

}  // namespace pontis::feature
