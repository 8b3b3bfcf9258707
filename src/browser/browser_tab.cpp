/*
 * Drives one browser tab through the DevTools protocol client. onEvent keeps, under mu_, counters
 * of loads and main-frame navigations, the ids of in-flight requests, the time of the last network
 * activity and any open JavaScript dialog. settle compares that state with a mark() taken before
 * an action and lets settleVerdict decide when to stop waiting; settleNew polls a fresh page's
 * readyState instead. Element actions go through callOn, which resolves a backend node id to a
 * page object and runs a function on it. A protocol refusal there becomes an unknown-ref or
 * page-changed error rather than a raw protocol error.
 */
#include "browser/browser_tab.hpp"

#include "browser/browser_error.hpp"
#include "browser/key_table.hpp"
#include "browser/tab_scripts.hpp"
#include "core/text.hpp"

namespace pontis::browser {
namespace {

// A failure of the page itself (a protocol error), as opposed to a closed
// connection or an ended context.
bool pageRefused(const core::Error& e) { return isCdpProtocolError(e); }

}  // namespace

// The first matching case wins: a finished load, then network silence of kNetworkQuiet, then the
// fast case, then the overall limit. Silence is measured from the later of start and the last
// network event, so traffic from before the action never counts as silence already passed. The
// fast case applies only when no navigation is expected or seen and nothing is in flight, after
// kFastSettleMin has passed.
SettleVerdict settleVerdict(const SettleSample& s, core::TimePoint start, core::TimePoint now, bool expectNavigation) {
  if (s.loaded) return SettleVerdict::kLoaded;
  const core::TimePoint quietRef = s.lastNet < start ? start : s.lastNet;
  if (now - quietRef >= kNetworkQuiet) return SettleVerdict::kQuiet;
  if (!expectNavigation && !s.navigating && s.inflight == 0 && now - start >= kFastSettleMin &&
      now - quietRef >= kFastSettleQuiet) {
    return SettleVerdict::kFastQuiet;
  }
  if (now - start >= kSettleLimit) return SettleVerdict::kLimit;
  return SettleVerdict::kWait;
}

bool browserSleep(const core::Context& ctx, core::Duration d) { return ctx.sleepFor(d); }

// Each quad is four corners given as eight numbers, x then y. The first quad that is at least one
// unit wide and high gives the centre of its bounding box. Example: [10,20, 30,20, 30,40, 10,40]
// spans x 10–30 and y 20–40, so the centre is (20,30). Malformed or flat quads are skipped, and if
// none is usable the result is nullopt.
std::optional<std::pair<double, double>> quadCentre(const Json& quads) {
  if (!quads.is_array()) return std::nullopt;
  for (const auto& q : quads) {
    if (!q.is_array() || q.size() != 8) continue;
    bool numbers = true;
    for (const auto& v : q) numbers = numbers && v.is_number();
    if (!numbers) continue;
    double minX = q[0].get<double>(), maxX = minX, minY = q[1].get<double>(), maxY = minY;
    for (size_t i = 0; i < 8; i += 2) {
      minX = std::min(minX, q[i].get<double>());
      maxX = std::max(maxX, q[i].get<double>());
      minY = std::min(minY, q[i + 1].get<double>());
      maxY = std::max(maxY, q[i + 1].get<double>());
    }
    if (maxX - minX >= 1 && maxY - minY >= 1) return std::pair{(minX + maxX) / 2, (minY + maxY) / 2};
  }
  return std::nullopt;
}

BrowserTab::BrowserTab(std::shared_ptr<CdpClient> cdp, std::string targetId, std::string sessionId)
    : cdp_(std::move(cdp)), targetId_(std::move(targetId)), sessionId_(std::move(sessionId)) {}

// Frame load events count only for the main frame once it is known; before setMainFrame, every
// frame counts. A dialog opening sends on dialogCh_ and its closing takes that signal back, so the
// signal DialogWatch waits on tracks whether a dialog is open.
void BrowserTab::onEvent(const CdpEvent& ev) {
  const std::string& m = ev.method;
  const auto now = core::SteadyClock::now();
  std::lock_guard lock(mu_);
  if (m == "Page.loadEventFired") {
    ++loads_;
  } else if (m == "Page.frameStartedLoading" || m == "Page.frameStoppedLoading") {
    const std::string frame = strOf(ev.params, "frameId");
    if (frame != mainFrame_ && !mainFrame_.empty()) return;
    if (m == "Page.frameStartedLoading") {
      loading_ = true;
      ++navs_;
    } else {
      loading_ = false;
      ++loads_;
    }
  } else if (m == "Network.requestWillBeSent") {
    inflight_.insert(strOf(ev.params, "requestId"));
    lastNet_ = now;
  } else if (m == "Network.responseReceived" || m == "Network.dataReceived") {
    lastNet_ = now;
  } else if (m == "Network.loadingFinished" || m == "Network.loadingFailed") {
    inflight_.erase(strOf(ev.params, "requestId"));
    lastNet_ = now;
  } else if (m == "Page.javascriptDialogOpening") {
    dialog_ = strOf(ev.params, "message");
    hasDialog_ = true;
    dialogCh_.trySend(std::monostate{});
  } else if (m == "Page.javascriptDialogClosed") {
    dialog_.clear();
    hasDialog_ = false;
    dialogCh_.tryRecv();
  }
}

std::optional<std::string> BrowserTab::dialogOpen() const {
  std::lock_guard lock(mu_);
  if (!hasDialog_) return std::nullopt;
  return dialog_;
}

std::pair<int64_t, int64_t> BrowserTab::mark() const {
  std::lock_guard lock(mu_);
  return {loads_, navs_};
}

void BrowserTab::setMainFrame(std::string id) {
  std::lock_guard lock(mu_);
  mainFrame_ = std::move(id);
}

std::string BrowserTab::mainFrame() const {
  std::lock_guard lock(mu_);
  return mainFrame_;
}

// loaded needs a load after the mark with nothing still loading; navigating means any navigation
// after the mark, or a load in progress. A finished load is followed by a further kLoadGrace wait,
// and an ended context returns kWait.
SettleVerdict BrowserTab::settle(const core::Context& ctx, std::pair<int64_t, int64_t> marked, bool expectNavigation) {
  const auto start = core::SteadyClock::now();
  for (;;) {
    SettleSample s;
    {
      std::lock_guard lock(mu_);
      s.loaded = loads_ > marked.first && !loading_;
      s.navigating = navs_ > marked.second || loading_;
      s.inflight = inflight_.size();
      s.lastNet = lastNet_;
    }
    const auto verdict = settleVerdict(s, start, core::SteadyClock::now(), expectNavigation);
    if (verdict == SettleVerdict::kLoaded) {
      browserSleep(ctx, kLoadGrace);
      return verdict;
    }
    if (verdict != SettleVerdict::kWait) return verdict;
    if (!browserSleep(ctx, kSettleTick)) return SettleVerdict::kWait;
  }
}

// Polls readyState and the address together as one "state href" string, split at the first space.
// It is done when the state is complete on a real address. A complete about:blank is accepted only
// after kBlankPageCutoff. Failed calls are retried until kNewPageLimit passes or the context ends.
void BrowserTab::settleNew(const core::Context& ctx) {
  const auto start = core::SteadyClock::now();
  for (;;) {
    auto r = call(ctx, "Runtime.evaluate",
                  {{"expression", "document.readyState + ' ' + location.href"}, {"returnByValue", true}});
    if (r) {
      const std::string s = r->is_object() && r->contains("result") ? strOf((*r)["result"], "value") : "";
      const size_t sp = s.find(' ');
      const std::string state = s.substr(0, sp);
      const std::string href = sp == std::string::npos ? "" : s.substr(sp + 1);
      if (state == "complete" && !href.empty() && href != "about:blank") {
        browserSleep(ctx, kLoadGrace);
        return;
      }
      if (state == "complete" && core::SteadyClock::now() - start >= kBlankPageCutoff) return;
    }
    if (core::SteadyClock::now() - start >= kNewPageLimit) return;
    if (!browserSleep(ctx, kNewPagePoll)) return;
  }
}

// The page's errorText, or "" when the answer has none; only a failed protocol call is returned as
// an error.
core::Result<std::string> BrowserTab::navigate(const core::Context& ctx, const std::string& url) {
  auto r = call(ctx, "Page.navigate", {{"url", url}});
  if (!r) return std::unexpected(r.error());
  return strOf(*r, "errorText");
}

// Needs a current index of at least 1 that lies within the entries. Example: currentIndex 2 of 3
// entries goes to entry 1's id; an entry without an integer id sends 0.
core::Status BrowserTab::back(const core::Context& ctx) {
  auto r = call(ctx, "Page.getNavigationHistory");
  if (!r) return std::unexpected(r.error());
  int64_t current = -1;
  const Json* entries = nullptr;
  if (r->is_object()) {
    if (auto it = r->find("currentIndex"); it != r->end() && it->is_number_integer()) current = it->get<int64_t>();
    if (auto it = r->find("entries"); it != r->end() && it->is_array()) entries = &*it;
  }
  const int64_t count = entries ? static_cast<int64_t>(entries->size()) : 0;
  if (current <= 0 || current >= count) return core::fail(browserError("there is no earlier page"));
  const Json& prev = (*entries)[static_cast<size_t>(current - 1)];
  int64_t id = 0;
  if (prev.is_object() && prev.contains("id") && prev["id"].is_number_integer()) id = prev["id"].get<int64_t>();
  auto n = call(ctx, "Page.navigateToHistoryEntry", {{"entryId", id}});
  if (!n) return std::unexpected(n.error());
  return core::ok();
}

// Only the referenced node's own accessibility entry is asked for: the whole
// tree of a large page takes the browser seconds to build, one node a few
// milliseconds, and the answer is the same.
core::Status BrowserTab::verify(const core::Context& ctx, const Redactor& redact, const OutlineRef& ref) {
  auto r =
      call(ctx, "Accessibility.getPartialAXTree", {{"backendNodeId", ref.backendNodeId}, {"fetchRelatives", false}});
  if (!r) {
    if (pageRefused(r.error())) return core::fail(browserError(kPageChangedText));
    return std::unexpected(r.error());
  }
  // Only the first entry with the ref's backend id is judged. It must be shown and must have the
  // role and the cleaned, redacted name the outline recorded; anything else means the page
  // changed.
  for (const auto& n : decodeAxNodes(*r)) {
    if (n.backendId != ref.backendNodeId) continue;
    if (!n.ignored && outlineShownRole(n.role) == ref.role &&
        outlineCleanText(redact, n.name, kOutlineTextLimit) == ref.name) {
      return core::ok();
    }
    break;
  }
  return core::fail(browserError(kPageChangedText));
}

// Real mouse events at the element's centre are preferred. The scripted click is used when
// scrolling is refused or no usable quad is found, but not when the context has ended or the
// connection has closed, since the script could not run either.
core::Status BrowserTab::click(const core::Context& ctx, int64_t backendNodeId) {
  auto fallback = [&]() -> core::Status {
    auto r = callOn(ctx, backendNodeId, kClickFunction, {});
    if (!r) return std::unexpected(r.error());
    return core::ok();
  };
  auto s = call(ctx, "DOM.scrollIntoViewIfNeeded", {{"backendNodeId", backendNodeId}});
  if (!s) {
    if (pageRefused(s.error())) return fallback();
    return std::unexpected(s.error());
  }
  auto q = call(ctx, "DOM.getContentQuads", {{"backendNodeId", backendNodeId}});
  if (!q) {
    if (ctx.done() || isCdpClosed(q.error())) return std::unexpected(q.error());
    return fallback();
  }
  const auto point = q->is_object() && q->contains("quads") ? quadCentre((*q)["quads"]) : std::nullopt;
  if (!point) return fallback();
  const auto [x, y] = *point;
  // Move to the point, then press and release the left button once there.
  for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
    Json p = {{"type", type}, {"x", x}, {"y", y}};
    if (std::string_view(type) != "mouseMoved") {
      p["button"] = "left";
      p["clickCount"] = 1;
    }
    auto r = call(ctx, "Input.dispatchMouseEvent", p);
    if (!r) return std::unexpected(r.error());
  }
  return core::ok();
}

