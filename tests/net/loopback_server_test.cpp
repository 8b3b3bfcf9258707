// The loopback server's limits: a deadline for the request, threads that go
// with their connections, and a cap on open connections.
#include "net/loopback_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "core/channel.hpp"

namespace pontis::net {
namespace {

using core::Context;
using Clock = std::chrono::steady_clock;

// A client socket to the server; reads give up after 5 s.
int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// No SIGPIPE when the server has already closed its end.
void sendText(int fd, std::string_view text) { (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

struct Reply {
  std::string data;
  bool closed = false;  // the server closed the connection (false: our read limit passed)
};

// Everything until the server closes the connection, then closes our end.
Reply readToEnd(int fd) {
  Reply r;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      r.data.append(buf, static_cast<size_t>(n));
      continue;
    }
    r.closed = n == 0 || errno == ECONNRESET;
    break;
  }
  ::close(fd);
  return r;
}

Reply request(uint16_t port, std::string_view req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n") {
  const int fd = connectTo(port);
  if (fd < 0) return {};
  sendText(fd, req);
  return readToEnd(fd);
}

size_t threadsInProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Waits a bounded time for the server to join the threads of ended connections.
bool threadsReleased(const LoopbackServer& srv) {
  for (int i = 0; i < 500; ++i) {
    if (srv.connectionThreads() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

LoopbackServer::Handlers okHandlers() {
  LoopbackServer::Handlers h;
  h.http = [](const HttpRequest&) { return HttpResponse{200, "text/plain", "ok", {}}; };
  return h;
}

TEST(LoopbackServerLimits, IdleConnectionsAreClosedAtTheRequestDeadline) {
  auto h = okHandlers();
  h.requestTimeout = 300ms;
  auto srv = LoopbackServer::start(std::move(h));
  ASSERT_TRUE(srv);
  const size_t threadsBefore = threadsInProcess();
  // Nothing at all, half a request line, headers that never end, a body that never comes.
  const std::vector<std::string> partial = {"", "GET /", "GET / HTTP/1.1\r\nHost: x\r\n",
                                            "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"};
  const auto start = Clock::now();
  std::vector<int> fds;
  for (const auto& p : partial) {
    fds.push_back(connectTo((*srv)->port()));
    ASSERT_GE(fds.back(), 0);
    sendText(fds.back(), p);
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    const Reply r = readToEnd(fds[i]);
    EXPECT_TRUE(r.closed) << "still open: " << partial[i];
    EXPECT_EQ(r.data, "") << partial[i];
  }
  EXPECT_GE(Clock::now() - start, 300ms) << "closed before the deadline";
  EXPECT_TRUE(threadsReleased(**srv));
  EXPECT_LE(threadsInProcess(), threadsBefore);
  // A request that does arrive in time is still answered.
  EXPECT_TRUE(request((*srv)->port()).data.ends_with("\r\n\r\nok"));
}

TEST(LoopbackServerLimits, FinishedConnectionsLeaveNoThreadsBehind) {
  auto srv = LoopbackServer::start(okHandlers());
  ASSERT_TRUE(srv);
  const size_t threadsBefore = threadsInProcess();
  for (int i = 0; i < 40; ++i) {
    const Reply r = request((*srv)->port());
    ASSERT_TRUE(r.data.starts_with("HTTP/1.1 200")) << i << ": " << r.data;
  }
  // And connections that go without a word.
  for (int i = 0; i < 10; ++i) ::close(connectTo((*srv)->port()));
  // The server may accept the silent ones only after we look: wait until the
  // process is back to its threads, within a bound.
  bool back = false;
  for (int i = 0; i < 500 && !back; ++i) {
    back = threadsReleased(**srv) && threadsInProcess() <= threadsBefore;
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(back) << (*srv)->connectionThreads() << " connection threads kept, " << threadsInProcess() << " vs "
                    << threadsBefore << " threads in the process";
}

TEST(LoopbackServerLimits, OverTheCapIsRefusedAndLaterAnswered) {
  core::OneShot release;
  core::Channel<int> entered(10);
  LoopbackServer::Handlers h;
  h.maxConnections = 2;
  h.http = [&](const HttpRequest&) {
    entered.trySend(1);
    core::waitFirst({&release}, 10s);
    return HttpResponse{200, "text/plain", "ok", {}};
  };
  auto srv = LoopbackServer::start(std::move(h));
  ASSERT_TRUE(srv);
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<int> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(connectTo((*srv)->port()));
    ASSERT_GE(held.back(), 0);
    sendText(held.back(), req);
    ASSERT_TRUE(entered.recv(Context(), 5s)) << "connection " << i << " not served";
  }
  // Both slots are taken by handlers still at work: a third is closed unanswered.
  const Reply refused = request((*srv)->port());
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(refused.data, "");
  release.fire();
  for (int fd : held) EXPECT_TRUE(readToEnd(fd).data.ends_with("\r\n\r\nok"));
  // The slots are free again.
  EXPECT_TRUE(request((*srv)->port()).data.ends_with("\r\n\r\nok"));
  EXPECT_TRUE(request((*srv)->port()).data.ends_with("\r\n\r\nok"));
}

}  // namespace
}  // namespace pontis::net
