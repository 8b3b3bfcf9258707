// Yes/no dialogs through the desktop's own dialog programs.
#include "platform/dialog.hpp"

#include <chrono>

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

std::vector<CommandLine> dialogCommands(const std::string& system, const std::string& title,
                                        const std::string& message) {
  if (system == "darwin") {
    const std::string script =
        "display dialog " + appleScriptQuote(message) + " with title " + appleScriptQuote(title) +
        " buttons {\"Don't Allow\", \"Allow\"} default button \"Don't Allow\" cancel button \"Don't Allow\" with "
        "icon caution giving up after 100\n"
        "if gave up of result then error number -128\n"
        "if button returned of result is not \"Allow\" then error number -128";
    return {{"osascript", "-e", script}};
  }
  if (system == "linux") {
    // --no-markup: the texts carry outside names, which must not turn into markup.
    return {{"zenity", "--question", "--no-markup", "--title=" + title, "--text=" + message, "--ok-label=Allow",
             "--cancel-label=Don't Allow", "--default-cancel", "--timeout=100"},
            {"kdialog", "--title", title, "--warningyesno", kdialogText(message)}};
  }
  return {};
}

bool askYesNoWith(const std::vector<CommandLine>& candidates) {
  return askYesNoWith(core::Context::background(), candidates);
}

bool askYesNoWith(const core::Context& parent, const std::vector<CommandLine>& candidates) {
  for (const auto& cmd : candidates) {
    if (cmd.empty() || findProgram(cmd[0]).empty()) continue;
    auto [ctx, cancel] = core::withTimeout(parent, std::chrono::seconds(110));
    const ShellResult r = detail::runProcess(ctx, cmd, {}, detail::RunLimits{.outputLimit = 64 << 10});
    cancel();
    return !r.err && r.exitCode == 0;
  }
  return false;
}

bool askYesNoDialog(const std::string& title, const std::string& message) {
  return askYesNoWith(dialogCommands("linux", title, message));
}

bool askYesNoDialog(const core::Context& ctx, const std::string& title, const std::string& message) {
  return askYesNoWith(ctx, dialogCommands("linux", title, message));
}

}  // namespace pontis::platform
