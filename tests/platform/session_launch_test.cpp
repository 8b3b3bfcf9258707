// The root host's way into a person's graphical session: who the worker runs
// as and with what, the sessions it refuses, the X authority it is handed, a
// session switch, and questions asked on the person's screen.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/files.hpp"
#include "platform/login_session/graphical_session.hpp"
#include "platform/login_session/session_launcher.hpp"
#include "platform/process.hpp"
#include "support/prerequisite.hpp"
#include "support/temp_dir.hpp"

namespace pontis::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Every fake session in this file belongs to this uid. The launch tests require a passwd entry for
// it and expect the worker's Uid, Gid and Groups fields to show only this number.
constexpr uid_t kNobody = 65534;

// Each test can swap the answer at will: set stores a result and activeSession returns whatever
// was set last. This lets a test act out logins, logouts and session switches while the launcher
// polls from its own thread.
class FakeDiscovery : public SessionDiscovery {
 public:
  void set(core::Result<GraphicalSession> s) {
    std::lock_guard lock(mu_);
    now_ = std::move(s);
  }
  core::Result<GraphicalSession> activeSession() override {
    std::lock_guard lock(mu_);
    return now_;
  }

 private:
  // Guards now_, because the launcher's watcher may read it while the test thread writes it.
  std::mutex mu_;
  // Starts as nobody logged in, so a launcher built before any call to set sees no session.
  core::Result<GraphicalSession> now_ = core::fail(kNoGraphicalSession);
};

// An X11 session on seat0 owned by kNobody. The display (":93" by default) and the fixed
// xauthority path reappear verbatim in the expected worker environment and in the dialog scripts'
// recorded output.
GraphicalSession nobodyAt(const std::string& id, const std::string& display = ":93") {
  GraphicalSession s;
  s.id = id;
  s.seat = "seat0";
  s.uid = kNobody;
  s.type = "x11";
  s.display = display;
  s.xauthority = "/home/somebody/.Xauthority";
  return s;
}

// An unreadable or vanished file reads as "". A process that has already exited therefore yields
// empty fields instead of failing the helper.
std::string slurp(const std::string& path) {
  auto v = core::readFile(path);
  return v ? *v : "";
}

// A line of /proc/<pid>/status without its name, tabs turned to spaces.
std::string statusField(int pid, const std::string& name) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + ":")) {
      // Drops the name and its colon, then trims. For example "Uid:\t65534\t65534\t65534\t65534"
      // becomes "65534 65534 65534 65534". An absent file or field gives "".
      std::string v = line.substr(name.size() + 1);
      std::replace(v.begin(), v.end(), '\t', ' ');
      while (!v.empty() && v.front() == ' ') v.erase(v.begin());
      while (!v.empty() && v.back() == ' ') v.pop_back();
      return v;
    }
  }
  return "";
}

