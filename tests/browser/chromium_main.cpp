// Entry of the tests against the real Chromium. As root, it starts a private
// Xvfb, opens it to the unprivileged account "nobody" (xhost
// +si:localuser:nobody) and runs the tests as that account, with a private
// home and runtime directory: the browser keeps its sandbox, as it does for a
// person. Without root it runs the tests as the current account on DISPLAY.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/files.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

pid_t startXvfb(const std::string& auth, std::string& display) {
  for (int n = 420; n < 520; ++n) {
    if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
      continue;
    }
    display = ":" + std::to_string(n);
    const std::string add =
        "xauth -q -f '" + auth + "' add " + display + " MIT-MAGIC-COOKIE-1 " + pontis::core::randomHex(16);
    if (std::system(add.c_str()) != 0) return 0;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("Xvfb", "Xvfb", display.c_str(), "-auth", auth.c_str(), "-nolisten", "tcp", "-noreset", "-screen", "0",
               "1280x900x24", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) return pid;
      if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return 0;
}

std::string privateDir(const std::string& root, const char* name) {
  const std::string d = root + "/" + name;
  ::mkdir(d.c_str(), 0700);
  if (::chown(d.c_str(), kNobody, kNobody) != 0) return "";
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::string_view(argv[i]).starts_with("--gtest_list_tests");
  if (listing || ::geteuid() != 0) return RUN_ALL_TESTS();

  const std::string root =
      (fs::temp_directory_path() / ("pontis-chromium-test-" + pontis::core::randomHex(6))).string();
  ::mkdir(root.c_str(), 0711);
  std::string display;
  const std::string auth = root + "/xauth";
  const pid_t xvfb = startXvfb(auth, display);
  int status = 1;
  if (xvfb == 0) {
    std::fprintf(stderr, "missing prerequisite: Xvfb (could not start one)\n");
  } else {
    const std::string grant = "DISPLAY=" + display + " XAUTHORITY='" + auth + "' xhost +si:localuser:nobody >/dev/null";
    const std::string home = privateDir(root, "home");
    const std::string runtime = privateDir(root, "run");
    if (std::system(grant.c_str()) != 0 || home.empty() || runtime.empty()) {
      std::fprintf(stderr, "missing prerequisite: xhost grant for nobody\n");
    } else {
      const pid_t child = ::fork();
      if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
        ::setenv("DISPLAY", display.c_str(), 1);
        ::unsetenv("XAUTHORITY");
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::setenv("TMPDIR", runtime.c_str(), 1);
        ::setenv("USER", "nobody", 1);
        if (::chdir(home.c_str()) != 0) ::_exit(3);
        ::_exit(RUN_ALL_TESTS());
      }
      int ws = 0;
      ::waitpid(child, &ws, 0);
      status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 1;
    }
    ::kill(xvfb, SIGTERM);
    ::waitpid(xvfb, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return status;
}
