// The browser runner's pure rules: which requests are acceptable, the line the
// person sees for an action, the texts and classes of errors, and the forms in
// which requests and results reach the log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "browser/browser_records.hpp"
#include "browser/outline.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace pontis::browser {

inline constexpr const char* kErrMissingRef = "missing ref";
inline constexpr const char* kErrSelectValue = "select needs a value";
inline constexpr const char* kErrNavigateUrl = "navigate needs an http or https url";
inline constexpr const char* kErrUnknownAction = "unknown action";
inline constexpr const char* kErrLaunch = "could not start the browser";
inline constexpr const char* kErrClosed = "the browser was closed";
inline constexpr const char* kErrTooLarge = "the page is too large to read";
inline constexpr const char* kErrTimedOut = "timed out";
inline constexpr const char* kDialogPrefix =
    "a dialog is open in the browser and must be answered on the screen first: ";

// The action trimmed and in lower case.
std::string browserAction(std::string_view action);

// "" when the request may go on, else the error text.
std::string browserValidate(const BrowserRun& req);

// The trimmed address, and whether it is an http or https address with a host.
std::pair<std::string, bool> browserCheckURL(std::string_view url);

// White space collapsed and trimmed; more than `limit` code points are cut to
// that many followed by "…".
std::string browserShort(std::string_view text, size_t limit);

// The line shown to the person for the action (never the typed text).
std::string browserLabel(const OutlineRef& ref, const BrowserRun& req);

core::Error browserDialogError(std::string_view message, const Redactor& redact);

// The text for the AI of an action's error; actionCtx is the context the action ran under.
std::string browserErrorText(const core::Context& actionCtx, const core::Error& err);

// The error's class for the log ("" without error).
std::string browserErrorClass(const BrowserResult& res);

// What the log shows of a request: never the plain text nor the value.
struct BrowserRequestLog {
  std::string id;
  std::string action;  // as received
  std::string url;     // in the command log form
  int64_t ref = 0;
  std::string key;
  bool sealed = false;
};
BrowserRequestLog browserLogRequest(const BrowserRun& req);

struct BrowserResultLog {
  std::string id;
  bool ok = false;
  bool denied = false;
  bool truncated = false;
  int64_t outlineChars = 0;
  std::string error;  // the class, not the text
};
BrowserResultLog browserLogResult(const BrowserResult& res);

}  // namespace pontis::browser
