// Command steps through the loop: who decides (gate, approval mode, danger,
// secrets, the person), what runs, and what the relay and the operator hear.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <thread>

#include "ai/autonomous_loop.hpp"
#include "ai/command_step.hpp"
#include "ai/exec_rules.hpp"
#include "ai/fake_relay.hpp"
#include "core/json.hpp"

namespace pontis::ai {
namespace {

using namespace std::chrono_literals;
using namespace pontis::ai::fakes;

// The secret's value: tests check that it never appears in logs or results and that its use shows
// as "[secret TOKEN]".
constexpr const char* kToken = "tok-9f8e7d";

// One relay answer asking for one command; its text "running it" becomes the announcing step's
// modelText, checked in the decision table.
RelayResponse execAnswer(std::string command, std::string gate, std::string shell = "sh", bool elevated = false) {
  RelayResponse r;
  r.exec = RelayExec{
      .command = std::move(command), .shell = std::move(shell), .gate = std::move(gate), .elevated = elevated};
  r.text = "running it";
  return r;
}

// The report that closes a command step.
const StepInfo* outcome(const Harness& h) {
  // Scans from the end so the last report carrying exec info is returned; nullptr when no step has
  // it.
  for (auto it = h.steps.rbegin(); it != h.steps.rend(); ++it) {
    if (it->exec) return &*it;
  }
  return nullptr;
}

// A command's result text: members in name order, the output as given.
std::string ranStdout(const std::string& result) {
  // Pins the whole shape of a clean run: members sorted by name, empty error and stderr, exit 0,
  // no truncation. The captured stdout is JSON-escaped, so a newline shows as backslash-n, as in
  // the tables' "ran\\n". Anything else comes back marked, so the comparison fails showing the
  // result.
  static const std::regex kRan(
      R"re(^\{"duration_ms":\d+,"error":"","exit_code":0,"stderr":"","stdout":"(.*)","truncated":false\}$)re");
  std::smatch m;
  return std::regex_match(result, m, kRan) ? m[1].str() : "<not a run: " + result + ">";
}

// Whether onExecApproval is set and what it answers.
enum class Hook { kYes, kNo, kAbsent };
// No secret, a configured secret used for the first time, or one the person already approved
// typing.
enum class Secret { kNone, kFirstUse, kApproved };

// Commands that are safe to run whatever the decision.
constexpr const char* kReadOnly = "echo ran";
constexpr const char* kWrites = "echo ran | tee /dev/null";  // not read-only: pipes into a file writer
// Since echo succeeds, the sudo branch never runs, yet the rows expect a block unless dangerous
// commands are allowed, so the check reads the command text.
constexpr const char* kEscalates = "echo ran || sudo -n id";
// It only prints, but the rows expect it blocked as catastrophic, again by its text.
constexpr const char* kCatastrophic = "echo mkfs";
// The shell expands $TOKEN to the value; the output comes back with "[secret TOKEN]" in its place.
constexpr const char* kUsesSecret = "echo ran $TOKEN";

const std::string kBlockedEsc = R"({"blocked":true,"reason":")" + std::string(kBlockedEscalation) + R"("})";
const std::string kBlockedCat = R"j({"blocked":true,"reason":"blocked on device (catastrophic command)"})j";
const std::string kDenied = R"({"denied":true,"reason":"denied by user"})";
// The result when a command needs approval but no onExecApproval hook is set.
const std::string kNobody = R"({"denied":true,"reason":"no one at the computer could approve this command"})";

// gate comes from the relay, decision is the expected value on the closing report, and asked
// whether the approval hook was called exactly once.
struct Row {
  const char* gate;
  const char* mode;  // empty: no approval mode hook (risky)
  const char* command;
  bool allowDangerous;
  Secret secret;
  Hook hook;
  const char* decision;
  bool asked;
  std::string result;  // the exact result, or for a run its stdout
};

// From the rows: gate "auto" runs a read-only command unasked under "risky", while a writing
// command, a "prompt" gate or an empty gate asks. "all" runs anything unasked, even with no hook,
// and "always" asks even for read-only commands. Catastrophic and escalating commands are blocked
// in every mode unless allowDangerous, and then are asked in every mode. A secret's first use asks
// under "risky", an approved one doesn't, and a "prompt" gate still asks.
const Row kRows[] = {
    // Gate and read-only check.
    {"auto", "risky", kReadOnly, false, Secret::kNone, Hook::kYes, "auto", false, "ran\\n"},
    {"auto", "", kReadOnly, false, Secret::kNone, Hook::kAbsent, "auto", false, "ran\\n"},
    {"auto", "risky", kWrites, false, Secret::kNone, Hook::kYes, "approved", true, "ran\\n"},
    {"auto", "risky", kWrites, false, Secret::kNone, Hook::kNo, "denied", true, kDenied},
    {"auto", "risky", kWrites, false, Secret::kNone, Hook::kAbsent, "denied", false, kNobody},
    {"prompt", "risky", kReadOnly, false, Secret::kNone, Hook::kYes, "approved", true, "ran\\n"},
    {"", "risky", kReadOnly, false, Secret::kNone, Hook::kYes, "approved", true, "ran\\n"},
    {"", "", kReadOnly, false, Secret::kNone, Hook::kAbsent, "denied", false, kNobody},
    // Approval mode.
    {"prompt", "all", kWrites, false, Secret::kNone, Hook::kAbsent, "auto", false, "ran\\n"},
    {"auto", "all", kWrites, false, Secret::kNone, Hook::kYes, "auto", false, "ran\\n"},
    {"", "all", kReadOnly, false, Secret::kNone, Hook::kNo, "auto", false, "ran\\n"},
    {"auto", "always", kReadOnly, false, Secret::kNone, Hook::kYes, "approved", true, "ran\\n"},
    {"auto", "always", kReadOnly, false, Secret::kNone, Hook::kNo, "denied", true, kDenied},
    {"auto", "always", kReadOnly, false, Secret::kNone, Hook::kAbsent, "denied", false, kNobody},
    // Dangerous commands: blocked in every mode, asked in every mode when allowed.
    {"auto", "all", kCatastrophic, false, Secret::kNone, Hook::kYes, "blocked", false, kBlockedCat},
    {"prompt", "always", kCatastrophic, false, Secret::kNone, Hook::kYes, "blocked", false, kBlockedCat},
    {"auto", "risky", kCatastrophic, false, Secret::kFirstUse, Hook::kYes, "blocked", false, kBlockedCat},
    {"auto", "all", kCatastrophic, true, Secret::kNone, Hook::kYes, "approved", true, "mkfs\\n"},
    {"auto", "all", kCatastrophic, true, Secret::kNone, Hook::kNo, "denied", true, kDenied},
    {"prompt", "risky", kEscalates, false, Secret::kNone, Hook::kYes, "blocked", false, kBlockedEsc},
    {"auto", "all", kEscalates, false, Secret::kNone, Hook::kAbsent, "blocked", false, kBlockedEsc},
    {"auto", "risky", kEscalates, true, Secret::kNone, Hook::kYes, "approved", true, "ran\\n"},
    {"auto", "all", kEscalates, true, Secret::kNone, Hook::kAbsent, "denied", false, kNobody},
    // Secrets: the first use asks in "risky", an approved one does not; "always" always asks.
    {"auto", "risky", kUsesSecret, false, Secret::kFirstUse, Hook::kYes, "approved", true, "ran [secret TOKEN]\\n"},
    {"auto", "risky", kUsesSecret, false, Secret::kFirstUse, Hook::kNo, "denied", true, kDenied},
    {"auto", "risky", kUsesSecret, false, Secret::kFirstUse, Hook::kAbsent, "denied", false, kNobody},
    {"auto", "risky", kUsesSecret, false, Secret::kApproved, Hook::kYes, "auto", false, "ran [secret TOKEN]\\n"},
    {"auto", "risky", kUsesSecret, false, Secret::kApproved, Hook::kAbsent, "auto", false, "ran [secret TOKEN]\\n"},
    {"auto", "all", kUsesSecret, false, Secret::kFirstUse, Hook::kAbsent, "auto", false, "ran [secret TOKEN]\\n"},
    {"auto", "always", kUsesSecret, false, Secret::kApproved, Hook::kYes, "approved", true, "ran [secret TOKEN]\\n"},
    {"prompt", "risky", kUsesSecret, false, Secret::kApproved, Hook::kYes, "approved", true, "ran [secret TOKEN]\\n"},
};

// Each row gets a fresh Harness and a one-exec relay script, preceded by a typing action for
// kApproved. After the loop returns, the closing report, the hook calls and the result sent back
// to the relay are compared.
TEST(CommandStep, DecisionTable) {
  for (const Row& row : kRows) {
    const std::string label = std::string(row.command) + " gate=" + row.gate + " mode=" + row.mode +
                              " dangerous-allowed=" + std::to_string(row.allowDangerous) +
                              " secret=" + std::to_string(int(row.secret)) + " hook=" + std::to_string(int(row.hook));
    SCOPED_TRACE(label);
    Harness h;
    h.opts.allowDangerous = row.allowDangerous;
    if (*row.mode) h.opts.hooks.approvalMode = [m = std::string(row.mode)] { return m; };
    if (row.secret != Secret::kNone) h.opts.secrets = {{"TOKEN", kToken}};
    std::vector<std::string> asked;
    if (row.hook != Hook::kAbsent) {
      // Records the command and shell the person was shown and answers by the row.
      h.opts.hooks.onExecApproval = [&asked, yes = row.hook == Hook::kYes](const std::string& c,
                                                                           const std::string& sh) {
        asked.push_back(c + " / " + sh);
        return yes;
      };
    }
    // The rows expect that once an action typing the secret has been approved, a later command
    // using it runs without asking under "risky".
    if (row.secret == Secret::kApproved) {
      // The person approved typing the secret earlier in the session.
      h.opts.hooks.onActionApproval = [](const std::string&) { return true; };
      h.relay.answers.push_back(actionAnswer({.description = "type it", .events = {typeSecret("TOKEN")}}));
    }
    h.relay.answers.push_back(execAnswer(row.command, row.gate));
    runAutonomousLoop(core::Context::background(), h.opts, h.deps);

    const StepInfo* out = outcome(h);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->exec->decision, row.decision);
    EXPECT_EQ(out->exec->gate, row.gate);
    EXPECT_EQ(asked.size(), row.asked ? 1u : 0u);
    if (row.asked && !asked.empty()) {
      EXPECT_EQ(asked[0], std::string(row.command) + " / sh");
    }
    // The last relay request carries this command's result.
    const std::string& result = h.relay.requests.back().execResult;
    // Only "auto" and "approved" mean the command ran; for those only stdout is compared,
    // otherwise the whole JSON result.
    const bool ran = row.decision == std::string("auto") || row.decision == std::string("approved");
    EXPECT_EQ(ran ? ranStdout(result) : result, row.result);
    // The announcement "exec: <command>" with the model's text sits third from the end, so two
    // reports follow it, the closing one among them.
    EXPECT_EQ(h.steps[h.steps.size() - 3].description, std::string("exec: ") + row.command);
    EXPECT_EQ(h.steps[h.steps.size() - 3].modelText, "running it");
    if (ran) {
      EXPECT_THAT(out->description, ::testing::StartsWith("exec finished: exit 0 ("));
    } else {
      // Outcomes that didn't run read "exec <decision>: <command>".
      EXPECT_EQ(out->description, std::string("exec ") + row.decision + ": " + row.command);
    }
  }
}

// Both commands come with gate "auto". The first redirects into a file, so the host downgrades it,
// and with no approval hook it doesn't run; the second is blocked as escalation even with sudo
// given by absolute path.
TEST(CommandStep, TheLogSaysWhyAndNeverShowsASecret) {
  Harness h;
  auto sink = std::make_shared<core::MemorySink>();
  h.deps.log = core::Logger(std::make_shared<core::TextHandler>(sink, core::Level::kDebug));
  // The log may name MAIL_USER but every line is checked for the value itself.
  h.opts.secrets = {{"MAIL_USER", kToken}};
  h.relay.answers = {execAnswer("echo $MAIL_USER > /tmp/x-never-written", "auto"),
                     execAnswer("echo ran || /usr/bin/sudo -n id", "auto")};
  runAutonomousLoop(core::Context::background(), h.opts, h.deps);
  const auto lines = sink->linesWithMsg("ai exec");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0],
              ::testing::HasSubstr(R"(shell=sh command="echo $MAIL_USER > /tmp/x-never-written" server_gate=auto )"
                                   R"(host_downgraded=true blocked=false secrets=[MAIL_USER])"));
  EXPECT_THAT(lines[1], ::testing::HasSubstr("host_downgraded=false blocked=true secrets=[]"));
  // Exactly one: the escalating command was blocked before the approval step, so only the first
  // reaches it.
  ASSERT_EQ(sink->linesWithMsg("ai exec not run: no one at the computer can approve commands").size(), 1u);
  for (const auto& l : sink->lines()) EXPECT_EQ(l.find(kToken), std::string::npos) << l;
}

