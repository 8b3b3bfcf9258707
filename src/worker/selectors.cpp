#include "worker/selectors.hpp"

#include <algorithm>

namespace pontis::worker {

ResSel::ResSel(int maxWidth) {
  if (maxWidth >= 1) {
    auto_ = false;
    pinned_ = maxWidth;
  }
}

int ResSel::width() const {
  std::lock_guard lock(mu_);
  return auto_ ? kWidthLadder[static_cast<size_t>(idx_)] : pinned_;
}

std::pair<bool, int> ResSel::autoIdx() const {
  std::lock_guard lock(mu_);
  return {auto_, idx_};
}

void ResSel::autoStep(int idx) {
  std::lock_guard lock(mu_);
  if (auto_) idx_ = std::clamp(idx, 0, kWidestStep);
}

void ResSel::pin(int width) {
  std::lock_guard lock(mu_);
  auto_ = false;
  // A negative width from outside means "no limit", like 0.
  pinned_ = std::max(width, 0);
}

void ResSel::toAuto() {
  std::lock_guard lock(mu_);
  auto_ = true;
}

uint64_t frameHash(std::string_view bytes) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace pontis::worker
