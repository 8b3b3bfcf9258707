// Tab logic against a scripted DevTools connection: settle rules, click
// points, keys, and how page answers become errors.
#include <gtest/gtest.h>

#include "browser/browser_error.hpp"
#include "browser/browser_tab.hpp"
#include "browser/fake_cdp_transport.hpp"

namespace pontis::browser::testing {
namespace {

using namespace std::chrono_literals;

TEST(SettleVerdict, Rules) {
  const core::TimePoint t0{std::chrono::seconds(1000)};
  // Each case gives a sample of page activity, the time since the start t0 and whether a
  // navigation is expected. A finished load settles at once. With an idle network, quiet needs
  // 1500 ms from the start (1400 ms waits), and a request in flight does not block it once the
  // network has been silent for 1500 ms. The fast verdict needs 400 ms elapsed, 200 ms of silence,
  // nothing in flight and no navigation under way or expected. At 10 s the limit ends the wait.
  const struct {
    const char* name;
    SettleSample s;
    core::Duration elapsed;
    bool expectNav;
    SettleVerdict want;
  } cases[] = {
      {"a finished load", {.loaded = true, .lastNet = t0}, 0ms, true, SettleVerdict::kLoaded},
      {"network idle since before the start", {.lastNet = t0 - 5s}, 1500ms, true, SettleVerdict::kQuiet},
      {"idle network still counts from the start", {.lastNet = t0 - 5s}, 1400ms, true, SettleVerdict::kWait},
      {"a request open forever but silent", {.inflight = 1, .lastNet = t0 + 1s}, 2500ms, false, SettleVerdict::kQuiet},
      {"in-page change, quiet 200 ms after 400 ms", {.lastNet = t0 + 200ms}, 400ms, false, SettleVerdict::kFastQuiet},
      {"in-page change, not yet 400 ms", {.lastNet = t0}, 399ms, false, SettleVerdict::kWait},
      {"in-page change, network too recent", {.lastNet = t0 + 300ms}, 450ms, false, SettleVerdict::kWait},
      {"fast path needs no request in flight", {.inflight = 1, .lastNet = t0}, 500ms, false, SettleVerdict::kWait},
      {"fast path not while navigating", {.navigating = true, .lastNet = t0}, 500ms, false, SettleVerdict::kWait},
      {"fast path not when a navigation is expected", {.lastNet = t0}, 500ms, true, SettleVerdict::kWait},
      {"busy network hits the limit", {.inflight = 3, .lastNet = t0 + 9999ms}, 10s, false, SettleVerdict::kLimit},
  };
  // settleVerdict takes the sample, the start, the current time and the navigation flag.
  for (const auto& c : cases) EXPECT_EQ(settleVerdict(c.s, t0, t0 + c.elapsed, c.expectNav), c.want) << c.name;
}

TEST(QuadCentre, FirstUsableQuad) {
  // The centre is the mean of the four corners of the first quad with non-zero size:
  // [10,10,12.5,10,12.5,11,10,11] gives x (10+12.5+12.5+10)/4 = 11.25 and y (10+10+11+11)/4 =
  // 10.5. Quads with fewer than eight numbers or a non-number, an empty list and a non-array all
  // give nullopt.
  const struct {
    const char* quads;
    std::optional<std::pair<double, double>> want;
  } cases[] = {
      {"[[0,0,10,0,10,20,0,20]]", std::pair{5.0, 10.0}},
      {"[[1,1,1,1,1,1,1,1],[10,10,12.5,10,12.5,11,10,11]]", std::pair{11.25, 10.5}},  // zero-size skipped
      {"[[0,0,10,0,10,20]]", std::nullopt},
      {"[[0,0,\"a\",0,10,20,0,20]]", std::nullopt},
      {"[]", std::nullopt},
      {"{}", std::nullopt},
  };
  // Every input here parses as JSON, so the parse result is dereferenced directly.
  for (const auto& c : cases) EXPECT_EQ(quadCentre(*core::json::parse(c.quads)), c.want) << c.quads;
}

// Answers each command the tab sends at once, from answers. An entry holding "error" becomes an
// error reply, any other entry becomes the result, and an unlisted method gets an empty result
// object.
struct ScriptedTab {
  FakeCdpTransport* fake;
  std::shared_ptr<CdpClient> client;
  std::shared_ptr<BrowserTab> tab;
  std::map<std::string, Json> answers;  // method -> result, or {"error": …}
  ScriptedTab() {
    auto t = std::make_unique<FakeCdpTransport>();
    // Ownership of the transport moves into the client, so a raw pointer is kept to script it and
    // to read what was sent.
    fake = t.get();
    // The handler captures this, so a ScriptedTab must stay where it was built; copying or moving
    // it would leave the handler pointing at the old object.
    fake->onSend = [this](const Json& m) {
      const std::string method = m["method"];
      Json reply = {{"id", m["id"]}};
      auto it = answers.find(method);
      if (it != answers.end() && it->second.contains("error")) {
        reply["error"] = it->second["error"];
      } else {
        reply["result"] = it != answers.end() ? it->second : Json::object();
      }
      fake->push(reply);
    };
    client = CdpClient::start(std::move(t));
    // The second id is the session id that every command carries, as the press test checks on the
    // first key event.
    tab = std::make_shared<BrowserTab>(client, "T", "S");
  }
  // Returns the commands sent with the given method, in the order they were sent.
  std::vector<Json> sentFor(const std::string& method) const {
    std::vector<Json> out;
    for (const auto& m : fake->sent()) {
      if (m["method"] == method) out.push_back(m);
    }
    return out;
  }
};

TEST(Tab, PressSendsDownAndUpAndRefusesUnknownKeys) {
  ScriptedTab s;
  // Key names match with case ignored. Each press sends a down event and an up event, four in all.
  ASSERT_TRUE(s.tab->press({}, "ENTER"));
  ASSERT_TRUE(s.tab->press({}, "pagedown"));
  const auto keys = s.sentFor("Input.dispatchKeyEvent");
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(
      keys[0]["params"].dump(),
      R"({"code":"Enter","key":"Enter","nativeVirtualKeyCode":13,"text":"\r","type":"keyDown","windowsVirtualKeyCode":13})");
  EXPECT_EQ(keys[1]["params"]["type"], "keyUp");
  EXPECT_FALSE(keys[1]["params"].contains("text"));
  // A key without text, such as page down, goes down as rawKeyDown with no text field, while Enter
  // uses keyDown with "\r" and virtual key 13.
  EXPECT_EQ(keys[2]["params"]["type"], "rawKeyDown");
  EXPECT_EQ(keys[2]["params"]["windowsVirtualKeyCode"], 34);
  EXPECT_EQ(keys[0]["sessionId"], "S");
  // An unknown key name fails as a browser error before anything is sent, so the count stays at
  // four.
  auto bad = s.tab->press({}, "space");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(isBrowserError(bad.error()));
  EXPECT_EQ(s.sentFor("Input.dispatchKeyEvent").size(), 4u);
}

TEST(Tab, FillAndSelectMapPageAnswersToTheirTexts) {
  const struct {
    const char* answer;
    bool select;
    const char* want;  // "" for success
  } cases[] = {
      {"set", false, ""},
      {"typed", false, ""},
      {"select", false, "that element is a list — use select"},
      {"readonly", false, "that element is disabled or read-only"},
      {"notfield", false, "that element is not a text field"},
      {"ok", true, ""},
      {"nooption", true, "no option with that label or value"},
      {"readonly", true, "that element is disabled or read-only"},
      {"notselect", true, "that element is not a select list — click it instead"},
  };
  // Each case gets a fresh tab whose page function answers with the case's string. resolveNode
  // supplies the object id that callFunctionOn must use, and the first argument must be the text
  // or the label.
  for (const auto& c : cases) {
    ScriptedTab s;
    s.answers["DOM.resolveNode"] = {{"object", {{"objectId", "obj-1"}}}};
    s.answers["Runtime.callFunctionOn"] = {{"result", {{"type", "string"}, {"value", c.answer}}}};
    auto r = c.select ? s.tab->selectOption({}, 5, "Two") : s.tab->fill({}, 5, "new text");
    EXPECT_EQ(r ? "" : r.error().message(), c.want) << c.answer;
    const auto calls = s.sentFor("Runtime.callFunctionOn");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["params"]["objectId"], "obj-1");
    EXPECT_EQ(calls[0]["params"]["arguments"][0]["value"], c.select ? "Two" : "new text");
    // Only "typed" types the text as real input.
    const auto typed = s.sentFor("Input.insertText");
    // Only fill with the answer "typed" sends Input.insertText, and only once; other fill answers
    // and every select answer leave it unsent.
    EXPECT_EQ(typed.size(), std::string(c.answer) == "typed" && !c.select ? 1u : 0u) << c.answer;
  }
}

TEST(Tab, ElementsThatAreGoneOrRaise) {
  ScriptedTab s;
  // A resolveNode error becomes a hint to take a new snapshot. exceptionDetails in a call reply
  // becomes a generic page-error message, even though a result is present.
  s.answers["DOM.resolveNode"] = {{"error", {{"code", -32000}, {"message", "No node with given id found"}}}};
  auto gone = s.tab->fill({}, 5, "x");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "unknown ref — take a snapshot");