TEST(CommandStep, EverySessionSecretIsHiddenAndTheOutputIsCapped) {
  Harness h;
  // One from the options, one the person types in answer to a question.
  h.opts.secrets = {{"API_KEY", "key-1234567"}, {"lower", "lowercase-name-secret"}};
  // The PIN's value comes only from the person's answer, yet is masked like the configured ones.
  h.opts.hooks.onAsk = [](const AskInfo&) { return AskReply{.secretValue = "pin-765432"}; };
  // "all" lets the "prompt" gated command run with no approval hook.
  h.opts.hooks.approvalMode = [] { return std::string("all"); };
  RelayResponse ask;
  ask.ask = RelayAsk{.kind = "secret", .question = "PIN?", .secretName = "PIN"};
  // One question and three commands; with the request that opens the loop that makes five
  // requests, so r[2] to r[4] hold the three command results.
  h.relay.answers = {
      ask,
      // Printed without naming them: still hidden.
      execAnswer("echo key-1234567 pin-765432 lowercase-name-secret; echo pin-765432 >&2", "auto"),
      execAnswer("head -c 3145728 /dev/zero | tr '\\0' a; echo pin-765432 >&2", "prompt"),
      execAnswer("printf '%s' \"$PIN\"", "auto", "bash"),
  };
  runAutonomousLoop(core::Context::background(), h.opts, h.deps);
  const auto& r = h.relay.requests;
  ASSERT_EQ(r.size(), 5u);
  EXPECT_THAT(
      r[2].execResult,
      ::testing::HasSubstr(R"("stderr":"[secret PIN]\n","stdout":"[secret API_KEY] [secret PIN] [secret lower]\n")"));
  EXPECT_THAT(r[3].execResult, ::testing::HasSubstr(R"("truncated":true})"));
  auto big = core::json::parse(r[3].execResult);
  ASSERT_TRUE(big);
  EXPECT_EQ((*big)["stdout"].get<std::string>(), std::string(65536, 'a'));
  EXPECT_EQ((*big)["stderr"].get<std::string>(), "[secret PIN]\n");
  EXPECT_EQ(ranStdout(r[4].execResult), "[secret PIN]");
}

