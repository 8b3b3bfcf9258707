// The host's consent hooks for the supporter's commands, as the creator of a
// session supplies them, and the worker process's own from its command line.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/context.hpp"

namespace pontis::exec {

// A missing operation means "not offered".
struct ExecHost {
  // Whether commands are allowed without asking (a standing consent).
  std::function<bool()> granted;
  // Asks the person once for the session; a question still open when ctx ends
  // is taken off the screen and answers no.
  std::function<bool(const core::Context& ctx)> askSession;
  // Told each command text just before it runs.
  std::function<void(const std::string&)> onCommand;
  // Told each browser action's label (already redacted) just before it runs;
  // shown as it is, not in a command's form.
  std::function<void(const std::string&)> onAction;
};

// The question askSession puts to the person, with the account commands run as when it is known.
std::string execSessionPrompt();

// A yes/no question (title, message); no when ctx ends first.
using YesNoAsk = std::function<bool(const core::Context& ctx, const std::string& title, const std::string& message)>;

// "ask": ask the person once (remote input held back meanwhile); "granted":
// standing consent; anything else: commands are not offered.
std::optional<ExecHost> execHostForMode(const std::string& mode);
std::optional<ExecHost> execHostForMode(const std::string& mode, YesNoAsk ask);

}  // namespace pontis::exec