// Arguments go to the function as string values, and the result comes back by value. A page
// exception is an error, and a non-string result is "".
core::Result<std::string> BrowserTab::callOn(const core::Context& ctx, int64_t backendNodeId,
                                             const std::string& function, const std::vector<std::string>& args) {
  auto resolved = call(ctx, "DOM.resolveNode", {{"backendNodeId", backendNodeId}});
  if (!resolved) {
    if (pageRefused(resolved.error())) return core::fail(browserError(kUnknownRefText));
    return std::unexpected(resolved.error());
  }
  std::string objectId;
  if (resolved->is_object() && resolved->contains("object")) objectId = strOf((*resolved)["object"], "objectId");
  Json arguments = Json::array();
  for (const auto& a : args) arguments.push_back({{"value", a}});
  auto r = call(
      ctx, "Runtime.callFunctionOn",
      {{"objectId", objectId}, {"functionDeclaration", function}, {"arguments", arguments}, {"returnByValue", true}});
  if (!r) return std::unexpected(r.error());
  if (r->is_object() && r->contains("exceptionDetails")) return core::fail(browserError("the page raised an error"));
  if (r->is_object() && r->contains("result")) {
    const Json& res = (*r)["result"];
    if (res.is_object() && res.contains("value") && res["value"].is_string()) return res["value"].get<std::string>();
  }
  return std::string();
}

