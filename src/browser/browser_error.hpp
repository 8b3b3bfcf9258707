// Errors whose whole text is already meant for the person and the AI; the
// runner reports them unchanged and translates every other error.
#pragma once

#include <string>

#include "core/error.hpp"

namespace pontis::browser {

struct BrowserErrorMark : core::ErrorDetail {};

inline core::Error browserError(std::string text) {
  return core::Error(std::move(text)).withDetail(std::make_shared<BrowserErrorMark>());
}
inline bool isBrowserError(const core::Error& err) { return core::as<BrowserErrorMark>(err) != nullptr; }

inline constexpr const char* kNoPageText = "no page is open — navigate first";
inline constexpr const char* kPageChangedText = "the page changed — take a snapshot";
inline constexpr const char* kUnknownRefText = "unknown ref — take a snapshot";

}  // namespace pontis::browser
