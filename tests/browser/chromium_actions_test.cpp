// The browser process and tab actions against the real Chromium.
#include <dirent.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "browser/browser_error.hpp"
#include "browser/chromium_fixture.hpp"
#include "support/eventually.hpp"

namespace pontis::browser::testing {
namespace {

// Runs the browser process and tab actions against a real Chromium through ChromiumTest's open,
// ctx_, proc_ and server_, using helpers that evaluate script in a tab and find elements in a
// fresh snapshot by role and name. evalText returns a string value as is, any other value as JSON
// text, "" when there is no value and "<error>" when the call fails. Other helpers read /proc to
// find listening TCP sockets, the sockets a process holds and the processes whose command line
// names the browser's profile directory. The tests cover clicking, filling, selecting, key
// presses, history, checking a reference, popups, a closed tab, dialogs, settling on a quiet page,
// and that the browser never listens and leaves no trace once killed.
std::string evalText(BrowserTab& tab, const core::Context& ctx, const std::string& expr) {
  auto r = tab.call(ctx, "Runtime.evaluate", {{"expression", expr}, {"returnByValue", true}});
  if (!r || !r->contains("result")) return "<error>";
  const Json& v = (*r)["result"];
  return v.contains("value") ? (v["value"].is_string() ? v["value"].get<std::string>() : v["value"].dump()) : "";
}

// Takes a new snapshot on every call, so the ref matches the page as it is now, and returns the
// first match; on a miss it records a failure with the outline and returns a default OutlineRef
// that the caller still acts on.
OutlineRef refFor(BrowserTab& tab, const core::Context& ctx, const std::string& role, const std::string& name) {
  auto snap = tab.snapshot(ctx, nullptr, {});
  EXPECT_TRUE(snap) << (snap ? "" : snap.error().message());
  if (!snap) return {};
  for (const auto& [n, ref] : snap->outline.refs) {
    if (ref.role == role && ref.name == name) return ref;
  }
  ADD_FAILURE() << "no " << role << " \"" << name << "\" in\n" << snap->outline.text;
  return {};
}

// Socket inodes in LISTEN state on TCP (v4 and v6).
std::set<std::string> listeningInodes() {
  std::set<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    // Skips the header line of each table.
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream ss(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      // Whitespace-split columns; only the state and the inode are used.
      ss >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state == "0A") out.insert(inode);
    }
  }
  return out;
}

// Socket inodes that process `pid` holds.
std::set<std::string> socketsOf(pid_t pid) {
  std::set<std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  // The error_code overload keeps a process that exits mid-scan from throwing; it just yields
  // fewer sockets.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code lec;
    const std::string target = std::filesystem::read_symlink(e.path(), lec).string();
    // Links read "socket:[<inode>]": for "socket:[123]" (12 chars), substr(8, 3) gives "123".
    if (target.starts_with("socket:[")) out.insert(target.substr(8, target.size() - 9));
  }
  return out;
}

