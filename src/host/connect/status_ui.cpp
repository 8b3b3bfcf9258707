/*
 * A consent UI with no screen: questions go to an optional yes/no asker, status updates and the
 * machine id are only logged, and statusLabel turns a session state into text. The overloads
 * without a context use the background context, and every question goes through ask.
 */
#include "host/connect/status_ui.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "exec/exec_host.hpp"

namespace pontis::host {

ServiceConsentUi::ServiceConsentUi(core::Logger log, YesNoAsker ask) : log_(std::move(log)) {
  // An empty asker leaves ask_ empty. Otherwise, the asker's bool is wrapped as a ConsentAnswer's
  // yes.
  if (ask) {
    ask_ = [ask = std::move(ask)](const core::Context& ctx, const std::string& title, const std::string& message) {
      return ConsentAnswer{.yes = ask(ctx, title, message)};
    };
  }
}

void ServiceConsentUi::setMachineId(const std::string& formatted) {
  log_.info("service ui: machine id", {{"formatted", formatted}});
}

bool ServiceConsentUi::askConnectConsent(const std::string& requester) {
  // Uses the background context, which no caller can cancel.
  return askConnectConsent(core::Context::background(), requester);
}

bool ServiceConsentUi::askOwnershipClaim(const std::string& requester) {
  return askOwnershipClaim(core::Context::background(), requester);
}

bool ServiceConsentUi::askConnectConsent(const core::Context& ctx, const std::string& requester) {
  return connectConsent(ctx, requester).yes;
}

ConsentAnswer ServiceConsentUi::connectConsent(const core::Context& ctx, const std::string& requester) {
  // The requester text is inserted into the prompt exactly as given.
  return ask(ctx, "Remote support request",
             fmt::format("{} wants to connect to this computer and see your screen. Allow?", requester));
}

bool ServiceConsentUi::askOwnershipClaim(const core::Context& ctx, const std::string& requester) {
  // Asks separately from connect consent, because ownership lets the requester connect later
  // without asking.
  return ask(ctx, "Remote support — ownership",
             fmt::format("{} asks to become the owner of this computer, which lets them connect later without "
                         "asking you. Allow?",
                         requester))
      .yes;
}

bool ServiceConsentUi::askExecSession(const core::Context& ctx) {
  return ask(ctx, "AI Support — allow commands?", exec::execSessionPrompt()).yes;
}

void ServiceConsentUi::show(const std::string& label) { log_.info("service ui: status", {{"label", label}}); }

std::string statusLabel(std::string_view state, std::chrono::seconds remaining) {
  // A service clock ahead of ours can report negative time left: show none.
  const auto secs = std::max<std::chrono::seconds::rep>(remaining.count(), 0);
  // Example: 125 seconds left while "active" gives "Live — 2:05 remaining"; the {:02d} keeps the
  // seconds at two digits.
  const auto minutes = secs / 60, seconds = secs % 60;
  if (state == "active") return fmt::format("Live — {}:{:02d} remaining", minutes, seconds);
  if (state == "opening") {
    // An opening session with no time left drops the countdown instead of showing 0:00.
    if (secs <= 0) return "Waiting for your supporter to accept…";
    return fmt::format("Waiting for your supporter to accept… ({}:{:02d})", minutes, seconds);
  }
  if (state == "pending_consent") return "Approve remote support?";
  if (state == "ended" || state == "expired") return "Session ended";
  // Any other state, including an unknown one, reads as connecting.
  return "Connecting…";
}

}  // namespace pontis::host
