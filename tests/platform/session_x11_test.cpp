// A display manager's X server (root's, with a root-only authority file, found
// through its command line in /proc) reached by a process started as the
// person with the copy of the authority handed to them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/files.hpp"
#include "platform/login_session/session_launcher.hpp"
#include "platform/process.hpp"
#include "support/prerequisite.hpp"
#include "support/temp_dir.hpp"

namespace pontis::platform {
namespace {

using namespace std::chrono_literals;

class OneSession : public SessionDiscovery {
 public:
  explicit OneSession(GraphicalSession s) : s_(std::move(s)) {}
  core::Result<GraphicalSession> activeSession() override { return s_; }

 private:
  GraphicalSession s_;
};

// Xvfb as root on a free display with `auth` as its authority; 0 when none started.
pid_t startRootXvfb(const std::string& auth, std::string& display) {
  for (int n = 260; n < 360; ++n) {
    if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
        std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
      continue;
    }
    display = ":" + std::to_string(n);
    const std::string add = "xauth -f '" + auth + "' add " + display + " MIT-MAGIC-COOKIE-1 " + core::randomHex(16);
    if (std::system(add.c_str()) != 0) return 0;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("Xvfb", "Xvfb", display.c_str(), "-auth", auth.c_str(), "-nolisten", "tcp", "-noreset",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n))) return pid;
      if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return 0;
}

TEST(SessionX11Test, ThePersonReachesADisplayManagersServerThroughTheirCopyOfItsAuthority) {
  PONTIS_REQUIRE(::geteuid() == 0, "root");
  PONTIS_REQUIRE(!findProgram("Xvfb").empty() && !findProgram("xauth").empty() && !findProgram("xdpyinfo").empty(),
                 "Xvfb, xauth and xdpyinfo");
  testing::TempDir dir;
  const std::string auth = dir.file("root-auth");
  std::string display;
  const pid_t xvfb = startRootXvfb(auth, display);
  ASSERT_GT(xvfb, 0) << "Xvfb did not start";
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{xvfb};

  GraphicalSession s;
  s.id = "c3";
  s.uid = 65534;
  s.type = "x11";
  s.display = display;
  SessionLauncher launcher(std::make_shared<OneSession>(s), {.authorityDir = dir.file("copies")});
  // A service's umask (systemd's UMask=0077) must not lock the person out of their copy.
  const mode_t umask = ::umask(077);
  auto t = launcher.target();
  ::umask(umask);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_TRUE(t->xauth.copy.starts_with(dir.file("copies") + "/")) << "root's file must reach the person as a copy";

  auto [ctx, cancel] = core::withTimeout(core::Context::background(), 20s);
  EXPECT_EQ(runAsUser(ctx, {"xdpyinfo", "-queryExtensions"}, t->user, t->env), 0)
      << "the person could not open the display with the copy";
  // Without an authority the server turns the person away: the copy is what let them in.
  std::vector<std::string> bare;
  for (const auto& kv : t->env) {
    if (!kv.starts_with("XAUTHORITY=")) bare.push_back(kv);
  }
  bare.push_back("XAUTHORITY=/nonexistent");
  EXPECT_NE(runAsUser(ctx, {"xdpyinfo", "-queryExtensions"}, t->user, bare), 0);
  removeXAuthorityCopy(t->xauth.copy);
}

}  // namespace
}  // namespace pontis::platform
