/*
 * Turns a consent mode string into the host's hooks. "ask" wraps a yes/no question so remote input
 * is held back while it is on screen, "granted" gives a standing yes, and any other mode gives no
 * hooks at all. The question's text names the effective account when the password database gives a
 * non-empty name for it.
 */
#include "exec/exec_host.hpp"

#include <pwd.h>
#include <unistd.h>

#include <utility>

#include "feature/input_event.hpp"
#include "platform/dialog.hpp"

namespace pontis::exec {

std::string execSessionPrompt() {
  std::string text =
      "Your supporter's AI assistant wants to run commands and use a browser on this computer. Allow for this session?";
  if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_name && *pw->pw_name) {
    text += "\n\nCommands will run as: ";
    text += pw->pw_name;
  }
  return text;
}

std::optional<ExecHost> execHostForMode(const std::string& mode, YesNoAsk ask) {
  if (mode == "ask") {
    ExecHost h;
    // The asker is moved into the hook, which then owns it, and its answer is returned as it is.
    h.askSession = [ask = std::move(ask)](const core::Context& ctx) {
      return feature::withInputSuppressed(
          [&] { return ask(ctx, "AI Support — allow commands?", execSessionPrompt()); });
    };
    return h;
  }
  if (mode == "granted") {
    ExecHost h;
    h.granted = [] { return true; };
    return h;
  }
  return std::nullopt;
}

std::optional<ExecHost> execHostForMode(const std::string& mode) {
  return execHostForMode(mode, [](const core::Context& ctx, const std::string& title, const std::string& msg) {
    // The runner stops waiting after its own limit and takes a late answer: the question stays up.
    return platform::askYesNoDialog(ctx, title, msg, platform::DialogWait::kUntilCancelled);
  });
}

}  // namespace pontis::exec