// Splits /proc/<pid>/environ at each NUL. Only text followed by a NUL becomes an entry. The result
// is sorted so the comparison with the expected list ignores order.
std::vector<std::string> environOf(int pid) {
  const std::string block = slurp("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> out;
  std::string cur;
  for (char c : block) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Kills the worker's whole process group, ignoring any failure, then expects the worker itself to
// have exited within 10 seconds.
void stop(int pid) {
  (void)killProcessGroup(pid);
  auto [ctx, cancel] = core::withTimeout(core::Context::background(), 10s);
  EXPECT_TRUE(waitForProcessExit(ctx, pid));
}

// waitFirst is given only w, so index 0 means w fired within the limit.
bool waitFired(const core::Waitable& w, core::Duration limit) { return core::waitFirst({&w}, limit) == 0; }

TEST(SessionLaunchTest, RootStartsTheWorkerAsThePersonWithOnlyTheSessionsEnvironment) {
  PONTIS_REQUIRE(::geteuid() == 0, "root");
  const passwd* pw = ::getpwuid(kNobody);
  PONTIS_REQUIRE(pw != nullptr, "a user with uid 65534");
  // Owned by nobody so it can serve as the session's XDG_RUNTIME_DIR for a worker running as
  // nobody.
  TempDir runtime;
  ASSERT_EQ(::chown(runtime.path().c_str(), kNobody, kNobody), 0);
  ::setenv("PONTIS_ROOT_ONLY", "must not reach the worker", 1);

  auto fake = std::make_shared<FakeDiscovery>();
  GraphicalSession s = nobodyAt("c7");
  s.runtimeDir = runtime.path();
  fake->set(s);
  SessionLauncher launcher(fake);
  // The pin holds the session that is active now, and each launch through it goes to that session.
  auto pin = launcher.pin();
  // PONTIS_ROOT_ONLY is present in root's environment only around this launch. If the worker
  // inherited it, the exact environment comparison below would fail. extraEnv adds one entry on
  // top of the session's own.
  auto pid = pin->launch({"/bin/sleep", "30"}, {.extraEnv = {"PONTIS_WORKER_TICKET=one-time"}});
  ::unsetenv("PONTIS_ROOT_ONLY");
  ASSERT_TRUE(pid) << pid.error().message();

  // The four numbers are the real, effective, saved and filesystem ids, and all four must be
  // nobody's.
  EXPECT_EQ(statusField(*pid, "Uid"), "65534 65534 65534 65534");
  EXPECT_EQ(statusField(*pid, "Gid"), "65534 65534 65534 65534");
  EXPECT_EQ(statusField(*pid, "Groups"), "65534") << "root's groups must not stay";
  // getpgid equals the pid only when the worker leads its own group, which is what lets stop kill
  // it together with its children.
  EXPECT_EQ(::getpgid(*pid), *pid) << "a process group of its own";
  std::error_code ec;
  const auto cwd = std::filesystem::read_symlink("/proc/" + std::to_string(*pid) + "/cwd", ec);
  // The working directory is nobody's home when that directory exists, otherwise "/".
  EXPECT_EQ(cwd, std::filesystem::exists(pw->pw_dir) ? std::filesystem::path(pw->pw_dir) : "/");
  // The complete environment: any extra or missing entry fails the test.
  std::vector<std::string> want = {
      std::string("HOME=") + pw->pw_dir,
      "LOGNAME=nobody",
      "USER=nobody",
      std::string("SHELL=") + pw->pw_shell,
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "DISPLAY=:93",
      "XDG_SESSION_TYPE=x11",
      "XAUTHORITY=/home/somebody/.Xauthority",
      "XDG_RUNTIME_DIR=" + runtime.path(),
      "PONTIS_WORKER_TICKET=one-time",
  };
  // Sorted the same way environOf sorts, so the vectors compare entry by entry.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(environOf(*pid), want);
  stop(*pid);
}

// Each case gives one session that cannot be served and expects the launch to fail with a message
// containing the case's text. The x11 lambda starts from a valid session and changes one field, so
// each refused case differs from a servable session only in that field.
TEST(SessionLaunchTest, SessionsTheWorkerCannotServeAreRefusedWithTheirReason) {
  auto x11 = [](auto edit) {
    GraphicalSession s = nobodyAt("c1");
    edit(s);
    return core::Result<GraphicalSession>(s);
  };
  const struct {
    const char* name;
    core::Result<GraphicalSession> session;
    const char* text;
  } cases[] = {
      {"nobody logged in", core::fail(kNoGraphicalSession), "no graphical session is active"},
      {"wayland", x11([](auto& s) { s.type = "wayland"; }),
       "is a Wayland session: remote support needs an X11 session"},
      {"text console", x11([](auto& s) { s.type = "tty"; }), "not a graphical session (type tty)"},
      {"no display", x11([](auto& s) { s.display = ""; }), "names no X display"},
      {"remote display", x11([](auto& s) { s.display = "evil.example:0"; }), "not a local display"},
      {"unknown user", x11([](auto& s) { s.uid = 3999999; }), "no user with uid 3999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeDiscovery>();
    fake->set(c.session);
    SessionLauncher launcher(fake);
    // Compared after the launch, so a refusal must not leave a child process behind.
    const size_t before = detail::liveChildren();
    auto pid = launcher.pin()->launch({"/bin/sleep", "30"}, {});
    ASSERT_FALSE(pid);
    EXPECT_NE(pid.error().message().find(c.text), std::string::npos) << pid.error().message();
    EXPECT_EQ(detail::liveChildren(), before);
  }
}

// With a 50ms watch period, any of these changes to the active session must end the worker and
// poison its pin.
TEST(SessionLaunchTest, ASessionSwitchKillsTheWorkerAndKeepsItsRespawnsOut) {
  PONTIS_REQUIRE(::geteuid() == 0, "root");
  const struct {
    const char* name;
    core::Result<GraphicalSession> next;
  } cases[] = {
      {"another session became active", nobodyAt("c8")},
      {"the person logged out", core::fail(kNoGraphicalSession)},
      {"the display changed", nobodyAt("c7", ":94")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeDiscovery>();
    fake->set(nobodyAt("c7"));
    SessionLauncher launcher(fake, {.watchPeriod = 50ms});
    auto pin = launcher.pin();
    // A shell that waits on a backgrounded sleep, so the worker has its own child and never exits
    // on its own during the test.
    auto pid = pin->launch({"/bin/sh", "-c", "sleep 30 & wait"}, {});
    ASSERT_TRUE(pid) << pid.error().message();
    // Four watch periods pass with the session unchanged, so lost must not have fired yet.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(pin->lost().ready()) << "nothing changed yet";

    // After the change, lost must fire within 5s, the worker must exit, and the old pin must
    // refuse new launches even when some session is active again.
    fake->set(c.next);
    ASSERT_TRUE(waitFired(pin->lost(), 5s));
    auto [ctx, cancel] = core::withTimeout(core::Context::background(), 5s);
    EXPECT_TRUE(waitForProcessExit(ctx, *pid)) << "the worker outlived its session";
    auto again = pin->launch({"/bin/sleep", "30"}, {});
    ASSERT_FALSE(again) << "a respawn reached the new session";
    // Only when a session is active afterwards can a fresh pin launch. After a logout there is
    // nothing to launch into.
    if (c.next) {
      // The next remote session reaches the new one.
      auto next = launcher.pin()->launch({"/bin/sleep", "30"}, {});
      ASSERT_TRUE(next) << next.error().message();
      stop(*next);
    }
  }
}

// The fake zenity, found first on PATH, appends its uid, groups, DISPLAY and XAUTHORITY to "asked"
// and exits with the number held in "answer". The test expects exit 0 to count as yes and 1 as no.
// The 0755 directory and 0666 file let the script, running as nobody, read and append.
TEST(SessionAskTest, TheQuestionIsAskedOnThePersonsDisplayAsThePerson) {
  PONTIS_REQUIRE(::geteuid() == 0, "root");
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string out = dir.file("asked"), answer = dir.file("answer");
  ASSERT_TRUE(core::writeFile(out, "", 0666));
  ::chmod(out.c_str(), 0666);
  ASSERT_TRUE(core::writeFile(
      dir.file("zenity"),
      "#!/bin/sh\necho \"$(id -u) $(id -G) $DISPLAY $XAUTHORITY\" >> " + out + "\nexit \"$(cat " + answer + ")\"\n",
      0755));
  // Falls back when PATH is unset. The temporary directory is put first so the fake zenity wins
  // over any real one.
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (dir.path() + ":" + oldPath).c_str(), 1);

  auto fake = std::make_shared<FakeDiscovery>();
  SessionLauncher launcher(fake);
  ASSERT_TRUE(core::writeFile(answer, "0", 0644));
  // With no session the answer must be no, and no dialog may run, so "asked" stays empty.
  EXPECT_FALSE(launcher.askYesNo(core::Context::background(), "Remote support request", "Allow?"))
      << "nobody is logged in";
  EXPECT_EQ(slurp(out), "") << "a dialog ran without a session";

  fake->set(nobodyAt("c7"));
  EXPECT_TRUE(launcher.askYesNo(core::Context::background(), "Remote support request", "Allow?"));
  ASSERT_TRUE(core::writeFile(answer, "1", 0644));
  EXPECT_FALSE(launcher.askYesNo(core::Context::background(), "Remote support request", "Allow?"));
  ::setenv("PATH", oldPath.c_str(), 1);
  // Exactly two lines, one per question actually put on screen, each run as nobody with only its
  // own group and the session's display and authority.
  EXPECT_EQ(slurp(out), "65534 65534 :93 /home/somebody/.Xauthority\n65534 65534 :93 /home/somebody/.Xauthority\n");
}

// ask returns the answer together with the session it was asked in. Pinning to that session must
// fail once another session is in front.
TEST(SessionAskTest, WhatAPersonAllowedIsServedOnlyFromTheirSession) {
  PONTIS_REQUIRE(::geteuid() == 0, "root");
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  ASSERT_TRUE(core::writeFile(dir.file("zenity"), "#!/bin/sh\nexit 0\n", 0755));
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (dir.path() + ":" + oldPath).c_str(), 1);
  auto fake = std::make_shared<FakeDiscovery>();
  fake->set(nobodyAt("c7"));
  SessionLauncher launcher(fake);

  // Allowed at c7, then another session comes to the front before the launch.
  const SessionConsent allowed = launcher.ask(core::Context::background(), "Remote support request", "Allow?");
  ::setenv("PATH", oldPath.c_str(), 1);
  ASSERT_TRUE(allowed.yes);
  ASSERT_TRUE(allowed.session);
  EXPECT_EQ(allowed.session->id, "c7");
  fake->set(nobodyAt("c8"));
  auto refused = launcher.pin(allowed.session)->launch({"/bin/sleep", "30"}, {});
  ASSERT_FALSE(refused) << "served from a session whose person was never asked";
  EXPECT_NE(refused.error().message().find("no longer active"), std::string::npos);

  // The answer binds one remote session only; one that asked nothing goes to the active session.
  auto unasked = launcher.pin()->launch({"/bin/sleep", "30"}, {});
  ASSERT_TRUE(unasked) << unasked.error().message();
  stop(*unasked);
}

// The person allows the connect, then declines to make the supporter an
// owner: the worker still starts only in the session that said yes.
TEST(SessionAskTest, DecliningTheOwnershipQuestionKeepsTheConsentBoundToItsSession) {
  PONTIS_REQUIRE(::geteuid() == 0, "root");
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string answer = dir.file("answer");
  // The script exits with the contents of "answer", so the connect question gets 0 (yes) and the
  // ownership question gets 1 (no).
  ASSERT_TRUE(core::writeFile(dir.file("zenity"), "#!/bin/sh\nexit \"$(cat " + answer + ")\"\n", 0755));
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (dir.path() + ":" + oldPath).c_str(), 1);
  auto fake = std::make_shared<FakeDiscovery>();
  fake->set(nobodyAt("c7"));
  SessionLauncher launcher(fake);

  ASSERT_TRUE(core::writeFile(answer, "0", 0644));
  const SessionConsent connect = launcher.ask(core::Context::background(), "Remote support request", "Allow?");
  ASSERT_TRUE(core::writeFile(answer, "1", 0644));
  const SessionConsent owner = launcher.ask(core::Context::background(), "Remote support — ownership", "Owner?");
  ::setenv("PATH", oldPath.c_str(), 1);
  ASSERT_TRUE(connect.yes);
  ASSERT_FALSE(owner.yes);
  // The refusal names no session, so the later ownership no cannot retarget or clear
  // connect.session, which still names c7.
  EXPECT_FALSE(owner.session) << "a no names no session";

  fake->set(nobodyAt("c8"));
  auto launched = launcher.pin(connect.session)->launch({"/bin/sleep", "30"}, {});
  // Stopped before the assertion, so a worker that should not have started does not outlive the
  // test.
  if (launched) stop(*launched);
  ASSERT_FALSE(launched) << "the worker started in a session whose person was never asked";
  EXPECT_NE(launched.error().message().find("no longer active"), std::string::npos);
}

// A locked screen cannot answer: the question is not put on it, and the
// answer is no at once.
TEST(SessionAskTest, ALockedScreenIsNotAskedAndAnswersNoAtOnce) {
  PONTIS_REQUIRE(::geteuid() == 0, "root");
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string asked = dir.file("asked");
  ASSERT_TRUE(core::writeFile(asked, "", 0666));
  ::chmod(asked.c_str(), 0666);
  ASSERT_TRUE(core::writeFile(dir.file("zenity"), "#!/bin/sh\necho asked >> " + asked + "\nexit 0\n", 0755));
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (dir.path() + ":" + oldPath).c_str(), 1);
  auto fake = std::make_shared<FakeDiscovery>();
  // Same session as before but marked locked, so the only difference between the two asks is the
  // lock.
  GraphicalSession locked = nobodyAt("c7");
  locked.locked = true;
  fake->set(locked);
  SessionLauncher launcher(fake);
  const auto start = std::chrono::steady_clock::now();
  const SessionConsent answer = launcher.ask(core::Context::background(), "Remote support request", "Allow?");
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string askedWhileLocked = slurp(asked);
  // Unlocked again, the same session is asked as before.
  fake->set(nobodyAt("c7"));
  const SessionConsent unlocked = launcher.ask(core::Context::background(), "Remote support request", "Allow?");
  ::setenv("PATH", oldPath.c_str(), 1);
  EXPECT_FALSE(answer.yes);
  EXPECT_EQ(answer.refusal, kScreenLocked);
  // Under 5s shows the refusal came at once rather than after a dialog timed out.
  EXPECT_LT(took, 5s);
  EXPECT_EQ(askedWhileLocked, "") << "a question went to a locked screen";
  EXPECT_TRUE(unlocked.yes);
  EXPECT_EQ(unlocked.refusal, "");
  // Exactly one line: the dialog ran for the unlocked ask only.
  EXPECT_EQ(slurp(asked), "asked\n");
}

