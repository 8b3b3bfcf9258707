// The browser records on the wire: "browser.run" in, "browser.result" out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "exec/seal.hpp"

namespace pontis::browser {

struct BrowserRun {
  std::string sessionId;
  std::string id;
  std::string action;
  std::string url;
  int64_t ref = 0;  // BrowserRef: 0 none, -1 unreadable
  std::string text;
  std::optional<exec::Sealed> textSealed;  // replaces text when present
  std::string value;
  std::string key;
};

struct BrowserResult {
  std::string sessionId;
  std::string id;
  bool ok = false;
  std::string error;
  bool denied = false;
  std::string url;
  std::string title;
  std::string outline;
  bool truncated = false;
};

// A reference as sent: a number, or a number in a string (white space and
// double quotes around it dropped); null or nothing is 0, anything else -1.
int64_t readBrowserRef(std::string_view rawJson);

core::Result<BrowserRun> decodeBrowserRun(std::string_view json);
std::string encodeBrowserRun(const BrowserRun& r);
core::Result<BrowserResult> decodeBrowserResult(std::string_view json);
std::string encodeBrowserResult(const BrowserResult& r);

}  // namespace pontis::browser
