/*
 * Pure rules for browser requests: checking a request, building the line shown for an action,
 * turning errors into texts and log classes, and shaping requests and results for the log. Each
 * function compares the action only after browserAction has trimmed and lowered it.
 * browserCheckURL serves both validation and the navigate label, so both see the same trimmed
 * address. The runner calls browserValidate before anything else and browserLabel only after
 * consent.
 */
#include "browser/browser_rules.hpp"

#include "browser/browser_error.hpp"
#include "browser/cdp_client.hpp"
#include "browser/key_table.hpp"
#include "core/text.hpp"
#include "exec/exec_runner.hpp"
#include "exec/log_form.hpp"
#include "net/url.hpp"

namespace pontis::browser {
namespace {

constexpr size_t kLabelNameLimit = 80;
constexpr size_t kLabelUrlLimit = 200;
constexpr size_t kDialogTextLimit = 200;

// The element's name, or its role when the name is empty after white space is collapsed, shortened
// to 80 code points and quoted.
std::string labelTarget(const OutlineRef& ref) {
  std::string name = browserShort(ref.name, kLabelNameLimit);
  if (name.empty()) name = browserShort(ref.role, kLabelNameLimit);
  return core::goQuote(name);
}

}  // namespace

std::string browserAction(std::string_view action) { return core::asciiLower(core::trimSpace(action)); }

// Only the request's own fields are checked; whether the ref exists in the last outline is left to
// the runner. Example: action " Fill " with ref 0 becomes "fill" and gives kErrMissingRef.
std::string browserValidate(const BrowserRun& req) {
  const std::string action = browserAction(req.action);
  if (action == "back" || action == "snapshot") return "";
  if (action == "fill" || action == "click") return req.ref == 0 ? kErrMissingRef : "";
  if (action == "select") {
    if (req.ref == 0) return kErrMissingRef;
    return req.value.empty() ? kErrSelectValue : "";
  }
  if (action == "press") return lookupKey(req.key) ? "" : kUnsupportedKeyText;
  if (action == "navigate") return browserCheckURL(req.url).second ? "" : kErrNavigateUrl;
  return kErrUnknownAction;
}

std::pair<std::string, bool> browserCheckURL(std::string_view url) {
  std::string trimmed(core::trimSpace(url));
  auto u = net::parseUrl(trimmed);
  const bool ok = u && !u->hostname().empty() && (u->scheme == "http" || u->scheme == "https");
  return {std::move(trimmed), ok};
}

// core::fields splits on white space, so each run of it becomes one space and the ends are
// dropped. Example with limit 5: "a  b\ncdefg" joins to "a b cdefg", which is 9 code points, so it
// is cut to "a b c…".
std::string browserShort(std::string_view text, size_t limit) {
  std::string joined;
  for (auto piece : core::fields(text)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(piece);
  }
  if (core::runeCount(joined) <= limit) return joined;
  std::string cut(core::truncateRunes(joined, limit));
  cut += "…";
  return cut;
}

// The typed text never appears. A select shows its value, a navigate address goes through the
// command log form, and an unlisted action shows only its name.
std::string browserLabel(const OutlineRef& ref, const BrowserRun& req) {
  const std::string action = browserAction(req.action);
  if (action == "fill") return "browser: fill " + labelTarget(ref);
  if (action == "click") return "browser: click " + labelTarget(ref);
  if (action == "press") {
    auto key = lookupKey(req.key);
    return "browser: press " + std::string(key ? key->key : "");
  }
  if (action == "select") {
    return "browser: select " + core::goQuote(browserShort(req.value, kLabelNameLimit)) + " in " + labelTarget(ref);
  }
  if (action == "navigate") {
    return "browser: navigate " + browserShort(exec::execLogCommand(browserCheckURL(req.url).first), kLabelUrlLimit);
  }
  return "browser: " + action;
}

// Double quotes become single ones so the message cannot end its quoted part early; the prefix
// lets browserErrorClass class it as "dialog".
core::Error browserDialogError(std::string_view message, const Redactor& redact) {
  std::string text = outlineCleanText(redact, message, kDialogTextLimit);
  for (char& c : text) {
    if (c == '"') c = '\'';
  }
  return browserError(std::string(kDialogPrefix) + "\"" + text + "\"");
}

// Earlier checks win, so an error built by browserError keeps its own text even when the context
// has also ended.
std::string browserErrorText(const core::Context& actionCtx, const core::Error& err) {
  if (isBrowserError(err)) return err.message();
  if (isCdpSizeLimit(err)) return kErrTooLarge;
  if (isCdpClosed(err)) return kErrClosed;
  if (core::is(err, core::kDeadlineExceeded) || actionCtx.done()) return kErrTimedOut;
  if (const auto* cdp = core::as<CdpError>(err); cdp != nullptr) return "browser error: " + cdp->message;
  return "browser error: " + err.message();
}

// Denied wins over the text, and exact texts are checked before prefixes; a text that matches
// nothing is "rejected".
std::string browserErrorClass(const BrowserResult& res) {
  if (res.error.empty()) return "";
  if (res.denied) return "denied";
  static const std::pair<std::string_view, std::string_view> kExact[] = {
      {exec::kErrBusy, "busy"},
      {exec::kErrConsentTimeout, "consent_timeout"},
      {exec::kErrDecrypt, "decrypt"},
      {kUnknownRefText, "unknown_ref"},
      {kPageChangedText, "page_changed"},
      {kErrTimedOut, "timeout"},
      {kErrClosed, "closed"},
      {kNoPageText, "no_page"},
      {kErrTooLarge, "too_large"},
  };
  for (const auto& [text, cls] : kExact) {
    if (res.error == text) return std::string(cls);
  }
  if (res.error.starts_with(kDialogPrefix)) return "dialog";
  if (res.error.starts_with("net::")) return "navigation";
  if (res.error.starts_with("browser error")) return "protocol";
  return "rejected";
}

BrowserRequestLog browserLogRequest(const BrowserRun& req) {
  return {req.id, req.action, exec::execLogCommand(req.url), req.ref, req.key, req.textSealed.has_value()};
}

// outlineChars counts bytes, not code points.
BrowserResultLog browserLogResult(const BrowserResult& res) {
  return {res.id, res.ok, res.denied, res.truncated, static_cast<int64_t>(res.outline.size()), browserErrorClass(res)};
}

}  // namespace pontis::browser