  ScriptedTab t;
  t.answers["DOM.resolveNode"] = {{"object", {{"objectId", "o"}}}};
  t.answers["Runtime.callFunctionOn"] = {{"result", {{"type", "object"}}}, {"exceptionDetails", {{"text", "boom"}}}};
  auto raised = t.tab->fill({}, 5, "x");
  ASSERT_FALSE(raised);
  EXPECT_EQ(raised.error().message(), "the page raised an error");
}

TEST(Tab, ClickUsesTheQuadCentreOrFallsBackToScript) {
  ScriptedTab s;
  // The quad's centre is ((10+30+30+10)/4, (10+10+20+20)/4) = (20, 15). Three mouse events are
  // sent, a move first and the release last, and no script runs.
  s.answers["DOM.getContentQuads"] = {{"quads", {{10, 10, 30, 10, 30, 20, 10, 20}}}};
  ASSERT_TRUE(s.tab->click({}, 9));
  const auto mouse = s.sentFor("Input.dispatchMouseEvent");
  ASSERT_EQ(mouse.size(), 3u);
  EXPECT_EQ(mouse[0]["params"].dump(), R"({"type":"mouseMoved","x":20.0,"y":15.0})");
  EXPECT_EQ(mouse[2]["params"].dump(), R"({"button":"left","clickCount":1,"type":"mouseReleased","x":20.0,"y":15.0})");
  EXPECT_TRUE(s.sentFor("Runtime.callFunctionOn").empty());

  ScriptedTab flat;  // no layout box: the element's own click()
  // A quad whose corners all coincide has no size, so the click falls back to the element's own
  // click() through one callFunctionOn and sends no mouse events.
  flat.answers["DOM.getContentQuads"] = {{"quads", {{10, 10, 10, 10, 10, 10, 10, 10}}}};
  flat.answers["DOM.resolveNode"] = {{"object", {{"objectId", "o"}}}};
  flat.answers["Runtime.callFunctionOn"] = {{"result", {{"type", "string"}, {"value", "ok"}}}};
  ASSERT_TRUE(flat.tab->click({}, 9));
  EXPECT_TRUE(flat.sentFor("Input.dispatchMouseEvent").empty());
  EXPECT_EQ(flat.sentFor("Runtime.callFunctionOn").size(), 1u);
}

