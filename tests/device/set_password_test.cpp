// Reading the password from a terminal: no echo, and the terminal as it was afterwards.
#include "device/set_password.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

namespace pontis::device {
namespace {

using namespace std::chrono_literals;

// This also returns false when tcgetattr fails, as it does on a file that is not a terminal.
bool echoOn(int fd) {
  termios t{};
  return ::tcgetattr(fd, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

TEST(TerminalPassword, ReadsWithoutEchoAndRestoresTheTerminal) {
  // The reader works on a pseudo-terminal pair. O_NOCTTY keeps the slave from becoming the test
  // process's controlling terminal.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  ASSERT_TRUE(echoOn(slave));

  // readTerminalPassword blocks until Return, so it runs on its own thread while this one types.
  auto reading = std::async(std::launch::async, [slave] { return readTerminalPassword(slave); });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (echoOn(slave) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(echoOn(slave)) << "echo is off while the password is typed";
  const std::string typed = "hunter2x\b\r";  // backspace takes back the x; Return ends the line
  // Bytes written to the master arrive as keyboard input on the slave.
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));

  ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
  auto password = reading.get();
  ASSERT_TRUE(password) << password.error().message();
  EXPECT_EQ(*password, "hunter2");
  EXPECT_TRUE(echoOn(slave)) << "the terminal's settings are restored";

  // Whatever the terminal sent back is collected until 100 ms pass with nothing to read. None of
  // the typed password may appear in it.
  pollfd p{master, POLLIN, 0};
  std::string echoed;
  while (::poll(&p, 1, 100) > 0) {
    char buf[256];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    echoed.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(echoed.find("hunter"), std::string::npos) << echoed;
  ::close(slave);
  ::close(master);

  const int devNull = ::open("/dev/null", O_RDONLY);
  // /dev/null is not a terminal, so reading a password from it fails.
  EXPECT_FALSE(readTerminalPassword(devNull)) << "not a terminal";
  ::close(devNull);
}

}  // namespace
}  // namespace pontis::device
