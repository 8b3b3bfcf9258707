// Everything the host shows the person and every question it asks goes
// through a StatusUi. The service loop's asks the person in front of the
// graphical session when it is given a way to (and refuses otherwise), and
// writes what it would show to the log.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/log.hpp"
#include "core/wait.hpp"
#include "platform/login_session/graphical_session.hpp"

namespace pontis::host {

enum class UiPhase { kIdle = 0, kRequest = 1, kLive = 2 };

class StatusUi {
 public:
  virtual ~StatusUi() = default;
  virtual bool allowAiCommands() = 0;
  virtual bool askConsent(bool claim) = 0;
  // The session's command question: it stays up until ctx (the session) ends,
  // since the runner takes a late answer.
  virtual bool askExecSession(const core::Context& ctx) = 0;
  virtual const core::Waitable& cancelRequested() = 0;
  virtual const core::Waitable& endRequested() = 0;
  // Takes one pending cancel and one pending end signal, so an old click cannot end what comes next.
  virtual void drainSignals() = 0;
  virtual void setMachineId(const std::string& formatted) = 0;
  virtual void setPhase(UiPhase phase) = 0;
  virtual void show(const std::string& label) = 0;
  virtual void showOverlay(const std::string& line) = 0;
};

// What the person answered to a connect, and on which graphical session.
using ConsentAnswer = platform::SessionConsent;

// A UI that can ask about connects; without it, connects are asked through askConsent.
class ConnectConsenter {
 public:
  virtual ~ConnectConsenter() = default;
  // The connect question with where it was answered: a worker for the request
  // starts only in the session that said yes.
  virtual ConsentAnswer connectConsent(const core::Context& ctx, const std::string& requester) {
    return {.yes = askConnectConsent(ctx, requester)};
  }
  virtual bool askConnectConsent(const std::string& requester) = 0;
  virtual bool askOwnershipClaim(const std::string& requester) = 0;
  // The same for one request: a UI that shows a dialog takes it off the screen
  // (answering no) once ctx ends, so a superseded request leaves no question behind.
  virtual bool askConnectConsent(const core::Context& ctx, const std::string& requester) {
    (void)ctx;
    return askConnectConsent(requester);
  }
  virtual bool askOwnershipClaim(const core::Context& ctx, const std::string& requester) {
    (void)ctx;
    return askOwnershipClaim(requester);
  }
};

// A yes/no question to the person (title, message); no when nobody answers
// or ctx ends first.
using YesNoAsker = std::function<bool(const core::Context& ctx, const std::string& title, const std::string& message)>;
// The same, answering where the question was answered.
using ConsentAsker =
    std::function<ConsentAnswer(const core::Context& ctx, const std::string& title, const std::string& message)>;

class ServiceConsentUi : public StatusUi, public ConnectConsenter {
 public:
  explicit ServiceConsentUi(core::Logger log, YesNoAsker ask = {});
  ServiceConsentUi(core::Logger log, ConsentAsker ask) : log_(std::move(log)), ask_(std::move(ask)) {}
  bool allowAiCommands() override { return false; }
  bool askConsent(bool) override { return false; }
  bool askExecSession(const core::Context& ctx) override;
  const core::Waitable& cancelRequested() override { return never_; }
  const core::Waitable& endRequested() override { return never_; }
  void drainSignals() override {}
  void setMachineId(const std::string& formatted) override;
  void setPhase(UiPhase) override {}
  void show(const std::string& label) override;
  void showOverlay(const std::string&) override {}
  bool askConnectConsent(const std::string& requester) override;
  bool askOwnershipClaim(const std::string& requester) override;
  bool askConnectConsent(const core::Context& ctx, const std::string& requester) override;
  bool askOwnershipClaim(const core::Context& ctx, const std::string& requester) override;
  ConsentAnswer connectConsent(const core::Context& ctx, const std::string& requester) override;

 private:
  ConsentAnswer ask(const core::Context& ctx, const std::string& title, const std::string& message) {
    if (!ask_) return {};
    return ask_(ctx, title, message);
  }
  core::Logger log_;
  ConsentAsker ask_;
  core::OneShot never_;
};

// The label for a session state the service reports, with the time left.
std::string statusLabel(std::string_view state, std::chrono::seconds remaining);

}  // namespace pontis::host
