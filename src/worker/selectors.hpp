// The frame width ladder that the handlers and the capture loop share, and
// the frame hash.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <utility>

namespace pontis::worker {

inline constexpr std::array<int, 5> kWidthLadder{800, 1024, 1280, 1600, 1920};
inline constexpr int kWidestStep = static_cast<int>(kWidthLadder.size()) - 1;

// Frame width: a ladder step while automatic, else a pinned width (0 = full size).
class ResSel {
 public:
  // Automatic at the widest step when maxWidth < 1, otherwise pinned to it.
  explicit ResSel(int maxWidth);

  int width() const;
  std::pair<bool, int> autoIdx() const;
  // Moves the ladder only while automatic; out-of-range steps are clamped.
  void autoStep(int idx);
  void pin(int width);
  void toAuto();

 private:
  mutable std::mutex mu_;
  bool auto_ = true;
  int idx_ = kWidestStep;
  int pinned_ = 0;
};

// 64-bit FNV-1a.
uint64_t frameHash(std::string_view bytes);

}  // namespace pontis::worker
