/*
 * A console UI whose questions go to yes/no dialogs or to injected askers, while display calls
 * only write to the log. Person requests come from a preset queue in ConsoleUiParams. Each
 * question shown here runs with remote input suppressed.
 */
#include "host/console/console_ui.hpp"

#include "exec/exec_host.hpp"
#include "feature/input_event.hpp"
#include "platform/dialog.hpp"
#include "platform/process.hpp"

namespace pontis::host {

namespace {
const std::string kConsentTitle = "Remote support";
}

core::Status openWithXdgOpen(const std::string& url) {
  // Success means only that the launcher returned a pid in the active graphical session.
  auto pid = platform::launchInActiveSession({"xdg-open", url});
  if (!pid) return std::unexpected(pid.error());
  return core::ok();
}

std::string connectConsentQuestion(const std::string& requester) {
  return requester + " wants to connect to this computer to see the screen and use the mouse and keyboard. Allow?";
}

ConsoleUi::ConsoleUi(ConsoleUiParams params) : p_(std::move(params)) {
  // askUntilEnded is defaulted before ask. With no ask given, it gets the dialog that waits until
  // cancelled rather than a copy of the plain default dialog.
  if (!p_.askUntilEnded) {
    p_.askUntilEnded =
        p_.ask ? p_.ask : [](const core::Context& ctx, const std::string& title, const std::string& message) {
          return platform::askYesNoDialog(ctx, title, message, platform::DialogWait::kUntilCancelled);
        };
  }
  if (!p_.ask) {
    p_.ask = [](const core::Context& ctx, const std::string& title, const std::string& message) {
      return platform::askYesNoDialog(ctx, title, message);
    };
  }
  if (!p_.opener) p_.opener = openWithXdgOpen;
}

// Every question runs with remote input held back, so a supporter cannot
// answer it for the person.
bool ConsoleUi::ask(const std::string& title, const std::string& message) {
  return feature::withInputSuppressed([&] { return p_.ask(p_.ctx, title, message); });
}

// The generic question names "Your supporter", and the claim flag is ignored.
bool ConsoleUi::askConsent(bool) { return ask(kConsentTitle, connectConsentQuestion("Your supporter")); }

bool ConsoleUi::askConnectConsent(const std::string& requester) {
  return ask(kConsentTitle, connectConsentQuestion(requester));
}

bool ConsoleUi::askConnectConsent(const core::Context& ctx, const std::string& requester) {
  // The question ends when either the request's ctx or the UI's own run ctx ends; runEnded holds
  // the onDone registration for the length of the call.
  auto [either, cancel] = core::withCancel(ctx);
  auto runEnded = p_.ctx.onDone([c = cancel] { c(); });
  return feature::withInputSuppressed([&] { return p_.ask(either, kConsentTitle, connectConsentQuestion(requester)); });
}

bool ConsoleUi::askExecSession(const core::Context& ctx) {
  auto [either, cancel] = core::withCancel(ctx);
  auto runEnded = p_.ctx.onDone([c = cancel] { c(); });
  return feature::withInputSuppressed(
      [&] { return p_.askUntilEnded(either, "AI Support — allow commands?", exec::execSessionPrompt()); });
}

void ConsoleUi::setMachineId(const std::string& formatted) { p_.log.info("machine id", {{"formatted", formatted}}); }

void ConsoleUi::setPhase(UiPhase phase) { p_.log.info("phase", {{"phase", static_cast<int>(phase)}}); }

void ConsoleUi::show(const std::string& label) { p_.log.info("status", {{"label", label}}); }

void ConsoleUi::showOverlay(const std::string& line) { p_.log.info("overlay", {{"line", line}}); }

std::optional<PersonRequest> ConsoleUi::awaitRequest() {
  // With no queued requests it returns nullopt, first waiting for the UI's ctx to end when stay is
  // set.
  if (p_.requests.empty()) {
    if (p_.stay) core::waitFirst({&p_.ctx.doneSource()});
    return std::nullopt;
  }
  PersonRequest r = std::move(p_.requests.front());
  p_.requests.pop_front();
  return r;
}

core::Status ConsoleUi::openBrowser(const std::string& url) { return p_.opener(url); }

void ConsoleUi::setDeviceStatus(const std::string& text) { p_.log.info("device status", {{"text", text}}); }

void ConsoleUi::setPin(const std::string& text) { p_.log.info("pin", {{"text", text}}); }

// Only the fact that a PIN was set is logged, not its value.
void ConsoleUi::setSupportPin(const std::string&) { p_.log.info("support pin set"); }

}  // namespace pontis::host
