// The person's side of the assistant through a scripted dialog program: what
// each question shows, how each answer comes back, approvals, the hold on
// remote input while a dialog is open, and dialogs closed when the session ends.
#include "ai/dialog_hooks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "ai/autonomous_loop.hpp"
#include "ai/fake_relay.hpp"
#include "feature/input_event.hpp"
#include "support/temp_dir.hpp"

namespace pontis::ai {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The person: writes each command line (one argument a line) to "args", waits
// for "answer" when the test asks it to, then prints "out" and exits with "code".
struct ScriptedDialog {
  // Holds the script and the args, answer, out and code files it reads and writes. It must stay
  // declared before program, whose initializer calls dir.file.
  pontis::testing::TempDir dir;
  std::string program = dir.file("zenity");

  // The script writes its arguments one per line to args. When waiting, it polls for the answer
  // file every 0.02s. It then prints out if that file exists and exits with the number in code, or
  // 0 if code is missing. The chmod makes it executable.
  explicit ScriptedDialog(bool waitForAnswer = false) {
    std::ofstream(program) << "#!/bin/sh\n"
                           << "printf '%s\\n' \"$@\" > '" << dir.file("args") << "'\n"
                           << (waitForAnswer ? "while [ ! -e '" + dir.file("answer") + "' ]; do sleep 0.02; done\n"
                                             : "")
                           << "[ -e '" << dir.file("out") << "' ] && cat '" << dir.file("out") << "'\n"
                           << "exit $(cat '" << dir.file("code") << "' 2>/dev/null || echo 0)\n";
    ::chmod(program.c_str(), 0755);
  }
  // The script reads out and code only at the end of a run, so this must be called before the
  // dialog is shown. Binary mode keeps tabs and newlines in out unchanged.
  void answer(int code, const std::string& out = "") const {
    std::ofstream(dir.file("out"), std::ios::binary) << out;
    std::ofstream(dir.file("code")) << code;
  }
  // Creating the answer file ends the script's wait loop.
  void release() const { std::ofstream(dir.file("answer")) << "1"; }
  // Each run overwrites args, so this returns the command line of the latest dialog only.
  std::string args() const {
    std::ifstream in(dir.file("args"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// The question carries markup so the command test can check it is passed through unchanged in
// --text and --title.
AskInfo ask(std::string kind, std::vector<std::string> options = {}, std::string def = "") {
  return AskInfo{.kind = std::move(kind),
                 .question = "Which <b>one</b>?",
                 .options = std::move(options),
                 .defaultValue = std::move(def),
                 .secretName = "PW"};
}

// Every command starts with the program and ends with the stop button. multi_choice with options
// becomes a checklist in which only the default option is TRUE. Without options it falls back to a
// plain entry, as any unknown kind does. A default fills --entry-text.
TEST(AskDialogCommandTest, EachKindHasItsDialogAndAStopButton) {
  struct Case {
    AskInfo info;
    std::vector<std::string> has;
  };
  const Case cases[] = {
      {ask("secret"), {"--entry", "--hide-text", "--text=Which <b>one</b>?"}},
      {ask("confirm"), {"--question", "--no-markup", "--ok-label=Yes", "--cancel-label=No"}},
      {ask("manual_step"), {"--question", "--ok-label=Done", "--cancel-label=Could not do it"}},
      {ask("pick_file", {}, "/tmp/a.txt"), {"--file-selection", "--title=Which <b>one</b>?", "--filename=/tmp/a.txt"}},
      {ask("pick_folder"), {"--file-selection", "--directory"}},
      {ask("multi_choice", {"red", "blue"}, "blue"),
       {"--list", "--checklist", "--separator=\n", "FALSE", "red", "TRUE", "blue"}},
      {ask("multi_choice"), {"--entry"}},
      {ask("other", {}, "maybe"), {"--entry", "--entry-text=maybe"}},
      {ask("anything else"), {"--entry"}},
  };
  for (const auto& c : cases) {
    const auto cmd = askDialogCommand("/bin/zen", c.info);
    ASSERT_FALSE(cmd.empty());
    EXPECT_EQ(cmd.front(), "/bin/zen");
    EXPECT_EQ(cmd.back(), std::string("--extra-button=") + kStopButton) << c.info.kind;
    for (const auto& arg : c.has) EXPECT_THAT(cmd, Contains(arg)) << c.info.kind;
  }
  // A secret's default is never shown in its field.
  EXPECT_THAT(askDialogCommand("z", ask("secret", {}, "hunter2")), Not(Contains("--entry-text=hunter2")));
}

// Exit 0 accepts, and one trailing newline is dropped from the output while tabs and quotes stay.
// Exit 1 with the stop button's label as output means stop, and otherwise it declines, cancels or
// gives nothing, depending on the kind. Any other exit code, such as 5, or a dialog that never ran
// leaves a confirm unanswered, while a folder pick that never ran counts as cancelled.
// multi_choice output is split on newlines.
TEST(AskReplyFromTest, AnswersByKindAndExit) {
  using O = platform::DialogOutcome;
  // A default outcome stands for a dialog that was never run.
  const O notRun{};
  struct Case {
    AskInfo info;
    O outcome;
    std::string summary;  // the reply as the relay will see it
  };
  // Flattens every field of the reply into one string, so a single summary column checks them all.
  auto show = [](const AskInfo& a, const AskReply& r) {
    std::string s = r.stop ? "stop" : "";
    if (r.confirmed) s += *r.confirmed ? "confirmed" : "declined";
    if (r.done) s += *r.done ? "done" : "not-done";
    if (r.cancelled) s += "cancelled";
    if (!r.path.empty()) s += "path=" + r.path;
    for (const auto& x : r.answers) s += "[" + x + "]";
    if (!r.answer.empty()) s += "answer=" + r.answer;
    if (!r.secretValue.empty()) s += "secret=" + r.secretValue;
    (void)a;
    return s;
  };
  const Case cases[] = {
      {ask("secret"), O{true, 0, "a b\t\"c\n"}, "secret=a b\t\"c"},
      {ask("secret"), O{true, 1, ""}, ""},
      {ask("secret"), O{true, 1, std::string(kStopButton) + "\n"}, "stop"},
      {ask("confirm"), O{true, 0, ""}, "confirmed"},
      {ask("confirm"), O{true, 1, ""}, "declined"},
      {ask("confirm"), O{true, 5, ""}, ""},  // timed out: not answered
      {ask("confirm"), notRun, ""},
      {ask("manual_step"), O{true, 0, ""}, "done"},
      {ask("manual_step"), O{true, 1, ""}, "not-done"},
      {ask("pick_file"), O{true, 0, "/home/p/x.pdf\n"}, "path=/home/p/x.pdf"},
      {ask("pick_folder"), O{true, 1, ""}, "cancelled"},
      {ask("pick_folder"), notRun, "cancelled"},
      {ask("multi_choice", {"a", "b", "c"}), O{true, 0, "a\nc\n"}, "[a][c]"},
      {ask("multi_choice", {"a", "b"}), O{true, 1, ""}, ""},
      {ask("multi_choice"), O{true, 0, "typed\n"}, "[typed]"},
      {ask("other"), O{true, 0, "free text\n"}, "answer=free text"},
      {ask("other"), O{true, 1, std::string(kStopButton) + "\n"}, "stop"},
      {ask("other"), O{true, 1, ""}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(c.info, askReplyFrom(c.info, c.outcome)), c.summary)
        << c.info.kind << " exit " << c.outcome.exitCode << " out " << c.outcome.out;
  }
}

// Without a program no dialog hook is offered. approvalMode exists only when a mode is given, and
// withInputSuppressed is always present.
TEST(DialogHooksTest, WithoutADialogProgramNoHookIsOffered) {
  auto h = dialogHooks(core::Context::background(), "", "");
  EXPECT_FALSE(h.onAsk);
  EXPECT_FALSE(h.onActionApproval);
  EXPECT_FALSE(h.onExecApproval);
  EXPECT_FALSE(h.onElevatedApproval);
  EXPECT_FALSE(h.approvalMode);
  ASSERT_TRUE(h.withInputSuppressed);
  auto configured = dialogHooks(core::Context::background(), "", "always");
  ASSERT_TRUE(configured.approvalMode);
  EXPECT_EQ(configured.approvalMode(), "always");
}

// The script prints the secret, so it reaches the reply with its $ and backticks intact and never
// appears on the command line. An approval is true only on exit 0; both 1 and 255 refuse.
TEST(DialogHooksTest, TheScriptedPersonAnswersAndApproves) {
  ScriptedDialog person;
  auto h = dialogHooks(core::Context::background(), person.program, "");
  ASSERT_TRUE(h.onAsk);
  ASSERT_TRUE(h.onActionApproval);

  // answer is called first because the script reads out and code when it runs.
  person.answer(0, "s3cr$t `x`\n");
  EXPECT_EQ(h.onAsk(ask("secret")).secretValue, "s3cr$t `x`");
  EXPECT_THAT(person.args(), Not(HasSubstr("s3cr")));

  person.answer(0);
  EXPECT_TRUE(h.onActionApproval("Click Save\n\nThis types your secret PW (the AI never sees the value)."));
  EXPECT_THAT(person.args(), HasSubstr("--text=Click Save\n\nThis types your secret PW"));
  EXPECT_THAT(person.args(), HasSubstr("--ok-label=Allow"));
  person.answer(1);
  EXPECT_FALSE(h.onActionApproval("Delete the file"));
  person.answer(255);
  EXPECT_FALSE(h.onActionApproval("Delete the file"));
}

// While the question is on screen the supporter's input is held back; when
// the session ends the question is taken off the screen and the loop ends.
TEST(DialogHooksTest, AnOpenQuestionHoldsInputAndEndsWithTheSession) {
  ScriptedDialog person(/*waitForAnswer=*/true);
  // The hooks get the cancellable context, so ending the session reaches the dialog that is still
  // open.
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  fakes::Harness h;
  h.opts.hooks = dialogHooks(ctx, person.program, "");
  RelayResponse q;
  q.ask = RelayAsk{.kind = "confirm", .question = "Restart now?"};
  h.relay.answers.push_back(q);
  // The loop blocks in the open dialog, so it runs on another thread with its own copy of the
  // context.
  auto loop = std::async(std::launch::async, [&, c = ctx] { runAutonomousLoop(c, h.opts, h.deps); });
  bool held = false;
  // Polls for up to 500 × 10ms = 5s. args is written before the script starts waiting, so the
  // question shows up there while the dialog is still open.
  for (int i = 0; i < 500 && !held; ++i) {
    held = feature::inputSuppressed() && person.args().find("Restart now?") != std::string::npos;
    if (!held) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(held);
  const auto t0 = std::chrono::steady_clock::now();
  // The script never gets its answer file, so the loop can finish within 5s only if cancelling the
  // session ends the open dialog.
  cancel();
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(feature::inputSuppressed());
  // Only the opening request was sent; the unanswered question produced no reply request.
  EXPECT_EQ(h.relay.requests.size(), 1u);  // no reply went to the relay
}

// A question answered through the dialog goes back as the reply; the person's
// secret is typed exactly and never sent.
TEST(DialogHooksTest, ASecretAskedThroughTheDialogIsTypedButNeverSent) {
  ScriptedDialog person;
  fakes::Harness h;
  // The "all" mode lets the secret be typed without a second approval dialog.
  h.opts.hooks = dialogHooks(core::Context::background(), person.program, "all");
  RelayResponse q;
  q.ask = RelayAsk{.kind = "secret", .question = "Your Wi-Fi password?", .secretName = "WIFI_PW"};
  h.relay.answers.push_back(q);
  h.relay.answers.push_back(
      fakes::actionAnswer(RelayAction{.description = "type it", .events = {fakes::typeSecret("WIFI_PW")}}));
  // The trailing newline is dropped, and the tab inside the value is typed as a "tab" key.
  person.answer(0, "p<w\tX\n");
  runAutonomousLoop(core::Context::background(), h.opts, h.deps);
  // Request 0 is the task, 1 carries the reply to the question, and 2 follows the typing action.
  ASSERT_GE(h.relay.requests.size(), 3u);
  EXPECT_EQ(h.relay.requests[1].userReply, R"({"provided":true,"secret_name":"WIFI_PW"})");
  EXPECT_THAT(h.relay.requests[1].secretNames, Contains("WIFI_PW"));
  std::vector<std::string> keys;
  for (const auto& in : h.inputs) keys.push_back(in.key.key);
  EXPECT_THAT(keys, ElementsAre("p", "<", "w", "tab", "X"));
  // No recorded step contains the value.
  for (const auto& s : h.steps) {
    EXPECT_THAT(s.description + s.text + s.reply, Not(HasSubstr("p<w")));
  }
}

}  // namespace
}  // namespace pontis::ai

namespace pontis::ai {
namespace {

// The person approves one command and refuses the next in the dialog; a
// question left open holds remote input and closes with the session.
TEST(DialogHooksTest, CommandsAreAskedAboutInTheDialog) {
  // The first run approves and the command runs, with its stderr returned in execResult. The
  // dialog names the shell and uses --default-cancel, so the default choice refuses. A second
  // harness with exit 1 gets the denied result. The elevated hook is then called directly and
  // shows its own administrator text.
  ScriptedDialog person;
  fakes::Harness h;
  h.opts.hooks = dialogHooks(core::Context::background(), person.program, "");
  ASSERT_TRUE(h.opts.hooks.onExecApproval);
  person.answer(0);
  RelayResponse first, second;
  first.exec = RelayExec{.command = "echo approved > /dev/stderr", .shell = "bash", .gate = "prompt"};
  second.exec = RelayExec{.command = "echo refused", .shell = "sh", .gate = "prompt"};
  // Only one answer is queued, so the fake relay ends the task after the command.
  h.relay.answers = {first};
  runAutonomousLoop(core::Context::background(), h.opts, h.deps);
  EXPECT_THAT(person.args(), HasSubstr("--title=AI Support — allow this command?"));
  EXPECT_THAT(person.args(),
              HasSubstr("--text=The assistant wants to run this command (bash):\n\necho approved > /dev/stderr"));
  EXPECT_THAT(person.args(), HasSubstr("--default-cancel"));
  EXPECT_THAT(h.relay.requests.back().execResult, HasSubstr(R"("stderr":"approved\n")"));

  // A fresh harness, so its requests hold only the refused run.
  fakes::Harness refused;
  refused.opts.hooks = dialogHooks(core::Context::background(), person.program, "");
  person.answer(1);
  refused.relay.answers = {second};
  runAutonomousLoop(core::Context::background(), refused.opts, refused.deps);
  EXPECT_EQ(refused.relay.requests.back().execResult, R"({"denied":true,"reason":"denied by user"})");

  person.answer(0);
  EXPECT_TRUE(h.opts.hooks.onElevatedApproval("apt-get update"));
  EXPECT_THAT(person.args(),
              HasSubstr("--text=The assistant wants to run this command as administrator:\n\napt-get update"));
}

TEST(DialogHooksTest, AnOpenCommandQuestionHoldsInputAndEndsWithTheSession) {
  ScriptedDialog person(/*waitForAnswer=*/true);
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  fakes::Harness h;
  h.opts.hooks = dialogHooks(ctx, person.program, "");
  pontis::testing::TempDir out;
  RelayResponse q;
  // The command would create "ran" in a separate directory, so the file's absence shows it never
  // ran.
  q.exec = RelayExec{.command = "touch " + out.file("ran"), .shell = "sh", .gate = "prompt"};
  h.relay.answers.push_back(q);
  auto loop = std::async(std::launch::async, [&, c = ctx] { runAutonomousLoop(c, h.opts, h.deps); });
  bool held = false;
  for (int i = 0; i < 500 && !held; ++i) {
    held = feature::inputSuppressed() && person.args().find("touch ") != std::string::npos;
    if (!held) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(held);
  // Cancelling while the command's dialog is still open must end both the dialog and the loop
  // without running the command.
  cancel();
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(feature::inputSuppressed());
  EXPECT_EQ(h.relay.requests.size(), 1u);
  struct stat st {};
  // stat fails because the file was never created.
  EXPECT_NE(::stat(out.file("ran").c_str(), &st), 0);  // never ran
}

}  // namespace
}  // namespace pontis::ai
