// wss verifies the server against the system roots: a self-signed server is refused.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "net/websocket.hpp"
#include "support/prerequisite.hpp"

namespace pontis::net {
namespace {

// Asks the kernel for a free loopback port. The zeroed address binds with port zero, so the system
// picks a port; getsockname reads it back, and the socket is closed before the port is returned.
uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(WebSocketTls, SelfSignedServerFailsVerification) {
  PONTIS_REQUIRE(std::system("openssl version >/dev/null 2>&1") == 0, "openssl is not installed");
  // The process id in the directory name keeps concurrent runs of this test apart.
  const auto dir = std::filesystem::temp_directory_path() / ("pontis-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " + key +
                         " -out " + cert + " >/dev/null 2>&1")
                            .c_str()),
            0);
  const uint16_t port = freePort();
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    const std::string accept = "127.0.0.1:" + std::to_string(port);
    execlp("openssl", "openssl", "s_server", "-quiet", "-accept", accept.c_str(), "-cert", cert.c_str(), "-key",
           key.c_str(), static_cast<char*>(nullptr));
    // This line is reached only if exec failed; _exit ends the child without running the parent's
    // cleanup.
    _exit(127);
  }
  std::string err;
  // Up to 100 tries, 50 ms apart, wait for the server to listen. A "refused" error means it is not
  // up yet; any other error ends the loop.
  for (int i = 0; i < 100; ++i) {
    auto ws = WebSocket::dial(core::Context(), "wss://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_FALSE(ws) << "a self-signed certificate was accepted";
    err = ws.error().message();
    if (err.find("refused") == std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(dir);
  // If every try was refused, err still holds the refusal and this check fails.
  EXPECT_NE(err.find("certificate verify failed"), std::string::npos) << err;
}

}  // namespace
}  // namespace pontis::net
