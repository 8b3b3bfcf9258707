// The command runner against real shells and child processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "core/context.hpp"
#include "exec/exec_runner.hpp"

namespace pontis::exec {
namespace {

using namespace std::chrono_literals;

// An AskSession that waits until the test answers.
class Person {
 public:
  // Counts the question before blocking, so the test can see it was asked while no answer exists
  // yet. Once an answer is set, every later ask returns that same answer at once.
  bool ask() {
    asked_++;
    std::unique_lock lock(mu_);
    // The predicate guards against spurious wakeups. It also covers an answer given before ask was
    // called.
    cv_.wait(lock, [&] { return answer_.has_value(); });
    return *answer_;
  }
  void answer(bool yes) {
    {
      std::lock_guard lock(mu_);
      answer_ = yes;
    }
    cv_.notify_all();
  }
  int asked() const { return asked_; }

 private:
  // Atomic because the test thread reads the count while a prompt thread may be inside ask.
  std::atomic<int> asked_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<bool> answer_;
};

// A host that is always granted, so no question is ever asked. When a vector is given, each
// command reported through onCommand is appended to it, so the vector must outlive the host.
RunnerHost grantedHost(std::vector<std::string>* commands = nullptr) {
  RunnerHost h;
  h.granted = [] { return true; };
  if (commands) h.onCommand = [commands](const std::string& c) { commands->push_back(c); };
  return h;
}

// Every request carries session "sess" and id "r1", which matches the session the runners here are
// built with.
ExecRun request(std::string command, std::string shell = "sh") {
  return ExecRun{.sessionId = "sess", .id = "r1", .command = std::move(command), .shell = std::move(shell)};
}

// A process counts as gone when its /proc stat file cannot be read or its state is Z, since a
// zombie no longer runs. The name field sits in parentheses and may hold ')' or spaces, so the
// state is found from the last ')'. In "1234 (sleep) Z 1" that ')' is at index 11 and the state at
// 13.
bool processGone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(ExecRunner, RunsTheNamedShellExactlyWithOutputAndExitCode) {
  ::setenv("SHELL", "/nonexistent/shell", 1);  // the account's login shell is never used
  std::vector<std::string> seen;
  ExecRunner runner(grantedHost(&seen), "sess");
  // At least one shell must be found on this system for the rest of the test to mean anything.
  ASSERT_FALSE(runner.shells().empty());

  auto r = runner.handle(core::Context::background(), request("echo out; echo err >&2; exit 3"));
  EXPECT_EQ(r.stdoutText, "out\n");
  EXPECT_EQ(r.stderrText, "err\n");
  EXPECT_EQ(r.exitCode, 3);
  // A non-zero exit is reported both as exitCode and as an error text, while stdout and stderr
  // stay separate and whole.
  EXPECT_EQ(r.error, "exit status 3");
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(r.id, "r1");
  EXPECT_EQ(seen, std::vector<std::string>{"echo out; echo err >&2; exit 3"});

  // The shell name is matched without regard to case. $0 shows that bash ran by absolute path, and
  // the test assumes bash 5.
  auto bash = runner.handle(core::Context::background(), request("echo \"$0 [$BASH_VERSION]\"", "BASH"));
  EXPECT_TRUE(bash.stdoutText.starts_with("/bin/bash [5")) << bash.stdoutText;
  EXPECT_EQ(bash.error, "");
  // An empty shell name falls back to /bin/sh.
  auto sh = runner.handle(core::Context::background(), request("echo \"$0\"", ""));
  EXPECT_EQ(sh.stdoutText, "/bin/sh\n");
  auto zsh = runner.handle(core::Context::background(), request("echo hi", "zsh"));
  EXPECT_EQ(zsh.error, "unsupported shell \"zsh\"");
  // Three, not four: the zsh request is rejected before onCommand is called.
  EXPECT_EQ(seen.size(), 3u);
}

TEST(ExecRunner, RefusalsThatNeverPromptOrRun) {
  Person person;
  RunnerHost h;
  h.askSession = [&] { return person.ask(); };
  ExecRunner runner(h, "sess");
  // Text made only of whitespace counts as empty.
  EXPECT_EQ(runner.handle(core::Context::background(), request("  \t ")).error, kErrEmpty);
  auto blocked = runner.handle(core::Context::background(), request("true; rm -rf ~"));
  EXPECT_TRUE(blocked.blocked);
  EXPECT_EQ(blocked.error, kErrBlocked);
  // Cut at the NUL, this would be "rm -rf ~", which the whole text does not show.
  auto nul = runner.handle(core::Context::background(), request(std::string("rm -rf ~\0/tmp/x", 15)));
  EXPECT_EQ(nul.error, "command contains a NUL byte");
  // None of the refusals above reached the question.
  EXPECT_EQ(person.asked(), 0);

  // A host without a way to ask refuses for the whole session.
  ExecRunner mute(RunnerHost{}, "sess");
  auto r = mute.handle(core::Context::background(), request("echo hi"));
  EXPECT_TRUE(r.denied);
  EXPECT_EQ(r.error, kErrDenied);
  // A refusal for lack of a way to ask leaves the consent state at "ask" and records no decision.
  EXPECT_EQ(mute.consentState(), "ask");
}

TEST(ExecRunner, ConsentIsAskedOnceAndARefusalHolds) {
  Person person;
  RunnerHost h;
  h.askSession = [&] { return person.ask(); };
  ExecRunner runner(h, "sess");
  EXPECT_EQ(runner.consentState(), "ask");
  // The answer is given before the request, so the first ask returns no at once.
  person.answer(false);
  auto first = runner.handle(core::Context::background(), request("echo hi"));
  EXPECT_TRUE(first.denied);
  EXPECT_EQ(first.error, kErrDenied);
  auto second = runner.handle(core::Context::background(), request("echo hi"));
  EXPECT_TRUE(second.denied);
  // The refusal is remembered: the second request is denied without asking again.
  EXPECT_EQ(person.asked(), 1);
  // A remembered refusal is still reported as "ask".
  EXPECT_EQ(runner.consentState(), "ask");
  // Blocked stays blocked after the decision too.
  EXPECT_TRUE(runner.handle(core::Context::background(), request("rm -rf /")).blocked);
}

TEST(ExecRunner, UnansweredPromptTimesOutStaysOpenAndAnswersLate) {
  Person person;
  RunnerHost h;
  h.askSession = [&] { return person.ask(); };
  // With a 100 ms consent wait, the first request gives up on the question long before Person
  // answers.
  ExecRunner runner(h, "sess", RunnerOptions{.consentWait = 100ms});
  std::atomic<int> late{0};
  runner.setOnLateDecision([&] { late++; });

  auto r = runner.handle(core::Context::background(), request("echo hi"));
  EXPECT_EQ(r.error, kErrConsentTimeout);
  // A timeout is not a refusal.
  EXPECT_FALSE(r.denied);
  // The question is still on screen: others are told "busy", no second prompt.
  EXPECT_EQ(runner.handle(core::Context::background(), request("echo hi")).error, kErrBusy);
  EXPECT_EQ(runner.consent(core::Context::background()), kPromptOpen);

  person.answer(true);
  // Polls for up to 2 s (200 × 10 ms) for the late decision to arrive on the prompt thread.
  for (int i = 0; i < 200 && late.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(late.load(), 1);
  EXPECT_EQ(runner.consentState(), "granted");
  auto after = runner.handle(core::Context::background(), request("echo hi"));
  EXPECT_EQ(after.stdoutText, "hi\n");
  // The late yes applies to the whole session, so this command runs without a second question.
  EXPECT_EQ(person.asked(), 1);
}

TEST(ExecRunner, EndedContextStopsTheWaitAndARunnerGoneFirstIsNotCalledBack) {
  Person person;
  std::atomic<int> late{0};
  {
    RunnerHost h;
    h.askSession = [&] { return person.ask(); };
    ExecRunner runner(h, "sess");
    runner.setOnLateDecision([&] { late++; });
    auto [ctx, cancel] = core::withCancel(core::Context::background());
    // Cancels after 50 ms, so consent must notice the ended context rather than wait for an
    // answer.
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(runner.consent(ctx), kNoAnswer);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    canceller.join();
  }
  person.answer(true);  // the prompt thread finishes after the runner is gone
  std::this_thread::sleep_for(100ms);
  // Destroying the runner must have cut the late-decision callback. The answer given after that
  // calls nothing, though person and late outlive the runner's prompt thread.
  EXPECT_EQ(late.load(), 0);
}

TEST(ExecRunner, SecondConcurrentRequestIsBusy) {
  ExecResult second;
  std::unique_ptr<ExecRunner> runner;
  RunnerHost h = grantedHost();
  // Runs while the first request is executing, and starts and joins a second request from another
  // thread. If the runner waited on itself instead of answering busy, this would deadlock.
  h.onCommand = [&](const std::string&) {
    // The first request holds the runner now.
    std::thread([&] { second = runner->handle(core::Context::background(), request("echo two")); }).join();
  };
  // runner is assigned after the host is built. The lambda captures it by reference and reads it
  // only once a command runs.
  runner = newExecRunner(h, "sess");
  auto first = runner->handle(core::Context::background(), request("echo one"));
  EXPECT_EQ(first.stdoutText, "one\n");
  EXPECT_EQ(second.error, kErrBusy);
  EXPECT_EQ(second.stdoutText, "");
}

// A runner whose question is always answered yes and counted, with every command it runs recorded.
// SetUp fails when no seal key was made, because the tests seal to that key.
struct SealedEnvFixture : ::testing::Test {
  std::vector<std::string> ran;
  int asked = 0;
  std::unique_ptr<ExecRunner> runner;
  void SetUp() override {
    RunnerHost h;
    h.askSession = [this] {
      ++asked;
      return true;
    };
    h.onCommand = [this](const std::string& c) { ran.push_back(c); };
    runner = newExecRunner(h, "sess");
    ASSERT_NE(runner->sealKey(), nullptr);
  }
  // Seals envJson to the runner's public key for the given session, which defaults to the runner's
  // own, and sends it as the request's sealed environment.
  ExecResult runWith(std::string command, std::string envJson, std::string session = "sess") {
    ExecRun req = request(std::move(command));
    // value() throws if sealing fails, so a sealing problem shows up as a test error rather than
    // as a bad request.
    req.envSealed = sealTo(runner->sealKey()->publicPoint(), envJson, session).value();
    return runner->handle(core::Context::background(), req);
  }
};

TEST_F(SealedEnvFixture, SecretsReachTheCommandAndNeverItsOutput) {
  auto r = runWith("echo \"$DB_PASS\"; echo \"$DB_PASS\" >&2; printf %s \"$PLAIN\"", R"({"DB_PASS":"hunter2-long"})");
  // The value appears in neither stream; each occurrence becomes "[secret DB_PASS]".
  EXPECT_EQ(r.stdoutText, "[secret DB_PASS]\n");
  EXPECT_EQ(r.stderrText, "[secret DB_PASS]\n");
  EXPECT_EQ(asked, 1);

  // The plain environment never reaches the command.
  ExecRun plain = request("printf '[%s]' \"$PLAIN\"");
  plain.env = {{"PLAIN", "visible"}};
  // Only sealed secrets are passed. A plain env entry leaves the variable unset, so printf shows
  // [].
  EXPECT_EQ(runner->handle(core::Context::background(), plain).stdoutText, "[]");

  // A later request without secrets still hides every value of the session.
  auto later = runner->handle(core::Context::background(), request("echo hunter2-long; exit 1"));
  // Redaction keeps every secret value of the session, not only those of the current request.
  EXPECT_EQ(later.stdoutText, "[secret DB_PASS]\n");
  EXPECT_EQ(runner->redact("log: hunter2-long"), "log: [secret DB_PASS]");
}

TEST_F(SealedEnvFixture, UndeliverableSecretsFailTheRequestAndNothingRuns) {
  const std::pair<const char*, std::string> cases[] = {
      {R"({"DIR":"/tmp/x"})", ""},  // sealed for another session below
      {R"({"BASH_ENV":"/tmp/evil"})", "secret \"BASH_ENV\" cannot be passed: reserved name"},
      {R"({"LD_AUDIT":"/tmp/evil.so"})", "secret \"LD_AUDIT\" cannot be passed: reserved name"},
      {R"({"DIR":""})", "secret \"DIR\" cannot be passed: empty value"},
      {R"({"dir":"x"})",
       "secret \"dir\" cannot be passed: a name is an upper-case letter and up to 31 upper-case "
       "letters, digits or underscores"},
      {R"(["DIR"])", "could not read secrets: not a JSON object of strings"},
      {R"({"DIR":5})", "could not read secrets: not a JSON object of strings"},
  };
  bool first = true;
  for (const auto& [json, want] : cases) {
    // Only the first case is sealed for "other-session", so it must fail to open with kErrDecrypt
    // before its JSON is read.
    auto r = first ? runWith("rm -rf \"$DIR\"/*", json, "other-session") : runWith("rm -rf \"$DIR\"/*", json);
    EXPECT_EQ(r.error, first ? kErrDecrypt : want) << json;
    first = false;
  }
  std::string many = "{";
  // Builds 21 names, V10 to V30, all valid, so only the count can fail: one over the limit of 20.
  for (int i = 0; i < 21; ++i) many += (i ? "," : "") + std::string("\"V") + std::to_string(10 + i) + "\":\"x\"";
  EXPECT_EQ(runWith("true", many + "}").error, "too many secrets: at most 20 can be passed");
  // No case got as far as running a command.
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(asked, 0);  // each failed before the consent question
}

TEST(ExecRunner, OutputIsCutAndTheTimeLimitKillsTheGroup) {
  ExecRunner runner(grantedHost(), "sess", RunnerOptions{.commandLimit = 700ms});
  // Writes 3,145,728 bytes of 'a' to stdout and one short line to stderr.
  auto big = runner.handle(core::Context::background(), request("head -c 3145728 /dev/zero | tr '\\0' a; echo e >&2"));
  // Stdout is cut at 65536 bytes, while stderr is still captured whole.
  EXPECT_EQ(big.stdoutText, std::string(65536, 'a'));
  EXPECT_EQ(big.stderrText, "e\n");
  EXPECT_TRUE(big.truncated);
  // Truncation sets a flag but is not an error.
  EXPECT_EQ(big.error, "");

  const auto start = std::chrono::steady_clock::now();
  auto slow = runner.handle(core::Context::background(), request("echo started; sleep 30"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(slow.stdoutText, "started\n");
  // At the 700 ms limit the group is killed. Output written before the kill is kept, and the exit
  // code is -1.
  EXPECT_EQ(slow.error, "signal: killed");
  EXPECT_EQ(slow.exitCode, -1);
}

TEST(ExecRunner, BackgroundChildIsGoneAfterTheLimit) {
  ExecRunner runner(grantedHost(), "sess", RunnerOptions{.commandLimit = 800ms});
  // The shell puts sleep in the background with its output redirected and prints its pid. The
  // command itself ends at once while the child lives on.
  auto r = runner.handle(core::Context::background(), request("sleep 60 >/dev/null 2>&1 & echo $!"));
  ASSERT_EQ(r.error, "");
  const int pid = std::stoi(r.stdoutText);
  EXPECT_FALSE(processGone(pid));  // the command returned; its child lives on for now
  // The runner tracks the leftover process group after the command has returned.
  EXPECT_EQ(runner.backgroundGroups(), 1u);
  // The child must be gone within about 3 s, after the 800 ms limit has passed.
  for (int i = 0; i < 300 && !processGone(pid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(processGone(pid));
  for (int i = 0; i < 100 && runner.backgroundGroups() != 0; ++i) std::this_thread::sleep_for(10ms);
  // Once the child is gone, the tracked group is dropped too.
  EXPECT_EQ(runner.backgroundGroups(), 0u);
}

TEST(ExecRunner, LeftoversGoWithTheRunner) {
  int pid = 0;
  {
    // The default limit applies here, so only the runner's destruction can end the child within
    // the 2 s polled below.
    ExecRunner runner(grantedHost(), "sess");
    auto r = runner.handle(core::Context::background(), request("sleep 60 >/dev/null 2>&1 & echo $!"));
    pid = std::stoi(r.stdoutText);
    EXPECT_FALSE(processGone(pid));
  }
  for (int i = 0; i < 200 && !processGone(pid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(processGone(pid));
}

TEST(ExecRunner, CapsAndTypedSecrets) {
  ExecRunner runner(grantedHost(), "sess");
  auto caps = runner.caps("chromium");
  EXPECT_EQ(caps.os, "linux");
  // A granted host reports "granted" in its capabilities.
  EXPECT_EQ(caps.consent, "granted");
  EXPECT_EQ(caps.key, runner.sealKey()->publicB64());
  EXPECT_EQ(caps.browser, "chromium");
  // Only sh and bash may be advertised.
  for (const auto& s : caps.shells) EXPECT_TRUE(s == "sh" || s == "bash") << s;

  // A typed secret opened for the session joins the redaction set under the label it was opened
  // with.
  auto typed = runner.openSecretText(sealTo(runner.sealKey()->publicPoint(), "typed-secret", "sess").value(), "typed");
  EXPECT_EQ(typed.value(), "typed-secret");
  EXPECT_EQ(runner.redact("x typed-secret"), "x [secret typed]");

  ExecRunner keyless(grantedHost(), "sess", RunnerOptions{.makeSealKey = false});
  // Without a seal key no public key is advertised, and any sealed environment fails with
  // kErrDecrypt.
  EXPECT_EQ(keyless.caps().key, "");
  ExecRun req = request("true");
  req.envSealed = Sealed{};
  EXPECT_EQ(keyless.handle(core::Context::background(), req).error, kErrDecrypt);
}

}  // namespace
}  // namespace pontis::exec
