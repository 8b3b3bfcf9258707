// The browser runner against the real Chromium: each action end to end, the
// secrets of a sealed fill, dialogs, a dead browser, and what stays behind
// (nothing) when the runner closes or its process is killed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "browser/browser_error.hpp"
#include "browser/browser_rules.hpp"
#include "browser/browser_runner.hpp"
#include "browser/chromium_fixture.hpp"
#include "browser/profile.hpp"
#include "core/files.hpp"
#include "exec/exec_runner.hpp"
#include "support/eventually.hpp"

namespace pontis::browser::testing {
namespace {

using pontis::testing::eventually;

// Browser processes whose command line mentions `word` (the profile
// directory); the watcher beside the browser counts only when `withGuard`.
std::vector<pid_t> processesMentioning(const std::string& word, bool withGuard = true) {
  // Scans each numeric entry under /proc. cmdline holds the arguments separated by NUL bytes and
  // is searched as raw bytes. An entry that vanished or cannot be read gives an empty command line
  // and is not counted.
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // With withGuard false, processes whose command line carries "pontis-browser-guard" are left
    // out, so only the browser's own processes remain.
    if (!withGuard && cmd.find("pontis-browser-guard") != std::string::npos) continue;
    if (cmd.find(word) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// The reference number of the line `role "name"` in an outline; 0 when none.
int64_t refOf(const std::string& outline, const std::string& role, const std::string& name) {
  // role and name go into the pattern as they are, so callers pass plain words. The first match
  // wins: "[12] button \"Press me\"" gives 12.
  std::smatch m;
  const std::regex re("\\[(\\d+)\\] " + role + " \"" + name + "\"");
  return std::regex_search(outline, m, re) ? std::stoll(m[1]) : 0;
}

// Returns the first line containing `what`, or "" when there is none, so a later find on the
// result yields npos.
std::string lineOf(const std::string& outline, const std::string& what) {
  std::istringstream in(outline);
  for (std::string line; std::getline(in, line);) {
    if (line.find(what) != std::string::npos) return line;
  }
  return "";
}

class RunnerTest : public ::testing::Test {
 protected:
  // Same prerequisites as ChromiumTest, but no browser is launched here; the runner's own actions
  // start one.
  void SetUp() override {
    PONTIS_REQUIRE(server_.ok(), "a loopback HTTP server");
    auto install = detectBrowser();
    PONTIS_REQUIRE(install.has_value(), "Chromium on the search path and an X display");
    exec::RunnerHost h;
    // Counts each session question and always answers yes. The first test checks that the count
    // stays 0 until the first navigation.
    h.askSession = [this] {
      ++asked_;
      return true;
    };
    // Called from the runner, so shown_ is guarded by mu_; tests take the same lock before reading
    // it.
    h.onAction = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      shown_.push_back(line);
    };
    // The browser runner is built over the command runner. Its sealing key and its session id
    // "sess-r" are what seal and act rely on.
    exec_ = exec::newExecRunner(std::move(h), "sess-r");
    runner_ = std::make_unique<BrowserRunner>(*exec_, *install, core::Logger());
  }
  void TearDown() override {
    if (runner_) runner_->close();
  }

  // Every request goes to session "sess-r". A request without an id gets "r1", "r2" and so on from
  // n_.
  BrowserResult act(BrowserRun req) {
    req.sessionId = "sess-r";
    if (req.id.empty()) req.id = "r" + std::to_string(++n_);
    return runner_->handle(ctx_, req);
  }
  BrowserResult go(const std::string& path) {
    auto res = act({.action = "navigate", .url = server_.url(path)});
    EXPECT_TRUE(res.ok) << res.error;
    return res;
  }
  exec::Sealed seal(const std::string& text) {
    // Seals to the command runner's public key for session "sess-r", the session that act sends,
    // so the runner can open the value.
    auto s = exec::sealTo(exec_->sealKey()->publicPoint(), text, "sess-r");
    EXPECT_TRUE(s);
    return *s;
  }

  core::Context ctx_;
  FixtureServer server_;
  std::atomic<int> asked_{0};
  std::mutex mu_;
  std::vector<std::string> shown_;
  std::unique_ptr<exec::ExecRunner> exec_;
  std::unique_ptr<BrowserRunner> runner_;
  int n_ = 0;
};

TEST_F(RunnerTest, EveryActionThroughTheRunner) {
  // Before any navigation there is no page to snapshot, and the session is not asked about.
  auto res = act({.action = "snapshot"});
  EXPECT_EQ(res.error, kNoPageText);
  EXPECT_EQ(asked_.load(), 0);

  res = go("/actions");
  EXPECT_EQ(res.title, "Actions");
  EXPECT_EQ(res.url, server_.url("/actions"));
  // The first navigation asks about the session exactly once.
  EXPECT_EQ(asked_.load(), 1);
  const int64_t press = refOf(res.outline, "button", "Press me");
  ASSERT_GT(press, 0) << res.outline;

  // The reference as a JSON string.
  auto clickReq = decodeBrowserRun(R"({"action":"click","ref":")" + std::to_string(press) + R"("})");
  ASSERT_TRUE(clickReq);
  res = act(*clickReq);
  EXPECT_TRUE(res.ok) << res.error;
  EXPECT_NE(res.outline.find("clicked"), std::string::npos) << res.outline;

  const int64_t name = refOf(res.outline, "textbox", "Name");
  ASSERT_GT(name, 0) << res.outline;
  res = act({.action = "fill", .ref = name, .text = "new words"});
  EXPECT_TRUE(res.ok) << res.error;
  // The filled text shows up on the outline line of the "Name" field.
  EXPECT_NE(lineOf(res.outline, "\"Name\"").find("new words"), std::string::npos) << res.outline;

  const int64_t pick = refOf(res.outline, "combobox", "Pick");
  ASSERT_GT(pick, 0) << res.outline;
  res = act({.action = "select", .ref = pick, .value = "Two"});
  EXPECT_TRUE(res.ok) << res.error;
  EXPECT_NE(res.outline.find("picked 2"), std::string::npos) << res.outline;

  const int64_t keys = refOf(res.outline, "textbox", "Keys");
  res = act({.action = "click", .ref = keys});
  ASSERT_TRUE(res.ok) << res.error;
  // The click on Keys comes first so the key lands in that field, which the page reports as "key
  // Enter".
  res = act({.action = "press", .key = "enter"});
  EXPECT_TRUE(res.ok) << res.error;
  EXPECT_NE(res.outline.find("key Enter"), std::string::npos) << res.outline;

  // Unknown numbers and letters never reach the page.
  EXPECT_EQ(act({.action = "click", .ref = 999}).error, kUnknownRefText);
  auto letters = decodeBrowserRun(R"({"action":"click","ref":"abc"})");
  ASSERT_TRUE(letters);
  // A reference that is not a number decodes to -1 and is refused like an unknown number.
  EXPECT_EQ(letters->ref, -1);
  EXPECT_EQ(act(*letters).error, kUnknownRefText);

  const int64_t next = refOf(res.outline, "link", "Next page");
  res = act({.action = "click", .ref = next});
  EXPECT_TRUE(res.ok) << res.error;
  EXPECT_EQ(res.title, "Second");
  res = act({.action = "back"});
  EXPECT_TRUE(res.ok) << res.error;
  EXPECT_EQ(res.title, "Actions");

  std::lock_guard lock(mu_);
  // Only actions that ran appear: the two refused clicks are absent. A fill names its field but
  // not its text, and "enter" is shown as "Enter".
  const std::vector<std::string> want = {"browser: navigate " + server_.url("/actions"),
                                         "browser: click \"Press me\"",
                                         "browser: fill \"Name\"",
                                         "browser: select \"Two\" in \"Pick\"",
                                         "browser: click \"Keys\"",
                                         "browser: press Enter",
                                         "browser: click \"Next page\"",
                                         "browser: back"};
  EXPECT_EQ(shown_, want);
}

TEST_F(RunnerTest, AnElementThatChangedIsRefused) {
  auto res = go("/runner");
  const int64_t arm = refOf(res.outline, "button", "Arm");
  res = act({.action = "click", .ref = arm});
  ASSERT_TRUE(res.ok) << res.error;
  const int64_t target = refOf(res.outline, "button", "Target");
  ASSERT_GT(target, 0) << res.outline;
  // The refusal below depends on the swap having happened within this wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));  // the page swaps the button
  res = act({.action = "click", .ref = target});
  EXPECT_EQ(res.error, kPageChangedText);
  // A failed action keeps the last outline's references.
  EXPECT_EQ(act({.action = "click", .ref = arm}).error, "");
}

TEST_F(RunnerTest, ASealedFillIsASecretInEveryLaterText) {
  auto res = go("/runner");
  const int64_t card = refOf(res.outline, "textbox", "Card");
  const int64_t pin = refOf(res.outline, "textbox", "Pin");
  const int64_t note = refOf(res.outline, "textbox", "Note");
  ASSERT_TRUE(card > 0 && pin > 0 && note > 0) << res.outline;

  const std::string digits = "4111222233334444";
  const std::string grouped = "4111 2222 3333 4444";  // how the page shows it
  // The card number reaches the runner only sealed. Its field is marked secret, and the title,
  // which the page builds from the value, comes back redacted.
  res = act({.action = "fill", .ref = card, .textSealed = seal(digits)});
  ASSERT_TRUE(res.ok) << res.error;
  const std::string cardLine = lineOf(res.outline, "\"Card\"");
  EXPECT_NE(cardLine.find("secret"), std::string::npos) << res.outline;
  EXPECT_EQ(res.title, "Card [secret]");
  {
    std::lock_guard lock(mu_);
    ASSERT_FALSE(shown_.empty());
    // The action line names the field but never the value.
    EXPECT_EQ(shown_.back(), "browser: fill \"Card\"");
  }

  // A short secret is typed and its field marked, but it is not a secret elsewhere.
  res = act({.action = "fill", .ref = pin, .textSealed = seal("942")});
  ASSERT_TRUE(res.ok) << res.error;
  EXPECT_NE(lineOf(res.outline, "\"Pin\"").find("secret"), std::string::npos) << res.outline;
  EXPECT_EQ(lineOf(res.outline, "\"Pin\"").find("942"), std::string::npos) << res.outline;
  // The runner's redactor leaves the three-digit value as it is.
  EXPECT_EQ(runner_->redactor()("942"), "942");

  // The page repeats the secret in plain text and in its address, percent-encoded.
  res = act({.action = "fill", .ref = note, .text = "copy " + grouped + " and " + digits});
  ASSERT_TRUE(res.ok) << res.error;
  res = act({.action = "click", .ref = refOf(res.outline, "button", "Show note")});
  ASSERT_TRUE(res.ok) << res.error;
  // Both the grouped form and the bare digits come back as [secret].
  EXPECT_NE(res.outline.find("you wrote copy [secret] and [secret]"), std::string::npos) << res.outline;
  res = act({.action = "click", .ref = refOf(res.outline, "button", "Send card")});
  ASSERT_TRUE(res.ok) << res.error;
  // The address is redacted too: only [secret] remains in its query.
  EXPECT_EQ(res.url, server_.url("/page2?card=[secret]"));
  // "4111" is the first group of both forms, so its absence covers both in the address, the title,
  // the outline and the encoded result.
  for (const std::string& text : {res.url, res.title, res.outline, encodeBrowserResult(res)}) {
    EXPECT_EQ(text.find("4111"), std::string::npos) << text;
  }
  // An error that names it hides it as well.
  res = act({.action = "navigate", .url = "http://127.0.0.1:1/" + digits});
  // Port 1 refuses the connection, and the resulting error would name the address that carries the
  // number.
  EXPECT_EQ(res.error.find(digits), std::string::npos) << res.error;
  // And a command's output, in the command runner's form.
  auto cmd = exec_->handle(ctx_, exec::ExecRun{.id = "c", .command = "echo " + digits + "; echo '" + grouped + "'"});
  // The same redaction reaches the command runner, where both echoed forms print as [secret].
  EXPECT_EQ(cmd.stdoutText, "[secret]\n[secret]\n");
}

TEST_F(RunnerTest, NavigationErrorsAndDialogs) {
  // Nothing listens on port 1 of the loopback.
  auto res = act({.action = "navigate", .url = "http://127.0.0.1:1/"});
  // The failed navigation still returns an outline. Its error keeps Chromium's net:: code and is
  // classed as a navigation error.
  EXPECT_FALSE(res.ok);
  EXPECT_TRUE(res.error.starts_with("net::")) << res.error;
  EXPECT_FALSE(res.outline.empty());
  EXPECT_EQ(browserErrorClass(res), "navigation");

  res = go("/actions");
  res = act({.action = "click", .ref = refOf(res.outline, "button", "Alert me")});
  EXPECT_FALSE(res.ok);
  // The expected error is kDialogPrefix followed by the dialog's message in quotes.
  const std::string dialog = std::string(kDialogPrefix) + "\"hello from the page\"";
  EXPECT_EQ(res.error, dialog);
  // While the dialog is open, every action, whether it reads or changes the page, returns that
  // same error.
  for (const auto& req : {BrowserRun{.action = "snapshot"}, BrowserRun{.action = "back"},
                          BrowserRun{.action = "navigate", .url = server_.url("/page2")}}) {
    EXPECT_EQ(act(req).error, dialog) << req.action;
  }
  // The person answers it: the page is usable again.
  auto proc = runner_->live();
  ASSERT_TRUE(proc);
  auto tab = proc->currentTab(ctx_, false);
  ASSERT_TRUE(tab);
  ASSERT_TRUE((*tab)->call(ctx_, "Page.handleJavaScriptDialog", {{"accept", true}}));
  ASSERT_TRUE(eventually([&] { return !(*tab)->dialogOpen(); }));
  res = act({.action = "snapshot"});
  EXPECT_TRUE(res.ok) << res.error;
}

TEST_F(RunnerTest, TwoRequestsAtOnceOneIsBusy) {
  go("/actions");
  BrowserResult a, b;
  // Both threads start from a settled page. Only one navigation may run; the other is answered
  // "busy" rather than queued, and either thread may win.
  std::thread t1([&] { a = act({.action = "navigate", .url = server_.url("/page2")}); });
  std::thread t2([&] { b = act({.action = "navigate", .url = server_.url("/lists")}); });
  t1.join();
  t2.join();
  EXPECT_TRUE((a.ok && b.error == "busy") || (b.ok && a.error == "busy")) << a.error << " / " << b.error;
}

TEST_F(RunnerTest, ADeadBrowserIsDroppedAndReplaced) {
  go("/actions");
  auto first = runner_->live();
  ASSERT_TRUE(first);
  const pid_t pid = first->pid();
  const std::string profile = first->profileDir();
  ::kill(-pid, SIGKILL);
  // Waits for the browser's own processes, not the guard, to exit and for the handle to report it
  // dead before the runner is used again.
  ASSERT_TRUE(eventually([&] { return processesMentioning(profile, false).empty() && !first->alive(); }));
  // Releases the test's shared reference before the runner acts again.
  first.reset();
  // The dead browser is dropped rather than reported: the next action finds no page, and its
  // profile is already gone.
  EXPECT_EQ(act({.action = "snapshot"}).error, kNoPageText);
  EXPECT_FALSE(core::pathExists(profile));
  // The guard beside the browser exits too, given time.
  EXPECT_TRUE(eventually([&] { return processesMentioning(profile).empty(); }));
  // A later navigation launches a new browser with its own pid and profile directory.
  auto res = go("/page2");
  EXPECT_EQ(res.title, "Second");
  auto second = runner_->live();
  ASSERT_TRUE(second);
  EXPECT_NE(second->pid(), pid);
  EXPECT_NE(second->profileDir(), profile);
}

TEST_F(RunnerTest, ClosingLeavesNothingAndStartsNothing) {
  go("/actions");
  auto proc = runner_->live();
  ASSERT_TRUE(proc);
  const std::string profile = proc->profileDir();
  const std::string base = std::filesystem::path(profile).parent_path().string();
  proc.reset();
  runner_->close();
  // Checked at once: by the time close returns, the browser itself has exited. Only the guard is
  // given time.
  EXPECT_TRUE(processesMentioning(profile, false).empty());
  EXPECT_TRUE(eventually([&] { return processesMentioning(profile).empty(); }));
  EXPECT_FALSE(core::pathExists(profile));
  // After close, an action fails with kErrClosed, and no new profile appears in the base
  // directory.
  EXPECT_EQ(act({.action = "navigate", .url = server_.url("/actions")}).error, kErrClosed);
  std::error_code ec;
  // No directory with the profile prefix remains beside where the profile was.
  for (const auto& e : std::filesystem::directory_iterator(base, ec)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(kProfilePrefix)) << e.path();
  }
}

// A process that started a browser and is killed outright leaves neither the
// browser nor its profile: this test runs itself again as that process.
TEST(RunnerKilled, NothingOutlivesAKilledOwner) {
  // Child mode, entered when the variable is set: it launches a browser, writes its pid and
  // profile directory to the named file, then waits in pause() until killed. Exit codes 2 and 3
  // mark a missing browser and a failed launch.
  if (const char* out = std::getenv("PONTIS_BROWSER_OWNER_OUT"); out != nullptr) {
    auto install = detectBrowser();
    if (!install) ::_exit(2);
    auto proc = launchBrowser(core::Context::background(), *install);
    if (!proc) ::_exit(3);
    std::ofstream(out) << (*proc)->pid() << " " << (*proc)->profileDir() << "\n";
    ::pause();
    ::_exit(0);
  }
  PONTIS_REQUIRE(detectBrowser().has_value(), "Chromium on the search path and an X display");
  const std::string out = std::filesystem::temp_directory_path() / ("pontis-owner-" + core::randomHex(6));
  // The child runs this same binary again with a filter, so only this test runs, now in child
  // mode.
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("PONTIS_BROWSER_OWNER_OUT", out.c_str(), 1);
    ::execl("/proc/self/exe", "owner", "--gtest_filter=RunnerKilled.NothingOutlivesAKilledOwner",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  pid_t pid = 0;
  std::string profile;
  // Polls for up to 30 seconds until the file holds both the pid and the profile path.
  ASSERT_TRUE(eventually(
      [&] {
        std::ifstream f(out);
        return static_cast<bool>(f >> pid >> profile);
      },
      std::chrono::seconds(30)));
  std::filesystem::remove(out);
  // The browser must be running before the owner is killed, or the checks below would pass without
  // testing anything.
  ASSERT_FALSE(processesMentioning(profile).empty());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // SIGKILL gives the owner no chance to clean up, so the browser's processes and its profile must
  // go away on their own.
  EXPECT_TRUE(eventually([&] { return processesMentioning(profile).empty(); }));
  EXPECT_TRUE(eventually([&] { return !core::pathExists(profile); }));
}

}  // namespace
}  // namespace pontis::browser::testing