TEST(SessionAskTest, ASupersededRequestTakesItsQuestionOffTheScreen) {
  PONTIS_REQUIRE(::geteuid() == 0, "root");
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  // A dialog nobody answers, which leaves a child of its own behind as GTK programs may.
  ASSERT_TRUE(core::writeFile(dir.file("zenity"),
                              "#!/bin/sh\nsleep 60 &\necho $! > " + dir.file("child") + "\nsleep 60\nexit 0\n", 0755));
  ASSERT_TRUE(core::writeFile(dir.file("child"), "", 0666));
  ::chmod(dir.file("child").c_str(), 0666);
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (dir.path() + ":" + oldPath).c_str(), 1);
  auto fake = std::make_shared<FakeDiscovery>();
  fake->set(nobodyAt("c7"));
  SessionLauncher launcher(fake);
  // Cancelling after 500ms stands for a newer request replacing this one while its dialog is still
  // open.
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  std::thread superseding([&cancel] {
    std::this_thread::sleep_for(500ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  const bool yes = launcher.askYesNo(ctx, "Remote support request", "Allow?");
  superseding.join();
  ::setenv("PATH", oldPath.c_str(), 1);
  EXPECT_FALSE(yes);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // The script wrote its background child's pid before blocking, so the test can check that this
  // grandchild was ended too.
  const int child = std::atoi(slurp(dir.file("child")).c_str());
  ASSERT_GT(child, 0);
  // Gone, or dead and waiting for a parent to reap it (orphans go to pid 1, which may never).
  const auto alive = [child] {
    const std::string state = statusField(child, "State");
    return !state.empty() && !state.starts_with("Z");
  };
  // Polls for up to about five seconds.
  for (int i = 0; i < 50 && alive(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(alive()) << "the dialog's own child stayed on";
}

// An absent file means no session. A 0600 file is parsed into the session and its xauthority. A
// world-writable file, or one lacking the fields, yields no session.
TEST(SessionFileTest, TheTestSessionFileIsTrustedOnlyWhenNobodyElseCanWriteIt) {
  TempDir dir;
  const std::string f = dir.file("session.json");
  auto discovery = fileSessionDiscovery(f);
  auto none = discovery->activeSession();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), kNoGraphicalSession);

  ASSERT_TRUE(core::writeFile(f, R"({"id":"c2","uid":65534,"type":"x11","display":":5","xauthority":"/x"})", 0600));
  auto s = discovery->activeSession();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->id, "c2");
  EXPECT_EQ(s->uid, kNobody);
  EXPECT_EQ(s->display, ":5");
  EXPECT_EQ(discovery->sessionXAuthority(*s), "/x");

  ::chmod(f.c_str(), 0666);
  EXPECT_FALSE(discovery->activeSession()) << "a file anyone can write would pick whom the worker runs as";
  ASSERT_TRUE(core::writeFile(f, "{}", 0600));
  EXPECT_FALSE(discovery->activeSession());
}

// In these cases only a colon followed by digits, optionally with one dot and more digits, passes.
// Hostnames, other prefixes and trailing text are refused.
TEST(SessionFileTest, OnlyLocalDisplaysAreServed) {
  for (const char* good : {":0", ":12", ":1.0"}) EXPECT_TRUE(isLocalDisplay(good)) << good;
  for (const char* bad : {"", ":", "0", "host:0", ":0.", ":a", ":0.0.0", "unix/:0", ":0;id"}) {
    EXPECT_FALSE(isLocalDisplay(bad)) << bad;
  }
}

}  // namespace
}  // namespace pontis::platform
