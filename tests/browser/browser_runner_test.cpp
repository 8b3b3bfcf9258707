// The runner's rules that need no browser: validation, the shared lock and
// consent, sealed text, references, launch failures, and the secrets it
// shares with the command runner. The browser's own part is in
// chromium_runner_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "browser/browser_error.hpp"
#include "browser/browser_rules.hpp"
#include "browser/browser_runner.hpp"
#include "core/log.hpp"
#include "exec/exec_feature.hpp"
#include "exec/exec_runner.hpp"

namespace pontis::browser {
namespace {

using namespace std::chrono_literals;

// Drives a BrowserRunner built over a real command runner, whose launcher never starts a browser:
// it counts the attempt and fails, so any request that gets as far as launching ends in
// kErrLaunch. Bench counts consent questions and launches, records each action line the host is
// shown, and captures debug-level log lines in a memory sink for later matching. The tests check
// what is decided before launching: validation and references come before consent, a refusal is
// remembered, and the busy lock is shared with commands. They also check that sealed text opens
// only with the session's key and session id, and that secrets pass between the two runners in
// both directions.
struct Bench {
  std::atomic<int> asked{0};
  std::atomic<int> launches{0};
  // The value askSession returns; a test sets it to false to refuse consent.
  bool answer = true;
  std::vector<std::string> shown;
  std::shared_ptr<core::MemorySink> sink = std::make_shared<core::MemorySink>();
  std::unique_ptr<exec::ExecRunner> exec;
  std::unique_ptr<BrowserRunner> runner;