// Processes whose command line mentions `word` (the browser's profile directory).
std::vector<pid_t> processesMentioning(const std::string& word) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Only numeric entries in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "cmdline");
    // cmdline's arguments are NUL-separated, but a plain find over the whole text still finds the
    // word.
    std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (cmd.find(word) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

TEST_F(ChromiumTest, NavigateClickFillSelectPressAndBack) {
  auto tab = open("/actions");
  ASSERT_TRUE(tab);
  EXPECT_EQ(evalText(*tab, ctx_, "document.title"), "Actions");

  // A click that lands, and one far below the fold that must scroll first.
  ASSERT_TRUE(tab->click(ctx_, refFor(*tab, ctx_, "button", "Press me").backendNodeId));
  EXPECT_EQ(evalText(*tab, ctx_, "document.getElementById('out').textContent"), "clicked");
  ASSERT_TRUE(tab->click(ctx_, refFor(*tab, ctx_, "button", "Far away").backendNodeId));
  EXPECT_EQ(evalText(*tab, ctx_, "document.getElementById('out').textContent"), "far clicked");

  // Typing over old content, a date set directly, clearing, and the refusals.
  const auto name = refFor(*tab, ctx_, "textbox", "Name");
  ASSERT_TRUE(tab->fill(ctx_, name.backendNodeId, "new text"));
  EXPECT_EQ(evalText(*tab, ctx_, "document.getElementById('name').value"), "new text");
  // Filling with an empty string clears the field.
  ASSERT_TRUE(tab->fill(ctx_, name.backendNodeId, ""));
  EXPECT_EQ(evalText(*tab, ctx_, "document.getElementById('name').value"), "");
  ASSERT_TRUE(tab->fill(ctx_, refFor(*tab, ctx_, "textbox", "When").backendNodeId, "2024-02-29"));
  EXPECT_EQ(evalText(*tab, ctx_, "document.getElementById('when').value"), "2024-02-29");
  auto box = tab->fill(ctx_, refFor(*tab, ctx_, "checkbox", "Agree").backendNodeId, "x");
  ASSERT_FALSE(box);
  // A checkbox is refused, and the refusal is a BrowserError.
  EXPECT_EQ(box.error().message(), "that element is not a text field");
  EXPECT_TRUE(isBrowserError(box.error()));

  const auto pick = refFor(*tab, ctx_, "combobox", "Pick");
  auto list = tab->fill(ctx_, pick.backendNodeId, "x");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "that element is a list — use select");
  ASSERT_TRUE(tab->selectOption(ctx_, pick.backendNodeId, "two"));  // second pass ignores case
  EXPECT_EQ(evalText(*tab, ctx_, "document.getElementById('out').textContent"), "picked 2");
  ASSERT_TRUE(tab->selectOption(ctx_, pick.backendNodeId, "One"));  // label trimmed
  EXPECT_EQ(evalText(*tab, ctx_, "document.getElementById('pick').value"), "1");
  auto none = tab->selectOption(ctx_, pick.backendNodeId, "Three");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no option with that label or value");

  // Enter goes to the focused field with a carriage return as its text.
  ASSERT_TRUE(tab->click(ctx_, refFor(*tab, ctx_, "textbox", "Keys").backendNodeId));
  ASSERT_TRUE(tab->press(ctx_, " Enter "));
  // " Enter " was trimmed before being pressed.
  EXPECT_EQ(evalText(*tab, ctx_, "document.getElementById('out').textContent"), "key Enter \"\\r\"");
  auto space = tab->press(ctx_, "space");
  ASSERT_FALSE(space);
  EXPECT_EQ(space.error().message(),
            "unsupported key (use Enter, Tab, Escape, ArrowUp, ArrowDown, ArrowLeft, ArrowRight, PageDown or PageUp)");

  // A link, then back.
  auto marked = tab->mark();
  ASSERT_TRUE(tab->click(ctx_, refFor(*tab, ctx_, "link", "Next page").backendNodeId));
  EXPECT_EQ(tab->settle(ctx_, marked, false), SettleVerdict::kLoaded);
  EXPECT_EQ(evalText(*tab, ctx_, "document.title"), "Second");
  marked = tab->mark();
  ASSERT_TRUE(tab->back(ctx_));
  // The verdict after back is not checked, only the title it leads to.
  tab->settle(ctx_, marked, true);
  EXPECT_EQ(evalText(*tab, ctx_, "document.title"), "Actions");

  // A reference checked against the page before acting on it.
  const auto fresh = refFor(*tab, ctx_, "textbox", "Name");
  EXPECT_TRUE(tab->verify(ctx_, nullptr, fresh));
  OutlineRef renamed = fresh;
  renamed.name = "Another name";
  // The same node under another name counts as a changed page.
  auto changed = tab->verify(ctx_, nullptr, renamed);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "the page changed — take a snapshot");
  // Removing the element makes the unchanged ref fail with the same message.
  ASSERT_TRUE(tab->call(ctx_, "Runtime.evaluate", {{"expression", "document.getElementById('name').remove()"}}));
  auto gone = tab->verify(ctx_, nullptr, fresh);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "the page changed — take a snapshot");
}

TEST_F(ChromiumTest, BackOnTheFirstPageIsRefused) {
  auto tab = open("/page2");
  ASSERT_TRUE(tab);
  // about:blank came first; step back to it, then there is nothing earlier.
  auto marked = tab->mark();
  ASSERT_TRUE(tab->back(ctx_));
  tab->settle(ctx_, marked, true);
  auto r = tab->back(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "there is no earlier page");
}

TEST_F(ChromiumTest, TheNewerOfTwoPopupsIsAdopted) {
  auto tab = open("/actions");
  ASSERT_TRUE(tab);
  ASSERT_TRUE(tab->click(ctx_, refFor(*tab, ctx_, "button", "Open one").backendNodeId));
  ASSERT_TRUE(tab->click(ctx_, refFor(*tab, ctx_, "button", "Open two").backendNodeId));
  std::shared_ptr<BrowserTab> popup;
  // Three pages means the original tab plus both popups.
  ASSERT_TRUE(::pontis::testing::eventually([&] {
    // Both must be announced before adopting; a lone one would pass trivially.
    auto targets = proc_->cdp()->call(ctx_, "", "Target.getTargets");
    int pages = 0;
    for (const auto& t : (*targets)["targetInfos"]) pages += t["type"] == "page";
    return pages >= 3;
  }));
  std::this_thread::sleep_for(200ms);
  auto adopted = proc_->adoptPopup(ctx_);
  ASSERT_TRUE(adopted) << adopted.error().message();
  ASSERT_TRUE(*adopted);
  popup = *adopted;
  popup->settleNew(ctx_);
  EXPECT_EQ(evalText(*popup, ctx_, "document.title"), "Popup 2");
  auto current = proc_->currentTab(ctx_, false);
  ASSERT_TRUE(current);
  // The adopted popup becomes the current tab.
  EXPECT_EQ((*current)->targetId(), popup->targetId());
  // The older one was forgotten: nothing more to adopt.
  auto again = proc_->adoptPopup(ctx_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, nullptr);
}

