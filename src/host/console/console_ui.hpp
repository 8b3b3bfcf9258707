// The console host's status UI: what it shows goes to the host log, what it
// asks goes to a yes/no dialog while remote input is held back, and it hands
// out the requests the command line asked for, once each.
#pragma once

#include <deque>
#include <functional>
#include <string>

#include "core/context.hpp"
#include "core/log.hpp"
#include "host/console/request_ui.hpp"

namespace pontis::host {

// Asks the person a yes/no question; no when nothing can be shown. Ends the
// question (no) when ctx ends.
using YesNoAsker = std::function<bool(const core::Context& ctx, const std::string& title, const std::string& message)>;
// Opens a URL in the person's browser without waiting for it.
using UrlOpener = std::function<core::Status(const std::string& url)>;

// Starts "xdg-open <url>".
core::Status openWithXdgOpen(const std::string& url);

struct ConsoleUiParams {
  core::Context ctx;  // the run's: a question still open when it ends is answered no
  core::Logger log;
  // The requests of the command line, handed out in this order.
  std::deque<PersonRequest> requests;
  // The AI choices as normalised at start; held, not used on this platform.
  std::string approval;
  std::string tier;
  std::string provider;
  // With no requests left, wait for ctx to end instead of ending the run.
  bool stay = false;
  YesNoAsker ask;  // empty: the system's dialog
  // The session's command question, which stays up until its session ends;
  // empty: ask, or when that is empty too, the system's dialog without its own limit.
  YesNoAsker askUntilEnded;
  UrlOpener opener;  // empty: xdg-open
};

// The consent question's wording: the requester's name, then what they ask.
std::string connectConsentQuestion(const std::string& requester);

class ConsoleUi : public RequestUi, public ConnectConsenter {
 public:
  explicit ConsoleUi(ConsoleUiParams params);

  bool allowAiCommands() override { return false; }
  bool askConsent(bool claim) override;
  bool askExecSession(const core::Context& ctx) override;
  const core::Waitable& cancelRequested() override { return never_; }
  const core::Waitable& endRequested() override { return never_; }
  void drainSignals() override {}
  void setMachineId(const std::string& formatted) override;
  void setPhase(UiPhase phase) override;
  void show(const std::string& label) override;
  void showOverlay(const std::string& line) override;

  std::optional<PersonRequest> awaitRequest() override;
  core::Status openBrowser(const std::string& url) override;
  void setDeviceStatus(const std::string& text) override;
  void setPin(const std::string& text) override;
  void setSupportPin(const std::string& pin) override;
  void showSignedIn(const std::string&, const std::string&, const std::string&, bool) override {}
  void showSignedOut() override {}
  bool supportAutoConnect() override { return false; }
  const core::Waitable& supportRefreshRequested() override { return never_; }
  bool takeSupportRefresh() override { return false; }

  bool askConnectConsent(const std::string& requester) override;
  // Closed (no) when the request ends or is superseded, or when the run ends.
  bool askConnectConsent(const core::Context& ctx, const std::string& requester) override;
  // The console grants no ownership of the computer.
  bool askOwnershipClaim(const std::string&) override { return false; }
  bool askOwnershipClaim(const core::Context&, const std::string&) override { return false; }

 private:
  bool ask(const std::string& title, const std::string& message);

  ConsoleUiParams p_;
  core::OneShot never_;
};

}  // namespace pontis::host
