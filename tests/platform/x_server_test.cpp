// Which process serves a display, as the kernel names it (the listener of the
// display's socket), and which of its authority files root will copy for the
// person: real processes, some planted by an unprivileged account.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "platform/login_session/session_launcher.hpp"
#include "platform/login_session/x_authority.hpp"
#include "platform/process.hpp"
#include "support/prerequisite.hpp"
#include "support/temp_dir.hpp"

namespace pontis::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// The uid that every session in these tests belongs to and that each worker is asked to run as;
// the copy checks expect files owned by it.
constexpr uid_t kNobody = 65534;

// An account made for the test and removed after it.
class TestAccount {
 public:
  // Creates an account with a random name, no home directory, no user group and no login shell
  // through useradd; uid_ stays 0 when useradd or the lookup fails, which ok() reports and the
  // destructor uses to skip userdel.
  TestAccount() : name_("pxt" + core::randomHex(6)) {
    const std::string cmd = "useradd -M -N -s /usr/sbin/nologin " + name_ + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    if (const passwd* pw = ::getpwnam(name_.c_str())) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
  }
  ~TestAccount() {
    if (uid_ != 0) std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
  }
  bool ok() const { return uid_ != 0; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// A process listening on `socketPath` as `uid`, then running `exe` with
// `argv` (the listening socket stays open across the exec). It blocks on a
// pipe the fixture holds, so it costs nothing while it waits.
class Listener {
 public:
  // Forks a child that binds and listens on socketPath, points stdin at the read end of a pipe and
  // execs exe; the parent keeps only the write end, so a program reading stdin blocks until the
  // destructor kills the child.
  Listener(const std::string& socketPath, uid_t uid, gid_t gid, const std::string& exe,
           const std::vector<std::string>& argv) {
    int hold[2];
    if (::pipe(hold) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(hold[1]);
      // Only for a non-root uid: supplementary groups are dropped first and setgid runs before
      // setuid, because once the uid is dropped the process can no longer change either; exit
      // codes 120, 121 and 122 tell apart a failed drop, bind and exec.
      if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(120);
      const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
      // The socket is bound after the credentials are dropped, so the socket file and its listener
      // carry the dropped ids, not root's.
      if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 8) != 0) {
        ::_exit(121);
      }
      // Stdout and stderr go to /dev/null and stdin to the pipe; with "-" as its first argument
      // the planted cat waits on that pipe and never reaches the X-style arguments after it.
      const int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(hold[0], 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(exe.c_str(), args.data());
      ::_exit(122);
    }
    ::close(hold[0]);
    // Closing the read end here leaves the child as its only reader, and holdFd_ stays open until
    // the destructor, so the child's stdin never reaches end of file while the test runs.
    holdFd_ = hold[1];
    // Ready once the program runs with the socket bound.
    for (int i = 0; i < 500; ++i) {
      // Polls up to 500 times at 10 ms, about five seconds: ready only when /proc shows the exec'd
      // executable, a non-empty cmdline and the socket file; otherwise ready_ stays false and
      // callers assert on it.
      std::error_code ec;
      const auto now = std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec);
      // The new program's arguments appear a moment after its executable does.
      const bool argsSet = !core::readFile("/proc/" + std::to_string(pid_) + "/cmdline").value_or("").empty();
      if (!ec && now == exe && argsSet && std::filesystem::exists(socketPath)) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Kills and reaps the child before closing the pipe, so no waiting process or zombie outlives
  // the fixture; a failed pipe or fork leaves pid_ at -1 and is skipped.
  ~Listener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (holdFd_ >= 0) ::close(holdFd_);
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int holdFd_ = -1;
  bool ready_ = false;
};

// `cat` under an X server's name: "-" first, so it waits on its input.
std::string plantProgram(const std::string& dir, const std::string& name, mode_t mode) {
  // Copies cat and sets the owner to root before the mode, because chown can clear set-user-id
  // bits; chmod last keeps the 04755 the first test needs, and an empty string is returned when
  // either step fails.
  const std::string path = dir + "/" + name;
  std::filesystem::copy_file("/usr/bin/cat", path, std::filesystem::copy_options::overwrite_existing);
  if (::chown(path.c_str(), 0, 0) != 0 || ::chmod(path.c_str(), mode) != 0) return "";
  return path;
}

// Offsets 6000 by a value mixed from the process id and rand(), so separate test processes tend to
// get different display numbers.
std::string freeDisplayNumber() { return std::to_string(6000 + (::getpid() * 7 + std::rand()) % 3000); }

// A minimal x11 session owned by kNobody on the given display, the shape workerXAuthority and the
// launcher are given in these tests.
GraphicalSession sessionOn(const std::string& display) {
  GraphicalSession s;
  s.id = "c1";
  s.seat = "seat0";
  s.uid = kNobody;
  s.type = "x11";
  s.display = display;
  return s;
}

// True when dir was never created or holds nothing, which is how the tests tell that no authority
// copy was written.
bool emptyOrMissing(const std::string& dir) {
  std::error_code ec;
  return !std::filesystem::exists(dir) || std::filesystem::is_empty(dir, ec);
}

// A directory laid out like /tmp/.X11-unix: anyone may bind a free display's socket.
std::string socketDir(const TempDir& dir) {
  // The mode is set by chmod after creation because create_directories applies the umask; 01777
  // with the sticky bit matches /tmp/.X11-unix.
  const std::string sockets = dir.file("sockets");
  std::filesystem::create_directories(sockets);
  ::chmod(sockets.c_str(), 01777);
  return sockets;
}

// A set-user-id root program started by an ordinary account runs with effective uid root but the
// account's real uid; the lookup must report the real uid, and workerXAuthority must then refuse
// to copy the root-only file the program names, leaving the copies directory untouched.
TEST(XServerLookupTest, ALookAlikeStartedByAnotherAccountIsNeverTrusted) {
  PONTIS_REQUIRE(::geteuid() == 0, "root");
  TestAccount mallory;
  ASSERT_TRUE(mallory.ok()) << "useradd failed";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string secret = dir.file("secret");
  ASSERT_TRUE(core::writeFile(secret, "root only", 0600));
  // Display sockets are looked up in this test's own directory and process details in /proc, so
  // the system's X socket directory is not touched.
  const XServerLookup where{socketDir(dir), "/proc"};
  // A set-user-id program under an X server's name, started by the account
  // with an X server's arguments on a free display: its /proc entry and its
  // socket's peer credentials say root.
  const std::string fake = plantProgram(dir.path(), "Xorg", 04755);
  ASSERT_FALSE(fake.empty());
  const std::string n = freeDisplayNumber();
  Listener planted(where.socketDir + "/X" + n, mallory.uid(), mallory.gid(), fake,
                   {"Xorg", "-", "--", ":" + n, "-auth", secret});
  ASSERT_TRUE(planted.ready());

  auto found = findXServer(":" + n, where);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->owner, mallory.uid()) << "the real user is the account's";
  EXPECT_FALSE(found->privileged);

  // An empty session-named authority forces the server-lookup path; kNobody serves as both the
  // worker's uid and gid.
  auto got = workerXAuthority(sessionOn(":" + n), kNobody, kNobody, "", dir.file("copies"), where);
  ASSERT_FALSE(got) << "root handed the person a copy of " << secret << ": " << got->path;
  EXPECT_NE(got.error().message().find("belongs to another user"), std::string::npos) << got.error().message();
  EXPECT_TRUE(emptyOrMissing(dir.file("copies")));
}

// Covers each way the worker's authority is chosen: a path the session names is used directly, a
// root server's file is copied only from a root-only directory, the person's own server's file is
// passed on by path without root opening it, and every other case is refused with a specific
// message.
TEST(XAuthorityTest, TheWorkerGetsTheSessionsOwnAuthorityOrTheServersAsTheServerOwnerAllows) {
  PONTIS_REQUIRE(::geteuid() == 0, "root");
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string copies = dir.file("copies");
  const std::string dmAuth = dir.file("dm-auth");
  ASSERT_TRUE(core::writeFile(dmAuth, "MIT-MAGIC-COOKIE-1 secret", 0600));
  // A directory everyone may write to (as /tmp is, without its sticky bit's help for the file itself).
  const std::string open = dir.file("open");
  std::filesystem::create_directories(open);
  ::chmod(open.c_str(), 01777);
  ASSERT_TRUE(core::writeFile(open + "/auth", "MIT-MAGIC-COOKIE-1 planted", 0600));
  const XServerLookup where{socketDir(dir), "/proc"};
  const std::string xorg = plantProgram(dir.path(), "Xorg", 0755);
  // The same cat copy under a name that is not an X server's, for the is-not-an-X-server case.
  const std::string notX = plantProgram(dir.path(), "cat", 0755);
  ASSERT_FALSE(xorg.empty() || notX.empty());

  // Named by the session: used as it is, whatever the server.
  const GraphicalSession s = sessionOn(":" + freeDisplayNumber() + ".0");
  // The session's own authority path comes back unchanged with no copy, even though no server runs
  // on this display.
  auto own = workerXAuthority(s, kNobody, kNobody, "/run/user/65534/gdm/Xauthority", copies, where);
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(own->path, "/run/user/65534/gdm/Xauthority");
  EXPECT_EQ(own->copy, "");

  // Each case starts its own server, or none, and checks one outcome: an error substring, or
  // success with either a passed-through path or a private copy.
  const struct {
    const char* name;
    uid_t owner;
    std::string exe;
    std::vector<std::string> args;
    const char* error;  // empty: success
    bool copied;
    std::string path;
  } cases[] = {
      {"another user's server", 4242, xorg, {"Xorg", "-", "--", "-auth", dmAuth}, "belongs to another user", false, ""},
      {"the person's own server", kNobody, xorg, {"Xorg", "-", "--", "-auth", "/etc/shadow"}, "", false, "/etc/shadow"},
      {"a display manager's server", 0, xorg, {"Xorg", "-", "--", "vt7", "-auth", dmAuth}, "", true, ""},
      {"a server that asks for no authority", 0, xorg, {"Xorg", "-", "--", "-nolisten", "tcp"}, "", false, ""},
      {"root's server with a file others could have put there",
       0,
       xorg,
       {"Xorg", "-", "--", "-auth", open + "/auth"},
       "not in a directory only root can write",
       false,
       ""},
      {"a relative authority path",
       0,
       xorg,
       {"Xorg", "-", "--", "-auth", "dm-auth"},
       "not in a directory only root can write",
       false,
       ""},
      {"a path that climbs out",
       0,
       xorg,
       {"Xorg", "-", "--", "-auth", open + "/../dm-auth"},
       "not in a directory only root can write",
       false,
       ""},
      {"not an X server", 0, notX, {"cat", "-", "--", "-auth", dmAuth}, "is not an X server", false, ""},
      {"no server for the display", 0, "", {}, "no X server is running for display :", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Adds the case index to a fresh base number to lessen the chance of two cases sharing a
    // display.
    const std::string n = std::to_string(std::stoi(freeDisplayNumber()) + int(&c - cases));
    const GraphicalSession session = sessionOn(":" + n + ".0");
    std::optional<Listener> server;
    if (!c.exe.empty()) {
      // The owner doubles as the gid; 0 keeps the child as root, while 4242 and kNobody drop to
      // those ids.
      server.emplace(where.socketDir + "/X" + n, c.owner, c.owner, c.exe, c.args);
      ASSERT_TRUE(server->ready());
    }
    auto got = workerXAuthority(session, kNobody, kNobody, "", copies, where);
    if (*c.error != '\0') {
      ASSERT_FALSE(got) << got->path;
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    // For results that are not copied, the expected path is the server's -auth argument for the
    // person's own server, and empty where the server asks for no authority.
    if (!c.copied) {
      EXPECT_EQ(got->path, c.path);
      EXPECT_EQ(got->copy, "") << "root opened a file the person named";
      continue;
    }
    // Root's file reaches the person as a private copy of their own.
    EXPECT_EQ(got->copy, got->path);
    EXPECT_TRUE(got->path.starts_with(copies + "/"));
    struct stat st {};
    ASSERT_EQ(::lstat(got->path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(core::readFile(got->path).value_or(""), "MIT-MAGIC-COOKIE-1 secret");
    // The copies directory is 0711: the person can reach their file by its exact name but cannot
    // list the directory.
    ASSERT_EQ(::lstat(copies.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0711u);
    removeXAuthorityCopy(got->copy);
    EXPECT_FALSE(core::pathExists(got->path));
  }

  // A copy directory others can write to is not used.
  const std::string n = freeDisplayNumber();
  // A root server naming a good root-only file, so the only reason left for refusal is the
  // world-writable copy directory.
  Listener dm(where.socketDir + "/X" + n, 0, 0, xorg, {"Xorg", "-", "--", "-auth", dmAuth});
  ASSERT_TRUE(dm.ready());
  auto refused = workerXAuthority(sessionOn(":" + n), kNobody, kNobody, "", open, where);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("not a private directory"), std::string::npos);
}

// Session discovery that always reports the one session it was built with, so the launcher targets
// the display of the test's fake server.
class OneSession : public SessionDiscovery {
 public:
  explicit OneSession(GraphicalSession s) : s_(std::move(s)) {}
  core::Result<GraphicalSession> activeSession() override { return s_; }

 private:
  GraphicalSession s_;
};

// Reads the NUL-separated /proc/<pid>/environ and returns the value after the 11-character
// "XAUTHORITY=" prefix; for example "A=1\0XAUTHORITY=/c/x\0" gives "/c/x", and an unreadable file
// or a missing entry gives an empty string.
std::string xauthorityOf(int pid) {
  const std::string block = core::readFile("/proc/" + std::to_string(pid) + "/environ").value_or("");
  for (size_t at = 0; at < block.size();) {
    // Clamping npos to the size handles a last entry with no trailing NUL.
    const size_t end = std::min(block.find('\0', at), block.size());
    const std::string kv = block.substr(at, end - at);
    if (kv.starts_with("XAUTHORITY=")) return kv.substr(11);
    at = end + 1;
  }
  return "";
}

// Kills the worker's process group and waits up to ten seconds for it to exit, failing the test if
// it does not; the kill result is ignored because the wait is the check.
void stop(int pid) {
  (void)killProcessGroup(pid);
  auto [ctx, cancel] = core::withTimeout(core::Context::background(), 10s);
  EXPECT_TRUE(waitForProcessExit(ctx, pid));
}

// A pinned remote session keeps its worker's authority copy across the worker's exit, replaces it
// on respawn, and removes the last copy once the pin is released.
TEST(XAuthorityTest, AWorkersCopyLastsAsLongAsItsRemoteSession) {
  PONTIS_REQUIRE(::geteuid() == 0, "root");
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  ASSERT_TRUE(core::writeFile(dir.file("dm-auth"), "cookie", 0600));
  const std::string sockets = socketDir(dir);
  const std::string xorg = plantProgram(dir.path(), "Xorg", 0755);
  const std::string n = freeDisplayNumber();
  Listener dm(sockets + "/X" + n, 0, 0, xorg, {"Xorg", "-", "--", "-auth", dir.file("dm-auth")});
  ASSERT_TRUE(dm.ready());
  // authorityDir and xSocketDir point the launcher at this test's copies and sockets instead of
  // the system ones.
  SessionLauncher launcher(std::make_shared<OneSession>(sessionOn(":" + n)),
                           {.authorityDir = dir.file("copies"), .xSocketDir = sockets});
  std::string copy;
  {
    // The pin's scope stands for the remote session's lifetime; leaving the block releases it.
    auto pin = launcher.pin();
    auto pid = pin->launch({"/bin/sleep", "30"}, {});
    ASSERT_TRUE(pid) << pid.error().message();
    copy = xauthorityOf(*pid);
    ASSERT_TRUE(copy.starts_with(dir.file("copies") + "/")) << copy;
    // The person's worker reads its copy.
    EXPECT_EQ(::access(copy.c_str(), R_OK), 0);
    stop(*pid);
    // The copy survives the worker's exit while the pin is still held.
    EXPECT_TRUE(core::pathExists(copy));
    // A respawn in the same session gets a fresh copy; the exited worker's goes.
    auto respawned = pin->launch({"/bin/sleep", "30"}, {});
    ASSERT_TRUE(respawned) << respawned.error().message();
    EXPECT_FALSE(core::pathExists(copy));
    copy = xauthorityOf(*respawned);
    EXPECT_TRUE(core::pathExists(copy));
    stop(*respawned);
  }
  EXPECT_FALSE(core::pathExists(copy)) << "the copy outlived the remote session";
}

}  // namespace
}  // namespace pontis::platform