TEST(CommandStep, UnknownShellsAndNulBytesAreRefusedBeforeAnyQuestion) {
  Harness h;
  int asked = 0;
  h.opts.hooks.onExecApproval = [&](const std::string&, const std::string&) {
    ++asked;
    return true;
  };
  // The second command is 13 bytes with a NUL after "echo ok" (7 bytes). "BASH" in capitals is
  // accepted as bash.
  h.relay.answers = {execAnswer("Get-Process", "prompt", "powershell"),
                     execAnswer(std::string("echo ok\0 more", 13), "prompt"), execAnswer("echo $0", "auto", "BASH")};
  runAutonomousLoop(core::Context::background(), h.opts, h.deps);
  const auto& r = h.relay.requests;
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(
      r[1].execResult,
      R"({"blocked":true,"reason":"unsupported shell \"powershell\": this computer runs commands with sh or bash"})");
  EXPECT_EQ(r[2].execResult, R"({"blocked":true,"reason":"command contains a NUL byte"})");
  // $0 prints /bin/bash: the shell named in the request, not $SHELL.
  EXPECT_EQ(ranStdout(r[3].execResult), "/bin/bash\\n");  // the shell named, never $SHELL
  // Both refusals come before any question, although both commands are gated "prompt".
  EXPECT_EQ(asked, 0);
}

