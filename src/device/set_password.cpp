/*
 * Implements the set-password command: it reads a password from the terminal with echo off, or one
 * line from stdin with --stdin, turns it into a hash text through setPasswordPlan, and writes or
 * removes the machine's hash file. Messages go to stderr through say, and every path ends in an
 * exit status.
 */
#include "device/set_password.hpp"

#include <errno.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "core/files.hpp"
#include "core/flags.hpp"
#include "device/unattended_password.hpp"
#include "state/state_dirs.hpp"

namespace pontis::device {
namespace {

// Writes to stderr directly; a short or failed write is ignored because there is nowhere further
// to report it.
void say(const std::string& text) {
  const std::string line = text + "\n";
  [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
}

core::Error errnoError(std::string_view op) { return core::Error(std::string(op) + ": " + std::strerror(errno)); }

// Byte by byte, so nothing after the line is consumed: CR is dropped,
// backspace takes back one byte, LF or the end of input ends the line.
core::Result<std::string> readPasswordLine(int fd) {
  std::string line;
  for (;;) {
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errnoError("read"));
    }
    if (n == 0) {
      // End of input with nothing read fails, while an empty line ended by LF returns an empty
      // string that setPasswordPlan later turns down.
      if (line.empty()) return core::fail("EOF");
      return line;
    }
    if (c == '\n') return line;
    if (c == '\r') continue;
    if (c == '\b') {
      if (!line.empty()) line.pop_back();
      continue;
    }
    line.push_back(c);
  }
}

core::Result<std::string> readFromTerminal() {
  // When stdin is not a terminal, the controlling terminal is opened instead, so a password can
  // still be typed while stdin is redirected.
  if (::isatty(0)) return readTerminalPassword(0);
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errnoError("open /dev/tty"));
  auto line = readTerminalPassword(fd);
  ::close(fd);
  return line;
}

core::Status removeHashFile(const std::string& path) {
  // A file already gone counts as cleared, so --clear run twice still succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return core::fail("remove " + path + ": " + std::strerror(errno));
  }
  return core::ok();
}

}  // namespace

core::Result<std::string> readTerminalPassword(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return std::unexpected(errnoError("tcgetattr"));
  // Echo is turned off while canonical line editing, signal keys and CR-to-LF mapping are forced
  // on, so the line arrives whole and the interrupt key still works.
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return std::unexpected(errnoError("tcsetattr"));
  auto line = readPasswordLine(fd);
  ::tcsetattr(fd, TCSANOW, &saved);
  return line;
}

int runSetPassword(const std::vector<std::string>& args) {
  core::FlagSet fs("set-password");
  bool fromStdin = false;
  bool clear = false;
  fs.boolVar(&fromStdin, "stdin", false, "read the password from stdin (scripted installs)");
  fs.boolVar(&clear, "clear", false, "remove the unattended password (disable unattended access)");
  // A bad command line exits with status 2.
  if (!fs.parse(args)) return 2;

  std::string text;
  if (!clear) {
    core::Result<std::string> read;
    if (fromStdin) {
      // --stdin reads through readLine, which stops at the first LF.
      read = readLine(fdReader(0));
    } else {
      [[maybe_unused]] auto n = ::write(2, "New unattended password: ", 25);
      read = readFromTerminal();
      // Prints the newline that the user's Enter did not echo.
      say("");
    }
    if (!read) {
      say("set-password: cannot read password: " + read.error().message());
      return 1;
    }
    text = std::move(*read);
  }

  // The plan is made before the rights check, so an empty password is reported even where the
  // write would be refused.
  auto plan = setPasswordPlan(text, clear);
  if (!plan) {
    say("set-password: " + plan.error().message());
    return 1;
  }
  // Writing anywhere but the machine directory would report success while the
  // hash that governs unattended access stays as it was.
  if (state::stateNeedsElevation()) {
    say("set-password: the unattended service is installed, so changing the unattended password needs "
        "administrator rights. Run this command from an elevated (Run as administrator) prompt.");
    return 1;
  }

  const std::string path = passwordHashPath();
  if (plan->clear) {
    if (auto st = removeHashFile(path); !st) {
      say("set-password: cannot clear password: " + st.error().message());
      return 1;
    }
    say("Unattended password cleared.");
    return 0;
  }
  if (auto st = core::writeSecretFile(path, plan->hash); !st) {
    say("set-password: cannot save password: " + st.error().message());
    return 1;
  }
  say("Unattended password set.");
  return 0;
}

}  // namespace pontis::device
