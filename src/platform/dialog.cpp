// Yes/no dialogs through the desktop's own dialog programs.
#include "platform/dialog.hpp"

#include <chrono>
#include <utility>

#include "core/context.hpp"
#include "platform/process.hpp"
#include "platform/run_process.hpp"
#include "platform/shell.hpp"

namespace pontis::platform {

std::string appleScriptQuote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

namespace {

// kdialog shows its text as HTML when it looks like markup, so an outside name
// could hide the rest of the question: the text becomes an escaped rich-text
// document that shows exactly what was written.
std::string kdialogText(const std::string& text) {
  std::string out = "<qt>";
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\n': out += "<br>"; break;
      default: out.push_back(c);
    }
  }
  return out + "</qt>";
}

}  // namespace

std::vector<CommandLine> dialogCommands(const std::string& system, const std::string& title, const std::string& message,
                                        DialogWait wait) {
  const bool givesUp = wait == DialogWait::kGivesUp;
  if (system == "darwin") {
    std::string script = "display dialog " + appleScriptQuote(message) + " with title " + appleScriptQuote(title) +
                         " buttons {\"Don't Allow\", \"Allow\"} default button \"Don't Allow\" cancel button "
                         "\"Don't Allow\" with icon caution";
    if (givesUp) script += " giving up after 100\nif gave up of result then error number -128";
    script += "\nif button returned of result is not \"Allow\" then error number -128";
    return {{"osascript", "-e", script}};
  }
  if (system == "linux") {
    // --no-markup: the texts carry outside names, which must not turn into markup.
    CommandLine zenity = {"zenity",
                          "--question",
                          "--no-markup",
                          "--title=" + title,
                          "--text=" + message,
                          "--ok-label=Allow",
                          "--cancel-label=Don't Allow",
                          "--default-cancel"};
    if (givesUp) zenity.push_back("--timeout=100");
    return {zenity, {"kdialog", "--title", title, "--warningyesno", kdialogText(message)}};
  }
  return {};
}

std::chrono::seconds dialogProcessLimit(DialogWait wait) {
  return wait == DialogWait::kGivesUp ? std::chrono::seconds(110) : std::chrono::seconds(0);
}

bool askYesNoWith(const std::vector<CommandLine>& candidates) {
  return askYesNoWith(core::Context::background(), candidates);
}

bool askYesNoWith(const core::Context& parent, const std::vector<CommandLine>& candidates, DialogWait wait) {
  const auto limit = dialogProcessLimit(wait);
  for (const auto& cmd : candidates) {
    if (cmd.empty() || findProgram(cmd[0]).empty()) continue;
    auto [ctx, cancel] = limit.count() > 0 ? core::withTimeout(parent, limit) : core::withCancel(parent);
    const ShellResult r = detail::runProcess(ctx, cmd, {}, detail::RunLimits{.outputLimit = 64 << 10});
    cancel();
    return !r.err && r.exitCode == 0;
  }
  return false;
}

DialogOutcome runDialog(const core::Context& ctx, const CommandLine& cmd) {
  DialogOutcome o;
  if (cmd.empty() || findProgram(cmd[0]).empty()) return o;
  ShellResult r = detail::runProcess(ctx, cmd, {}, detail::RunLimits{.outputLimit = 64 << 10});
  // A non-zero status is an answer too (cancel, an extra button); a signal or an ended ctx is none.
  if (ctx.done() || r.exitCode < 0) return o;
  o.ran = true;
  o.exitCode = r.exitCode;
  o.out = std::move(r.stdoutText);
  return o;
}

bool askYesNoDialog(const std::string& title, const std::string& message) {
  return askYesNoWith(dialogCommands("linux", title, message));
}

bool askYesNoDialog(const core::Context& ctx, const std::string& title, const std::string& message, DialogWait wait) {
  return askYesNoWith(ctx, dialogCommands("linux", title, message, wait), wait);
}

}  // namespace pontis::platform