// True when /proc/<pid>/stat can't be read, or when its state letter, two characters after the
// last ')' of the name field, is 'Z'. rfind is used because a command name can itself contain ')'.
// A zombie counts as gone because it no longer runs.
bool processGone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(RunExecInfo, FailuresTimeoutsAndBackgroundChildren) {
  exec::GroupReaper reaper(10ms);
  // A 1500 ms limit per command, so the sleeps below end well before their 30 s.
  ExecRunSettings s{.limit = 1500ms, .reaper = &reaper};

  // Cannot start: an error, exit code -1, no output; the caller goes on.
  auto [done, cancel] = core::withCancel(core::Context::background());
  // Cancelled before the call, so the command never starts.
  cancel();
  ExecInfo failed;
  const std::string failedJson = runExecInfo(done, "sh", "echo never", {}, failed, s);
  EXPECT_EQ(failed.exitCode, -1);
  EXPECT_EQ(failed.error, "context canceled");
  EXPECT_TRUE(std::regex_match(
      failedJson,
      std::regex(
          R"re(\{"duration_ms":\d+,"error":"context canceled","exit_code":-1,"stderr":"","stdout":"","truncated":false\})re")))
      << failedJson;

  // The limit ends a command that runs on.
  ExecInfo slow;
  const auto t0 = std::chrono::steady_clock::now();
  // The run must end at the limit, far inside 10 s, and keep what was printed before it.
  runExecInfo(core::Context::background(), "sh", "echo started; sleep 30", {}, slow, s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(slow.error, "context deadline exceeded");
  EXPECT_EQ(slow.stdoutText, "started\n");

  // What the command leaves in the background is ended at the limit.
  ExecInfo bg;
  // The command echoes its background child's pid and exits at once without error. The child is
  // still alive right after the call, and the poll allows up to 300 × 10 ms for it to end.
  runExecInfo(core::Context::background(), "sh", "sleep 30 >/dev/null 2>&1 & echo $!", {}, bg, s);
  EXPECT_EQ(bg.error, "");
  const int pid = std::stoi(bg.stdoutText);
  EXPECT_FALSE(processGone(pid));
  for (int i = 0; i < 300 && !processGone(pid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(processGone(pid));

  // A failing command keeps its exit code and says so.
  ExecInfo exit3;
  const std::string exitJson =
      runExecInfo(core::Context::background(), "bash", "echo $X; exit 3", {{"X", "1"}}, exit3, s);
  EXPECT_TRUE(std::regex_match(
      exitJson,
      std::regex(
          R"re(\{"duration_ms":\d+,"error":"exit status 3","exit_code":3,"stderr":"","stdout":"1\\n","truncated":false\})re")))
      << exitJson;
}

// Elevated runs add "(as administrator)", a declined prompt has its own wording, and a failure
// shows its error in place of the duration.
TEST(ExecSummary, TextsPerOutcome) {
  const std::pair<ExecInfo, const char*> cases[] = {
      {{.command = "ls", .decision = "blocked", .elevated = true}, "exec blocked (as administrator): ls"},
      {{.command = "ls", .decision = "declined", .elevated = true}, "exec declined at the administrator prompt: ls"},
      {{.command = "ls", .decision = "denied"}, "exec denied: ls"},
      {{.command = "ls", .decision = "auto", .exitCode = -1, .error = "context deadline exceeded"},
       "exec finished: exit -1, error: context deadline exceeded"},
      {{.command = "ls", .decision = "approved", .elevated = true, .exitCode = 0, .durationMs = 12},
       "exec finished (as administrator): exit 0 (12 ms)"},
  };
  for (const auto& [info, want] : cases) EXPECT_EQ(execSummary(info), want);
  EXPECT_EQ(blockedResult("a <b> & \"c\""), R"({"blocked":true,"reason":"a \u003cb\u003e \u0026 \"c\""})");
}

}  // namespace
}  // namespace pontis::ai