TEST(Tab, BackNeedsAnEarlierEntry) {
  const struct {
    const char* history;
    const char* want;
    int64_t entry;
  } cases[] = {
      {R"({"currentIndex":0,"entries":[{"id":1}]})", "there is no earlier page", 0},
      {R"({"currentIndex":2,"entries":[{"id":1},{"id":2}]})", "there is no earlier page", 0},
      {R"({"currentIndex":2,"entries":[{"id":7},{"id":8},{"id":9}]})", "", 8},
  };
  // back needs a current index above 0 that lies within the entries. Index 0, and index 2 with
  // only two entries, are refused with no navigation, while index 2 of three goes to the entry
  // before it, id 8.
  for (const auto& c : cases) {
    ScriptedTab s;
    s.answers["Page.getNavigationHistory"] = *core::json::parse(c.history);
    auto r = s.tab->back({});
    EXPECT_EQ(r ? "" : r.error().message(), c.want) << c.history;
    const auto nav = s.sentFor("Page.navigateToHistoryEntry");
    // An entry of 0 in a case means no navigation is expected.
    EXPECT_EQ(nav.size(), c.entry ? 1u : 0u);
    if (!nav.empty()) {
      EXPECT_EQ(nav[0]["params"]["entryId"], c.entry);
    }
  }
}

TEST(Tab, EventsDriveCountersInflightAndTheDialogSignal) {
  ScriptedTab s;
  auto& tab = *s.tab;
  tab.setMainFrame("main");
  const auto ev = [&](const char* method, Json params) { tab.onEvent(CdpEvent{"S", method, std::move(params)}); };
  // Only the main frame named by setMainFrame counts: a child frame starting to load leaves mark
  // at {0, 0}. Then the main frame's start and stop and the load event make it {2, 1}.
  ev("Page.frameStartedLoading", {{"frameId", "child"}});
  EXPECT_EQ(tab.mark(), (std::pair<int64_t, int64_t>{0, 0})) << "child frames do not count";
  ev("Page.frameStartedLoading", {{"frameId", "main"}});
  ev("Page.frameStoppedLoading", {{"frameId", "main"}});
  ev("Page.loadEventFired", Json::object());
  EXPECT_EQ(tab.mark(), (std::pair<int64_t, int64_t>{2, 1}));

  ev("Page.javascriptDialogOpening", {{"message", "first"}});
  // A second dialog while one is open replaces the message rather than waiting. The signal stays
  // ready until the close event, which clears both the message and the signal.
  ev("Page.javascriptDialogOpening", {{"message", "second"}});  // never blocks the reader
  EXPECT_EQ(tab.dialogOpen().value_or(""), "second");
  EXPECT_TRUE(tab.dialogSignal().ready());
  ev("Page.javascriptDialogClosed", Json::object());
  EXPECT_FALSE(tab.dialogOpen());
  EXPECT_FALSE(tab.dialogSignal().ready());

  // A settled page: load finished after the mark.
  const auto marked = tab.mark();
  // After the mark a request opens and never finishes, yet the main frame's load starting and
  // stopping is enough for settle to report kLoaded with a navigation expected.
  ev("Network.requestWillBeSent", {{"requestId", "r1"}});
  ev("Page.frameStartedLoading", {{"frameId", "main"}});
  ev("Page.frameStoppedLoading", {{"frameId", "main"}});
  EXPECT_EQ(tab.settle({}, marked, true), SettleVerdict::kLoaded);
}

}  // namespace
}  // namespace pontis::browser::testing
