// Entry of the tests against the real Chromium. As root, it starts a private
// Xvfb, opens it to the unprivileged account "nobody" (xhost
// +si:localuser:nobody) and runs the tests as that account, with a private
// home and runtime directory: the browser keeps its sandbox, as it does for a
// person. Without root it runs the tests as the current account on DISPLAY.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/files.hpp"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// Xvfb picks a free display number itself (-displayfd): two runs at once, from
// this worktree or another, never land on one display. The server reads its
// cookie at start whatever display the entry names; the entry for the chosen
// display is added afterwards for the clients.
pid_t startXvfb(const std::string& auth, std::string& display) {
  const std::string cookie = pontis::core::randomHex(16);
  if (std::system(("xauth -q -f '" + auth + "' add :65000 MIT-MAGIC-COOKIE-1 " + cookie).c_str()) != 0) return 0;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::dup2(fds[1], 3) != 3) ::_exit(127);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 2);
    ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-auth", auth.c_str(), "-nolisten", "tcp", "-noreset", "-screen", "0",
             "1280x900x24", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return 0;
  }
  // The number arrives once the server accepts connections.
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  char c;
  while (::poll(&p, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(fds[0]);
  if (!number.empty()) {
    display = ":" + number;
    if (std::system(("xauth -q -f '" + auth + "' add " + display + " MIT-MAGIC-COOKIE-1 " + cookie).c_str()) == 0) {
      return pid;
    }
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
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
  // Looked for before InitGoogleTest, which takes its own flags out of argv.
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::string_view(argv[i]).starts_with("--gtest_list_tests");
  ::testing::InitGoogleTest(&argc, argv);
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
