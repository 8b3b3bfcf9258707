/*
 * Builds zenity-style command lines for every kind of prompt and reads the person's reply back
 * from the program's exit code and output. dialogHooks wraps these in AssistantHooks callbacks
 * that run each dialog under the session's ctx. askDialogCommand and askReplyFrom test the kinds
 * in the same order with the same asList rule, so a question shown as a checklist is also read
 * back as one. Every question carries a stop button, and askReplyFrom checks for it before reading
 * any answer.
 */
#include "ai/dialog_hooks.hpp"

#include <utility>

#include "feature/input_event.hpp"
#include "platform/process.hpp"

namespace pontis::ai {
namespace {

constexpr const char* kAskTitle = "AI Support — a question for you";
constexpr const char* kApprovalTitle = "AI Support — allow this step?";
constexpr const char* kCommandTitle = "AI Support — allow this command?";

// Kinds match exactly; an unknown kind falls through to a typed entry.
bool isKind(const AskInfo& a, const char* kind) { return a.kind == kind; }

// A list dialog needs options; without any the question takes a typed answer.
bool asList(const AskInfo& a) { return isKind(a, "multi_choice") && !a.options.empty(); }

// Only one trailing newline is removed: "a\n\n" becomes "a\n".
std::string withoutFinalNewline(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Splits on '\n' and drops empty pieces: "a\n\nb" gives {"a","b"}, and empty text gives {}.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

platform::CommandLine question(const std::string& program, const std::string& text, const std::string& yes,
                               const std::string& no) {
  // --no-markup shows the question text literally.
  return {program,          "--question",        "--no-markup",         std::string("--title=") + kAskTitle,
          "--text=" + text, "--ok-label=" + yes, "--cancel-label=" + no};
}

}  // namespace

platform::CommandLine askDialogCommand(const std::string& program, const AskInfo& ask) {
  platform::CommandLine cmd;
  if (isKind(ask, "confirm")) {
    cmd = question(program, ask.question, "Yes", "No");
  } else if (isKind(ask, "manual_step")) {
    cmd = question(program, ask.question, "Done", "Could not do it");
  } else if (isKind(ask, "pick_file") || isKind(ask, "pick_folder")) {
    // A file chooser shows no text of its own: the question is its title.
    cmd = {program, "--file-selection", "--title=" + ask.question};
    if (isKind(ask, "pick_folder")) cmd.push_back("--directory");
    if (!ask.defaultValue.empty()) cmd.push_back("--filename=" + ask.defaultValue);
  } else if (asList(ask)) {
    // A checklist with two unnamed columns, tick state and option text. The newline separator
    // returns the ticked options one per line, for lines() to split.
    cmd = {program,
           "--list",
           "--checklist",
           std::string("--title=") + kAskTitle,
           "--text=" + ask.question,
           "--column=",
           "--column=",
           "--separator=\n",
           "--hide-header"};
    for (const auto& option : ask.options) {
      // Only an option equal to the default starts ticked.
      cmd.push_back(option == ask.defaultValue ? "TRUE" : "FALSE");
      cmd.push_back(option);
    }
  } else {
    cmd = {program, "--entry", std::string("--title=") + kAskTitle, "--text=" + ask.question};
    // A secret entry hides what is typed and never pre-fills the default.
    if (isKind(ask, "secret")) {
      cmd.push_back("--hide-text");
    } else if (!ask.defaultValue.empty()) {
      cmd.push_back("--entry-text=" + ask.defaultValue);
    }
  }
  cmd.push_back(std::string("--extra-button=") + kStopButton);
  return cmd;
}

AskReply askReplyFrom(const AskInfo& ask, const platform::DialogOutcome& outcome) {
  AskReply r;
  // ok requires that the dialog ran and exited 0.
  const bool ok = outcome.ran && outcome.exitCode == 0;
  const std::string out = withoutFinalNewline(outcome.out);
  // The extra button exits with code 1 and prints its own label; this is checked before any kind,
  // so stop takes precedence over every answer.
  if (outcome.ran && outcome.exitCode == 1 && out == kStopButton) {
    r.stop = true;
    return r;
  }
  // Closed without an answer: the question stays unanswered rather than "no".
  const bool answered = outcome.ran && (outcome.exitCode == 0 || outcome.exitCode == 1);
  if (isKind(ask, "secret")) {
    if (ok) r.secretValue = out;
  } else if (isKind(ask, "confirm")) {
    if (answered) r.confirmed = ok;
  } else if (isKind(ask, "manual_step")) {
    if (answered) r.done = ok;
  } else if (isKind(ask, "pick_file") || isKind(ask, "pick_folder")) {
    // An empty path is treated the same as a cancel.
    if (ok && !out.empty()) {
      r.path = out;
    } else {
      r.cancelled = true;
    }
  } else if (asList(ask)) {
    if (ok) r.answers = lines(out);
  } else if (isKind(ask, "multi_choice")) {
    if (ok && !out.empty()) r.answers = {out};
  } else if (ok) {
    r.answer = out;
  }
  return r;
}

platform::CommandLine approvalDialogCommand(const std::string& program, const std::string& prompt) {
  return {program,
          "--question",
          "--no-markup",
          std::string("--title=") + kApprovalTitle,
          "--text=" + prompt,
          "--ok-label=Allow",
          "--cancel-label=Don't Allow",
          "--default-cancel"};
}

platform::CommandLine commandApprovalDialogCommand(const std::string& program, const std::string& command,
                                                   const std::string& shell, bool elevated) {
  const std::string text = elevated ? "The assistant wants to run this command as administrator:\n\n" + command
                                    : "The assistant wants to run this command (" + shell + "):\n\n" + command;
  return {program,
          "--question",
          "--no-markup",
          std::string("--title=") + kCommandTitle,
          "--text=" + text,
          "--ok-label=Run",
          "--cancel-label=Don't Run",
          "--default-cancel"};
}

AssistantHooks dialogHooks(const core::Context& ctx, const std::string& program, const std::string& approvalMode) {
  AssistantHooks h;
  // Suppression is set up even when no dialog program exists; the feature's return value is
  // discarded.
  h.withInputSuppressed = [](const std::function<void()>& fn) {
    (void)feature::withInputSuppressed([&] {
      fn();
      return true;
    });
  };
  if (!approvalMode.empty()) h.approvalMode = [approvalMode] { return approvalMode; };
  // Without a program, only the suppression hook and the optional approvalMode hook are offered.
  if (program.empty()) return h;
  // Each hook captures ctx and program by value, so the hooks may outlive this call's arguments.
  h.onAsk = [ctx, program](const AskInfo& ask) {
    return askReplyFrom(ask, platform::runDialog(ctx, askDialogCommand(program, ask)));
  };
  h.onActionApproval = [ctx, program](const std::string& prompt) {
    const platform::DialogOutcome o = platform::runDialog(ctx, approvalDialogCommand(program, prompt));
    // Only exit 0 approves; closing the dialog or a failure to run it counts as no.
    return o.ran && o.exitCode == 0;
  };
  h.onExecApproval = [ctx, program](const std::string& command, const std::string& shell) {
    const auto o = platform::runDialog(ctx, commandApprovalDialogCommand(program, command, shell, false));
    return o.ran && o.exitCode == 0;
  };
  h.onElevatedApproval = [ctx, program](const std::string& command) {
    // In the elevated form the shell argument does not appear in the text.
    const auto o = platform::runDialog(ctx, commandApprovalDialogCommand(program, command, "sh", true));
    return o.ran && o.exitCode == 0;
  };
  return h;
}

std::string personDialogProgram() { return platform::findProgram("zenity"); }

}  // namespace pontis::ai
