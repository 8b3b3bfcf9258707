/*
 * Guards the latest frame and its display with one mutex; set copies the bytes before locking, and
 * get returns a copy under the lock.
 */
#include "feature/selection.hpp"

namespace pontis::feature {

void FrameHolder::set(std::string_view jpeg, int display) {
  std::string copy(jpeg);
  std::lock_guard lock(mu_);
  jpeg_ = std::move(copy);
  display_ = display;
}

std::pair<std::optional<std::string>, int> FrameHolder::get() const {
  std::lock_guard lock(mu_);
  return {jpeg_, display_};
}

}  // namespace pontis::feature