// kFillFunction answers with one word: "set" means the fill is done, and "typed" means the text is
// then inserted as typed input. Any other answer becomes an error text.
core::Status BrowserTab::fill(const core::Context& ctx, int64_t backendNodeId, const std::string& text) {
  auto r = callOn(ctx, backendNodeId, kFillFunction, {text});
  if (!r) return std::unexpected(r.error());
  if (*r == "set") return core::ok();
  if (*r == "typed") {
    auto t = call(ctx, "Input.insertText", {{"text", text}});
    if (!t) return std::unexpected(t.error());
    return core::ok();
  }
  if (*r == "select") return core::fail(browserError("that element is a list — use select"));
  if (*r == "readonly") return core::fail(browserError("that element is disabled or read-only"));
  return core::fail(browserError("that element is not a text field"));
}

core::Status BrowserTab::selectOption(const core::Context& ctx, int64_t backendNodeId, const std::string& wanted) {
  auto r = callOn(ctx, backendNodeId, kSelectFunction, {wanted});
  if (!r) return std::unexpected(r.error());
  if (*r == "ok") return core::ok();
  if (*r == "nooption") return core::fail(browserError("no option with that label or value"));
  if (*r == "readonly") return core::fail(browserError("that element is disabled or read-only"));
  return core::fail(browserError("that element is not a select list — click it instead"));
}

// A key with text is sent as keyDown carrying that text, and one without as rawKeyDown. code
// repeats the key name, and a keyUp follows.
core::Status BrowserTab::press(const core::Context& ctx, const std::string& keyName) {
  const auto key = lookupKey(keyName);
  if (!key) return core::fail(browserError(kUnsupportedKeyText));
  Json down = {{"type", key->text ? "keyDown" : "rawKeyDown"},
               {"key", key->key},
               {"code", key->key},
               {"windowsVirtualKeyCode", key->virtualKey},
               {"nativeVirtualKeyCode", key->virtualKey}};
  if (key->text) down["text"] = key->text;
  if (auto r = call(ctx, "Input.dispatchKeyEvent", down); !r) return std::unexpected(r.error());
  Json up = {{"type", "keyUp"},
             {"key", key->key},
             {"code", key->key},
             {"windowsVirtualKeyCode", key->virtualKey},
             {"nativeVirtualKeyCode", key->virtualKey}};
  if (auto r = call(ctx, "Input.dispatchKeyEvent", up); !r) return std::unexpected(r.error());
  return core::ok();
}

}  // namespace pontis::browser
