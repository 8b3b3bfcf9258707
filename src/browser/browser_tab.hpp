// One page target in flattened session mode: its loading and network
// activity followed from events, JavaScript dialogs noticed, and the actions
// on it (navigate, back, click, fill, select, press) and its outline.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "browser/cdp_client.hpp"
#include "browser/outline.hpp"
#include "browser/page_tree.hpp"
#include "core/channel.hpp"
#include "core/context.hpp"

namespace pontis::browser {

inline constexpr auto kSettleTick = std::chrono::milliseconds(25);
inline constexpr auto kNetworkQuiet = std::chrono::milliseconds(1500);
inline constexpr auto kFastSettleMin = std::chrono::milliseconds(400);
inline constexpr auto kFastSettleQuiet = std::chrono::milliseconds(200);
inline constexpr auto kSettleLimit = std::chrono::seconds(10);
inline constexpr auto kLoadGrace = std::chrono::milliseconds(100);
inline constexpr auto kNewPagePoll = std::chrono::milliseconds(100);
inline constexpr auto kNewPageLimit = std::chrono::seconds(10);
inline constexpr auto kBlankPageCutoff = std::chrono::seconds(2);

// One sample of the tab's activity, as the settle rules see it.
struct SettleSample {
  bool loaded = false;      // a load finished since the mark and nothing loads now
  bool navigating = false;  // a main-frame load started since the mark, or one runs
  size_t inflight = 0;
  core::TimePoint lastNet{};
};

enum class SettleVerdict { kWait, kLoaded, kQuiet, kFastQuiet, kLimit };

// The settle rules for one tick.
SettleVerdict settleVerdict(const SettleSample& s, core::TimePoint start, core::TimePoint now, bool expectNavigation);

struct Snapshot {
  std::string url;
  std::string title;
  Outline outline;
};

class BrowserTab {
 public:
  BrowserTab(std::shared_ptr<CdpClient> cdp, std::string targetId, std::string sessionId);

  const std::string& targetId() const { return targetId_; }
  const std::string& sessionId() const { return sessionId_; }

  void onEvent(const CdpEvent& ev);
  // The open dialog's message, if one is open.
  std::optional<std::string> dialogOpen() const;
  // Ready while a dialog-opened signal is pending (one slot).
  const core::Waitable& dialogSignal() const { return dialogCh_.readable(); }
  bool takeDialogSignal() { return dialogCh_.tryRecv().has_value(); }

  std::pair<int64_t, int64_t> mark() const;
  SettleVerdict settle(const core::Context& ctx, std::pair<int64_t, int64_t> marked, bool expectNavigation);
  void settleNew(const core::Context& ctx);

  void setMainFrame(std::string id);
  std::string mainFrame() const;

  // The browser's text for a failed navigation ("" on success).
  core::Result<std::string> navigate(const core::Context& ctx, const std::string& url);
  core::Status back(const core::Context& ctx);
  core::Status verify(const core::Context& ctx, const Redactor& redact, const OutlineRef& ref);
  core::Status click(const core::Context& ctx, int64_t backendNodeId);
  core::Result<std::string> callOn(const core::Context& ctx, int64_t backendNodeId, const std::string& function,
                                   const std::vector<std::string>& args);
  core::Status fill(const core::Context& ctx, int64_t backendNodeId, const std::string& text);
  core::Status selectOption(const core::Context& ctx, int64_t backendNodeId, const std::string& wanted);
  core::Status press(const core::Context& ctx, const std::string& keyName);
  core::Result<Snapshot> snapshot(const core::Context& ctx, const Redactor& redact, const NodeIdSet& secretNodes);
  // The password inputs and frame elements of every document of this tab's process.
  core::Result<DomFacts> domFacts(const core::Context& ctx);

  core::Result<Json> call(const core::Context& ctx, const std::string& method, const Json& params = nullptr) {
    return cdp_->call(ctx, sessionId_, method, params);
  }
  core::Result<std::string> callRaw(const core::Context& ctx, const std::string& method, const Json& params = nullptr) {
    return cdp_->callRaw(ctx, sessionId_, method, params);
  }

 private:
  std::shared_ptr<CdpClient> cdp_;
  std::string targetId_;
  std::string sessionId_;
  core::Channel<std::monostate> dialogCh_{1};

  mutable std::mutex mu_;
  std::string mainFrame_;
  std::atomic<bool> accessibilityOn_{false};
  bool loading_ = false;
  int64_t loads_ = 0;
  int64_t navs_ = 0;
  std::set<std::string> inflight_;
  core::TimePoint lastNet_{};
  std::string dialog_;
  bool hasDialog_ = false;
};

// Waits `d`; false as soon as the context ends.
bool browserSleep(const core::Context& ctx, core::Duration d);

// The centre of the first usable quad (8 numbers, a box at least 1×1).
std::optional<std::pair<double, double>> quadCentre(const Json& quads);

}  // namespace pontis::browser
