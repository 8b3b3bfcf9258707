// A blocking yes/no question to the person at the computer.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/context.hpp"

namespace pontis::platform {

using CommandLine = std::vector<std::string>;

// How long a question waits for the person. kGivesUp: the dialog answers no
// after about 100 s (110 s at most). kUntilCancelled: it stays up until its
// context ends, for a caller that has its own wait and takes a late answer.
enum class DialogWait { kGivesUp, kUntilCancelled };

// The candidate dialog programs of a system ("darwin", "linux"), in order.
std::vector<CommandLine> dialogCommands(const std::string& system, const std::string& title, const std::string& message,
                                        DialogWait wait = DialogWait::kGivesUp);

// Runs the first installed dialog of this system (110 s limit); true only when
// it exits with status 0. Never reports errors.
bool askYesNoDialog(const std::string& title, const std::string& message);
// The same, closed at once (answering no) when ctx ends: a superseded or
// cancelled request takes its question off the screen.
bool askYesNoDialog(const core::Context& ctx, const std::string& title, const std::string& message,
                    DialogWait wait = DialogWait::kGivesUp);
// The same over a given list (for tests).
bool askYesNoWith(const std::vector<CommandLine>& candidates);
bool askYesNoWith(const core::Context& ctx, const std::vector<CommandLine>& candidates,
                  DialogWait wait = DialogWait::kGivesUp);
// The time limit of a dialog process; zero: none.
std::chrono::seconds dialogProcessLimit(DialogWait wait);

// What a dialog program said: whether it ran at all, its exit status and what
// it printed (a typed answer, a picked path, the label of an extra button).
struct DialogOutcome {
  bool ran = false;
  int exitCode = -1;
  std::string out;
};
// Runs one dialog until it exits or ctx ends (then it is closed and did not
// answer). Its output is the person's answer: callers must not log it.
DialogOutcome runDialog(const core::Context& ctx, const CommandLine& cmd);

// The text as an AppleScript string literal.
std::string appleScriptQuote(const std::string& text);

}  // namespace pontis::platform