namespace pontis::ai {
namespace {

// Whether runElevated is set and, if so, whether it reports that the person declined the system's
// prompt.
enum class Runner { kAbsent, kRuns, kDeclined };
// No approval hook, onElevatedApproval answering yes or no, or only onExecApproval answering yes.
enum class Approver { kNone, kElevatedYes, kElevatedNo, kExecYes };

struct ElevatedRow {
  const char* command;
  bool allowDangerous;
  Runner runner;
  Approver approver;
  const char* decision;
  bool asked, ran;
  std::string result;
  const char* summary;
};

// The fake runner's 7 ms and elevated:true, with the printed secret masked in stdout.
const std::string kRanAsRoot =
    R"({"duration_ms":7,"elevated":true,"error":"","exit_code":0,"stderr":"","stdout":"0 [secret TOKEN]\n","truncated":false})";

// Without a runner, elevation is denied. Catastrophic and escalating commands are blocked before
// any question, and so is any secret reference, by $TOKEN or by {{secret:OTHER}}, though OTHER
// isn't configured. With no approver the result is kNobody. A declined prompt still counts as run,
// and onExecApproval alone is enough to approve.
const ElevatedRow kElevatedRows[] = {
    {"id -u", false, Runner::kAbsent, Approver::kElevatedYes, "denied", false, false,
     R"({"denied":true,"reason":"this computer can't run commands as administrator"})",
     "exec denied (as administrator): id -u"},
    {"echo mkfs", false, Runner::kRuns, Approver::kElevatedYes, "blocked", false, false, kBlockedCat,
     "exec blocked (as administrator): echo mkfs"},
    {"echo mkfs", false, Runner::kAbsent, Approver::kElevatedYes, "blocked", false, false, kBlockedCat,
     "exec blocked (as administrator): echo mkfs"},
    {"sudo id", false, Runner::kRuns, Approver::kElevatedYes, "blocked", false, false, kBlockedEsc,
     "exec blocked (as administrator): sudo id"},
    {"echo $TOKEN", false, Runner::kRuns, Approver::kElevatedYes, "blocked", false, false,
     R"({"error":"secrets can't be passed to a command run as administrator"})",
     "exec blocked (as administrator): echo $TOKEN"},
    {"echo {{secret:OTHER}}", false, Runner::kRuns, Approver::kElevatedYes, "blocked", false, false,
     R"({"error":"secrets can't be passed to a command run as administrator"})",
     "exec blocked (as administrator): echo {{secret:OTHER}}"},
    {"id -u", false, Runner::kRuns, Approver::kNone, "denied", false, false, kNobody,
     "exec denied (as administrator): id -u"},
    {"id -u", false, Runner::kRuns, Approver::kElevatedNo, "denied", true, false,
     R"({"denied":true,"reason":"the person chose not to run this command as administrator"})",
     "exec denied (as administrator): id -u"},
    {"id -u", false, Runner::kDeclined, Approver::kElevatedYes, "declined", true, true,
     R"({"denied":true,"reason":"the person declined the administrator prompt"})",
     "exec declined at the administrator prompt: id -u"},
    {"id -u", false, Runner::kRuns, Approver::kElevatedYes, "approved", true, true, kRanAsRoot,
     "exec finished (as administrator): exit 0 (7 ms)"},
    {"id -u", false, Runner::kRuns, Approver::kExecYes, "approved", true, true, kRanAsRoot,
     "exec finished (as administrator): exit 0 (7 ms)"},
    {"sudo id", true, Runner::kRuns, Approver::kElevatedYes, "approved", true, true, kRanAsRoot,
     "exec finished (as administrator): exit 0 (7 ms)"},
};

TEST(CommandStep, ElevatedTable) {
  for (const auto& row : kElevatedRows) {
    SCOPED_TRACE(row.command + std::string(" runner=") + std::to_string(int(row.runner)) +
                 " approver=" + std::to_string(int(row.approver)));
    Harness h;
    h.opts.allowDangerous = row.allowDangerous;
    h.opts.secrets = {{"TOKEN", kToken}};
    std::vector<std::string> asked, ran;
    auto& hooks = h.opts.hooks;
    if (row.runner != Runner::kAbsent) {
      // The fake runner prints the secret's value so the rows can check it is masked before
      // reaching the relay.
      hooks.runElevated = [&ran, declined = row.runner == Runner::kDeclined](const core::Context&,
                                                                             const std::string& c) {
        ran.push_back(c);
        // The secret's value printed by the command never reaches the relay.
        return ElevatedResult{.stdoutText = std::string("0 ") + kToken + "\n", .durationMs = 7, .declined = declined};
      };
    }
    if (row.approver == Approver::kElevatedYes || row.approver == Approver::kElevatedNo) {
      hooks.onElevatedApproval = [&asked, yes = row.approver == Approver::kElevatedYes](const std::string& c) {
        asked.push_back(c);
        return yes;
      };
    }
    if (row.approver == Approver::kExecYes) {
      hooks.onExecApproval = [&asked](const std::string& c, const std::string& shell) {
        asked.push_back(c + " / " + shell);
        return true;
      };
    }
    // Every row asks for powershell, elevated, gate "auto"; the closing report and the exec hook
    // both see "sh", so the elevated path here doesn't keep the requested shell.
    h.relay.answers = {execAnswer(row.command, "auto", "powershell", true)};
    runAutonomousLoop(core::Context::background(), h.opts, h.deps);

    // The opening request and then the result; canElevate on the first tells the relay whether a
    // runner hook is set.
    ASSERT_EQ(h.relay.requests.size(), 2u);
    EXPECT_EQ(h.relay.requests[0].canElevate, row.runner != Runner::kAbsent);
    EXPECT_EQ(h.relay.requests[1].execResult, row.result);
    EXPECT_EQ(asked.size(), row.asked ? 1u : 0u);
    if (row.approver == Approver::kExecYes && !asked.empty()) {
      EXPECT_EQ(asked[0], std::string(row.command) + " / sh");
    }
    EXPECT_EQ(ran.size(), row.ran ? 1u : 0u);
    const StepInfo* out = outcome(h);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->description, row.summary);
    EXPECT_EQ(out->exec->decision, row.decision);
    EXPECT_TRUE(out->exec->elevated);
    EXPECT_EQ(out->exec->shell, "sh");
    // The first step announces the command as run as administrator.
    EXPECT_EQ(h.steps[0].description, std::string("exec (as administrator): ") + row.command);
  }
}

}  // namespace
}  // namespace pontis::ai