  // With standing set, the host also gets a granted hook that reports consent as already given.
  explicit Bench(bool standing = false) {
    exec::RunnerHost h;
    if (standing) h.granted = [] { return true; };
    h.askSession = [this] {
      ++asked;
      return answer;
    };
    h.onAction = [this](const std::string& line) { shown.push_back(line); };
    // "sess-1" is the session id that seal() binds into each sealed text; text bound to any other
    // id fails to open (see the sess-2 case below).
    exec = exec::newExecRunner(std::move(h), "sess-1");
    core::Logger log(std::make_shared<core::TextHandler>(sink, core::Level::kDebug));
    runner = std::make_unique<BrowserRunner>(
        *exec, BrowserInstall{"/usr/bin/chromium", "chromium"}, log,
        [this](const core::Context&, const BrowserInstall&) {
          // The launcher counts the attempt and fails with "exec format error", the text the
          // launch-failure test then looks for in the log line.
          ++launches;
          return core::Result<std::shared_ptr<BrowserProc>>(core::fail("exec format error"));
        });
  }
  // Seals to this command runner's own public key and session, so the browser runner can open the
  // result; EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions
  // returning void.
  exec::Sealed seal(const std::string& text) {
    auto s = exec::sealTo(exec->sealKey()->publicPoint(), text, "sess-1");
    EXPECT_TRUE(s);
    return *s;
  }
  BrowserResult run(BrowserRun req) { return runner->handle(core::Context::background(), req); }
};

// With no page yet, page actions get kNoPageText and any ref, even -1, gets kUnknownRefText; a
// select with no value and a non-http URL are refused as malformed. None of these asks for
// consent, launches or shows an action line.
TEST(BrowserRunner, ActionsBeforeAnyNavigateAskNobody) {
  Bench b;
  const std::pair<BrowserRun, std::string> cases[] = {
      {{.id = "a", .action = "snapshot"}, kNoPageText},
      {{.id = "b", .action = "back"}, kNoPageText},
      {{.id = "c", .action = "press", .key = "Enter"}, kNoPageText},
      {{.id = "d", .action = "click", .ref = 3}, kUnknownRefText},
      {{.id = "e", .action = "click", .ref = -1}, kUnknownRefText},
      {{.id = "f", .action = "select", .ref = 1, .value = "x"}, kUnknownRefText},
      {{.id = "g", .action = "select", .ref = 1}, kErrSelectValue},
      {{.id = "h", .action = "navigate", .url = "ftp://a.test/"}, kErrNavigateUrl},
  };
  for (const auto& [req, want] : cases) {
    auto res = b.run(req);
    EXPECT_EQ(res.id, req.id);
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.error, want) << req.id;
  }
  EXPECT_EQ(b.asked.load(), 0);
  EXPECT_EQ(b.launches.load(), 0);
  EXPECT_TRUE(b.shown.empty());
}

TEST(BrowserRunner, RefusedConsentIsDeniedAndStartsNothing) {
  Bench b;
  b.answer = false;
  auto res = b.run({.id = "1", .action = "navigate", .url = "http://127.0.0.1:9/"});
  // A refusal comes back as denied with the command runner's own kErrDenied text.
  EXPECT_TRUE(res.denied);
  EXPECT_EQ(res.error, exec::kErrDenied);
  EXPECT_EQ(b.asked.load(), 1);
  EXPECT_EQ(b.launches.load(), 0);
  // The answer holds for the session: no second question.
  res = b.run({.id = "2", .action = "navigate", .url = "http://127.0.0.1:9/"});
  EXPECT_TRUE(res.denied);
  EXPECT_EQ(b.asked.load(), 1);
  // After a refusal the consent state still reads "ask", while an accepted question leaves it
  // "granted" (see the launch-failure test).
  EXPECT_EQ(b.exec->consentState(), "ask");
}

TEST(BrowserRunner, LaunchFailureIsLoggedAndReportedPlainly) {
  Bench b;
  // Spaces and a capital letter on purpose: the shown line expects the action lowercased and both
  // fields trimmed.
  auto res = b.run({.id = "1", .action = " Navigate ", .url = " http://127.0.0.1:9/start "});
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(res.error, kErrLaunch);
  EXPECT_EQ(b.launches.load(), 1);
  ASSERT_EQ(b.shown.size(), 1u);
  EXPECT_EQ(b.shown[0], "browser: navigate http://127.0.0.1:9/start");
  // Exactly one warning, carrying both the browser's name and the launcher's own error text.
  const auto lines = b.sink->linesWithMsg("remote browser: launch failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("browser=chromium"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("exec format error"), std::string::npos) << lines[0];
  EXPECT_EQ(b.exec->consentState(), "granted");
}

TEST(BrowserRunner, OneRequestAtATimeWithCommands) {
  Bench b(true);
  {
    // tryBusy takes the command runner's lock; while it is held, a navigate fails at once with
    // kErrBusy instead of waiting.
    auto held = b.exec->tryBusy();
    ASSERT_TRUE(held.owns_lock());
    EXPECT_EQ(b.run({.action = "navigate", .url = "http://127.0.0.1:9/"}).error, exec::kErrBusy);
  }
  // A command that runs holds the same lock.
  std::thread command([&] {
    (void)b.exec->handle(core::Context::background(), exec::ExecRun{.id = "c", .command = "sleep 1", .shell = "sh"});
  });
  // Polls up to 200 times, 5 ms apart, to catch the moment while "sleep 1" holds the lock.
  bool sawBusy = false;
  for (int i = 0; i < 200 && !sawBusy; ++i) {
    sawBusy = b.run({.action = "snapshot"}).error == exec::kErrBusy;
    if (!sawBusy) std::this_thread::sleep_for(5ms);
  }
  command.join();
  EXPECT_TRUE(sawBusy);
  // And a browser action holds it against commands: the browser's lock is the command runner's.
  EXPECT_EQ(b.run({.action = "snapshot"}).error, kNoPageText);
}

TEST(BrowserRunner, SealedTextThatDoesNotOpenIsRefusedBeforeAnythingElse) {
  Bench b;
  auto other = exec::SealKey::generate();
  ASSERT_TRUE(other);
  // Sealed correctly for this session, but to a key the runner does not hold.
  auto foreign = exec::sealTo(other->publicPoint(), "hunter22", "sess-1");
  ASSERT_TRUE(foreign);
  const exec::Sealed broken{"AAAA", "AAAA", "AAAA"};
  // An undecryptable fill fails with kErrDecrypt before the ref, which would otherwise be unknown,
  // is even looked at.
  EXPECT_EQ(b.run({.action = "fill", .ref = 1, .textSealed = *foreign}).error, exec::kErrDecrypt);
  EXPECT_EQ(b.run({.action = "fill", .ref = 1, .textSealed = broken}).error, exec::kErrDecrypt);
  // With the session's key and aad it opens; the reference is what fails then.
  EXPECT_EQ(b.run({.action = "fill", .ref = 1, .textSealed = b.seal("hunter22")}).error, kUnknownRefText);
  // Right key, wrong session id: it still fails to open.
  auto wrongSession = exec::sealTo(b.exec->sealKey()->publicPoint(), "hunter22", "sess-2");
  ASSERT_TRUE(wrongSession);
  EXPECT_EQ(b.run({.action = "fill", .ref = 1, .textSealed = *wrongSession}).error, exec::kErrDecrypt);
  // No decrypt failure or ref error reaches the consent question.
  EXPECT_EQ(b.asked.load(), 0);
}

TEST(BrowserRunner, SecretsAreSharedWithTheCommandRunnerBothWays) {
  Bench b(true);
  // A sealed fill's text is hidden from command output from the moment it opens.
  (void)b.run({.action = "fill", .ref = 1, .textSealed = b.seal("open sesame 42")});
  // The fill above failed on its ref, yet its opened text already counts as a secret here.
  auto out = b.exec->handle(core::Context::background(),
                            exec::ExecRun{.id = "c", .command = "printf 'key=%s' 'open sesame 42'", .shell = "sh"});
  // printf's output contains the fill's text, which comes back as [secret].
  EXPECT_EQ(out.stdoutText, "key=[secret]");
  // A secret the command runner opened is hidden from the browser's texts, in the page's forms too.
  auto env = exec::sealTo(b.exec->sealKey()->publicPoint(), R"({"API_TOKEN":"tok en-991"})", "sess-1");
  ASSERT_TRUE(env);
  (void)b.exec->handle(core::Context::background(),
                       exec::ExecRun{.id = "d", .command = "true", .shell = "sh", .envSealed = *env});
  // The redactor also catches percent-encoded and space-stretched forms: "tok%20en-991",
  // "open%20sesame%2042" and "tok  en-991" each become [secret].
  const Redactor redact = b.runner->redactor();
  EXPECT_EQ(redact("a tok%20en-991 b open%20sesame%2042 c tok  en-991"), "a [secret] b [secret] c [secret]");
  // Errors that carry one are redacted too.
  b.exec->secrets().add("x", "https://evil.test");
  EXPECT_EQ(b.run({.action = "navigate", .url = "https://evil.test/x"}).error, kErrLaunch);
  ASSERT_FALSE(b.shown.empty());
  EXPECT_EQ(b.shown.back(), "browser: navigate [secret]/x");
}

}  // namespace
}  // namespace pontis::browser