TEST_F(ChromiumTest, ClosingTheDrivenTabLeavesNoPage) {
  auto tab = open("/page2");
  ASSERT_TRUE(tab);
  // Closes the tab from outside, through the browser target rather than the tab.
  ASSERT_TRUE(proc_->cdp()->call(ctx_, "", "Target.closeTarget", {{"targetId", tab->targetId()}}));
  // currentTab(false) fails once no page is left.
  ASSERT_TRUE(::pontis::testing::eventually([&] { return !proc_->currentTab(ctx_, false); }));
  auto r = proc_->currentTab(ctx_, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no page is open — navigate first");
  EXPECT_TRUE(isBrowserError(r.error()));
  // A navigation makes a new page, which is not taken for a popup.
  auto fresh = proc_->currentTab(ctx_, true);
  ASSERT_TRUE(fresh) << fresh.error().message();
  auto popup = proc_->adoptPopup(ctx_);
  ASSERT_TRUE(popup);
  EXPECT_EQ(*popup, nullptr);
}

TEST_F(ChromiumTest, AJavaScriptDialogIsNoticed) {
  auto tab = open("/actions");
  ASSERT_TRUE(tab);
  const auto ref = refFor(*tab, ctx_, "button", "Alert me");
  EXPECT_FALSE(tab->dialogOpen());
  // The click runs on its own thread so the test can wait for the dialog and answer it while the
  // click is still outstanding.
  std::thread clicker([&] { (void)tab->click(ctx_, ref.backendNodeId); });
  // waitFirst returns the index of the signal that fired, 0 being the only one, within 10 s.
  const int got = core::waitFirst({&tab->dialogSignal()}, 10s);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(tab->dialogOpen().value_or("<none>"), "hello from the page");
  ASSERT_TRUE(tab->call(ctx_, "Page.handleJavaScriptDialog", {{"accept", true}}));
  clicker.join();
  ASSERT_TRUE(::pontis::testing::eventually([&] { return !tab->dialogOpen(); }));
  // Once the dialog is answered, its signal is no longer ready.
  EXPECT_FALSE(tab->dialogSignal().ready());
}

TEST_F(ChromiumTest, APageWithARequestOpenForeverSettlesOnceQuiet) {
  auto tab = open("/actions");
  ASSERT_TRUE(tab);
  const auto ref = refFor(*tab, ctx_, "button", "Wait forever");
  const auto marked = tab->mark();
  ASSERT_TRUE(tab->click(ctx_, ref.backendNodeId));
  const auto start = core::SteadyClock::now();
  const auto verdict = tab->settle(ctx_, marked, false);
  const auto took = core::SteadyClock::now() - start;
  // The server saw exactly the one request that never ends.
  EXPECT_EQ(server_.hangs(), 1);
  // The request never ends, so only the quiet period can end the wait.
  EXPECT_EQ(verdict, SettleVerdict::kQuiet);
  // Between 1.3 s and 5 s: long enough for the quiet period, short of any long timeout.
  EXPECT_GE(took, 1300ms);
  EXPECT_LT(took, 5s);
}

TEST_F(ChromiumTest, NoListeningSocketAndKillLeavesNothing) {
  auto tab = open("/page2");
  ASSERT_TRUE(tab);
  const std::string dir = proc_->profileDir();
  ASSERT_TRUE(std::filesystem::is_directory(dir));
  // The profile directory is open to its owner only, the equivalent of mode 0700.
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  const auto listening = listeningInodes();
  // The check sees a listener where there is one: this process's HTTP server.
  std::set<std::string> ours;
  for (const auto& s : socketsOf(::getpid())) {
    if (listening.contains(s)) ours.insert(s);
  }
  EXPECT_FALSE(ours.empty());
  // Browser processes, children included, are found by the profile directory in their command
  // lines.
  auto browserPids = processesMentioning(dir);
  ASSERT_FALSE(browserPids.empty());
  for (pid_t pid : browserPids) {
    for (const auto& s : socketsOf(pid)) EXPECT_FALSE(listening.contains(s)) << "process " << pid << " listens";
  }

  const pid_t pid = proc_->pid();
  proc_->kill();
  EXPECT_FALSE(proc_->alive());
  EXPECT_FALSE(std::filesystem::exists(dir));
  // Signal 0 only checks that the process exists; it must now fail.
  EXPECT_NE(::kill(pid, 0), 0);
  // Child processes may exit after the main one, so this is polled for up to 5 s.
  EXPECT_TRUE(::pontis::testing::eventually([&] { return processesMentioning(dir).empty(); }, 5s));
}

}  // namespace
}  // namespace pontis::browser::testing
