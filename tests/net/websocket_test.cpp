// The WebSocket client against the loopback server, both ends ours.
#include "net/websocket.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "core/channel.hpp"
#include "crypto/base64.hpp"
#include "net/loopback_server.hpp"

namespace pontis::net {
namespace {

using core::Context;

// Echoes every message back with its kind, until the peer goes.
std::unique_ptr<LoopbackServer> echoServer(WsOptions opts = {}) {
  // A read over the limit is answered with "too big" and the loop reads on; any other read error
  // or a failed write ends the handler. Plain HTTP requests get their method and target back.
  LoopbackServer::Handlers h;
  h.wsOptions = opts;
  h.websocket = [](WebSocket& ws, const HttpRequest&) {
    for (;;) {
      auto m = ws.read();
      if (!m) {
        if (core::is(m.error(), kReadLimitExceeded)) {
          if (!ws.writeText("too big")) return;
          continue;
        }
        return;
      }
      auto st = m->binary ? ws.writeBinary(m->data) : ws.writeText(m->data);
      if (!st) return;
    }
  };
  h.http = [](const HttpRequest& req) { return HttpResponse{200, "text/plain", req.method + " " + req.target, {}}; };
  auto s = LoopbackServer::start(std::move(h));
  EXPECT_TRUE(s) << s.error().message();
  return std::move(*s);
}

std::string wsUrl(const LoopbackServer& s, std::string_view path = "/ws") {
  return "ws://127.0.0.1:" + std::to_string(s.port()) + std::string(path);
}

TEST(WebSocket, TextAndBinaryMessagesRoundTrip) {
  auto srv = echoServer();
  auto ws = WebSocket::dial(Context(), wsUrl(*srv));
  ASSERT_TRUE(ws) << ws.error().message();
  ASSERT_TRUE((*ws)->writeText("héllo"));
  // Built with an explicit length because the text starts with a NUL, at which a plain char*
  // constructor would stop.
  std::string bin("\x00\xff\x01", 3);
  ASSERT_TRUE((*ws)->writeBinary(bin));
  auto a = (*ws)->read(core::SteadyClock::now() + 5s);
  auto b = (*ws)->read(core::SteadyClock::now() + 5s);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->data, "héllo");
  EXPECT_FALSE(a->binary);
  EXPECT_EQ(b->data, bin);
  EXPECT_TRUE(b->binary);
}

TEST(WebSocket, OversizedMessageIsSkippedAndTheConnectionLives) {
  WsOptions small;
  // The limit is on the server's reads: the 5000-byte message is refused there, "too big" comes
  // back, and the following "after" still arrives whole, so the connection stays usable.
  small.readLimit = 1000;
  auto srv = echoServer(small);
  auto ws = WebSocket::dial(Context(), wsUrl(*srv));
  ASSERT_TRUE(ws);
  ASSERT_TRUE((*ws)->writeBinary(std::string(5000, 'x')));
  ASSERT_TRUE((*ws)->writeText("after"));
  auto first = (*ws)->read(core::SteadyClock::now() + 5s);
  auto second = (*ws)->read(core::SteadyClock::now() + 5s);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->data, "too big");
  EXPECT_EQ(second->data, "after");
}

TEST(WebSocket, ReadDeadlineAndAbortEndTheRead) {
  auto srv = echoServer();
  auto ws = WebSocket::dial(Context(), wsUrl(*srv));
  ASSERT_TRUE(ws);
  // Nothing has been sent, so nothing is echoed and the read ends at its 100 ms deadline with
  // kTimeout; the next line shows the timeout also closes the connection.
  auto r = (*ws)->read(core::SteadyClock::now() + 100ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::is(r.error(), kTimeout)) << r.error().message();
  EXPECT_FALSE((*ws)->writeText("x")) << "a timed-out connection is closed";

  auto ws2 = WebSocket::dial(Context(), wsUrl(*srv));
  ASSERT_TRUE(ws2);
  // abort from another thread after 50 ms is the only thing that can end the read below, and it
  // ends it with kClosedByUs.
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    (*ws2)->abort();
  });
  auto r2 = (*ws2)->read();  // no deadline: only the abort ends it
  t.join();
  ASSERT_FALSE(r2);
  EXPECT_TRUE(core::is(r2.error(), kClosedByUs)) << r2.error().message();
}

TEST(WebSocket, CloseFrameFromThePeerIsReported) {
  LoopbackServer::Handlers h;
  // The server's handler only sends a close frame with code 1001; the client's read reports the
  // code with its reason text.
  h.websocket = [](WebSocket& ws, const HttpRequest&) { ws.close(1001); };
  auto srv = LoopbackServer::start(std::move(h));
  ASSERT_TRUE(srv);
  auto ws = WebSocket::dial(Context(), wsUrl(**srv));
  ASSERT_TRUE(ws);
  auto r = (*ws)->read(core::SteadyClock::now() + 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "websocket: close 1001 (going away)");
}

TEST(WebSocket, DialFailuresAndCancellation) {
  // A non-ws scheme is refused before any connection is tried.
  EXPECT_EQ(WebSocket::dial(Context(), "http://127.0.0.1:1/").error().message(), "malformed ws or wss URL");
  // A listener that never answers the upgrade: the dial ends when the context does.
  LoopbackServer::Handlers h;
  std::atomic<bool> release{false};
  // The handler holds the upgrade request, polling every 10 ms, so only the 100 ms context
  // deadline can end the dial; release is set after the dial returns so the handler thread can
  // finish.
  h.http = [&](const HttpRequest&) {
    while (!release) std::this_thread::sleep_for(10ms);
    return HttpResponse{};
  };
  auto srv = LoopbackServer::start(std::move(h));
  ASSERT_TRUE(srv);
  auto [ctx, cancel] = core::withTimeout(Context(), 100ms);
  auto ws = WebSocket::dial(ctx, "ws://127.0.0.1:" + std::to_string((*srv)->port()) + "/");
  release = true;
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().message(), "context deadline exceeded");

  // Nothing listening.
  auto none = WebSocket::dial(Context(), "ws://127.0.0.1:1/");
  ASSERT_FALSE(none);
}

TEST(WebSocket, StalledPeerEndsAWriteAtItsDeadline) {
  core::OneShot release;
  LoopbackServer::Handlers h;
  // Never reads, so the client's writes fill the socket buffers; it waits at most 10 s for
  // release.
  h.websocket = [&](WebSocket&, const HttpRequest&) { core::waitFirst({&release}, 10s); };  // never reads
  auto srv = LoopbackServer::start(std::move(h));
  ASSERT_TRUE(srv);
  WsOptions opts;
  opts.writeTimeout = 200ms;
  auto ws = WebSocket::dial(Context(), wsUrl(**srv), opts);
  ASSERT_TRUE(ws);
  const std::string chunk(1 << 20, 'w');
  core::Status st;
  // Up to 500 writes of 1 MiB; the loop stops at the first failed write, which should be a write
  // blocked past the 200 ms writeTimeout.
  for (int i = 0; i < 500 && st; ++i) st = (*ws)->writeBinary(chunk);
  // Fired before the assertions, so the handler thread ends even when they fail.
  release.fire();
  ASSERT_FALSE(st) << "the socket buffers never filled";
  EXPECT_TRUE(core::is(st.error(), kTimeout)) << st.error().message();
}

TEST(WebSocket, ConcurrentWritersNeverInterleave) {
  // Capacity 10000 is far above the 200 messages, so trySend never drops one.
  core::Channel<std::string> got(10000);
  LoopbackServer::Handlers h;
  h.websocket = [&](WebSocket& ws, const HttpRequest&) {
    while (auto m = ws.read()) got.trySend(m->data);
  };
  auto srv = LoopbackServer::start(std::move(h));
  ASSERT_TRUE(srv);
  auto ws = WebSocket::dial(Context(), wsUrl(**srv));
  ASSERT_TRUE(ws);
  // Four threads each send 50 messages of 20000 bytes made of one letter, a to d; an interleaved
  // frame would show up as a wrong size or mixed letters.
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // ASSERT inside the thread's lambda only returns from the lambda, not from the test.
        ASSERT_TRUE((*ws)->writeText(std::string(20000, static_cast<char>('a' + t))));
      }
    });
  }
  for (auto& t : ts) t.join();
  for (int i = 0; i < kThreads * kEach; ++i) {
    auto m = got.recv(Context(), 5s);
    ASSERT_TRUE(m);
    ASSERT_EQ(m.value->size(), 20000u);
    EXPECT_EQ(std::set<char>(m.value->begin(), m.value->end()).size(), 1u);
  }
}

TEST(WebSocket, SocketsOfBothEndsAreCloseOnExec) {
  auto srv = echoServer();
  auto ws = WebSocket::dial(Context(), wsUrl(*srv));
  ASSERT_TRUE(ws);
  ASSERT_TRUE((*ws)->writeText("x"));
  ASSERT_TRUE((*ws)->read(core::SteadyClock::now() + 5s));  // the accepted end is live too
  int sockets = 0;
  // Every socket descriptor of the process is checked, not only the three this test opens.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (ec || !target.starts_with("socket:")) continue;
    ++sockets;
    const int fd = std::stoi(e.path().filename().string());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd << " " << target;
  }
  // At least three sockets: the listener, the dialled end and the accepted end.
  EXPECT_GE(sockets, 3) << "listener, dialled and accepted ends";
}

// Accepts one WebSocket upgrade but answers it only when told to, so a test
// can hold a dial open at a moment of its choosing.
class HeldHandshake {
 public:
  // Binds a free loopback port with a backlog of one and reads it back; if any step fails port_
  // stays 0. The thread serves a single connection.
  HeldHandshake() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(listener_, 1) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
    thread_ = std::thread([this] { serve(); });
  }
  // release is fired first so serve is not stuck waiting, and shutdown wakes accept4 when no
  // client ever came; only then is the thread joined and the listener closed.
  ~HeldHandshake() {
    release.fire();
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }
  core::OneShot gotRequest;  // the upgrade request has arrived
  core::OneShot release;     // answer it

 private:
  // Base64 of the SHA-1 of the client's key joined with the fixed handshake GUID: the value a
  // WebSocket client expects in Sec-WebSocket-Accept.
  static std::string acceptKey(const std::string& key) {
    const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), md, &n, EVP_sha1(), nullptr);
    return crypto::base64Encode(std::string_view(reinterpret_cast<const char*>(md), n));
  }

  // Reads up to the blank line, takes the key, fires gotRequest, waits for release (at most 10 s),
  // sends the 101 answer, then drains until the client closes.
  void serve() {
    const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    const std::string field = "Sec-WebSocket-Key: ";
    std::string key;
    if (size_t at = req.find(field); at != std::string::npos) {
      at += field.size();
      // The key runs up to the next CRLF; if the field is missing, key stays empty.
      key = req.substr(at, req.find("\r\n", at) - at);
    }
    gotRequest.fire();
    core::waitFirst({&release}, 10s);
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        acceptKey(key) + "\r\n\r\n";
    (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    // Reads until the client closes, so the connection is closed from the client's side first.
    while (::read(c, buf, sizeof buf) > 0) {
    }
    ::close(c);
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Cancelling hands the context's hooks to the cancelling thread; the dial's
// hook may run there after the dial has finished and its connection is gone.
TEST(WebSocketDial, CancelHookRunningAfterTheConnectionIsGoneIsHarmless) {
  HeldHandshake srv;
  auto [ctx, cancel] = core::withCancel(Context());
  core::OneShot gone;
  // Registered before the dial's own hook, so it runs first: it lets the dial
  // complete, then holds the cancelling thread until the connection is destroyed.
  auto hold = ctx.onDone([&] {
    srv.release.fire();
    core::waitFirst({&gone}, 10s);
  });
  // Cancels only once the upgrade request has arrived, so the dial is already waiting for the
  // answer when its hook runs.
  std::thread canceller([&srv, cancel = cancel] {
    core::waitFirst({&srv.gotRequest}, 10s);
    cancel();
  });
  {
    auto ws = WebSocket::dial(ctx, srv.url());
    // The streamed error is read only when the expectation fails, that is, only when the dial
    // returned an error.
    EXPECT_TRUE(ws.has_value()) << "the cancellation reached the dial only after it completed: "
                                << ws.error().message();
  }
  // Only now may the canceller thread go on to the dial's hook, with the connection already
  // destroyed.
  gone.fire();
  canceller.join();
}

TEST(WebSocketDial, CancelRacingCompletionLeavesNoDanglingHook) {
  auto srv = echoServer();
  // Spread the cancellations around the time a dial takes.
  auto fastest = core::Duration::max();
  // The fastest of five dials sets the scale for the spread of cancel delays below.
  for (int i = 0; i < 5; ++i) {
    const auto start = core::SteadyClock::now();
    ASSERT_TRUE(WebSocket::dial(Context(), wsUrl(*srv)));
    fastest = std::min<core::Duration>(fastest, core::SteadyClock::now() - start);
  }
  // A fixed seed gives the same delays on every run; they lie between 0 and twice the fastest
  // dial, e.g. 0 to 600 µs when the fastest took 300 µs.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int64_t> spread(
      0, 2 * std::chrono::duration_cast<std::chrono::microseconds>(fastest).count());
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = core::withCancel(Context());
    const auto delay = std::chrono::microseconds(spread(rng));
    std::thread canceller([cancel = cancel, delay] {
      std::this_thread::sleep_for(delay);
      cancel();
    });
    {
      auto ws = WebSocket::dial(ctx, wsUrl(*srv));
      if (!ws) {
        // A dial that fails may only fail by the cancellation.
        EXPECT_EQ(ws.error().message(), "context canceled") << i;
      }
    }  // destroyed while the dial's hook may still be running
    // Joined after ws is gone, so the cancel may still be running the dial's hook when the
    // connection is destroyed.
    canceller.join();
  }
}

// One plain HTTP exchange over a raw socket; the whole response.
std::string rawHttp(uint16_t port, const std::string& request) {
  // No read time-out is set: the exchange ends only when the server closes, and a failed connect
  // gives an empty string.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  (void)!::write(fd, request.data(), request.size());
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

TEST(LoopbackServer, AnswersPlainHttpAndRefusesUnwantedUpgrades) {
  LoopbackServer::Handlers h;
  h.http = [](const HttpRequest& req) {
    // The reply echoes method, target, the x-test header found from the request's "X-Test", and
    // the body, plus an extra header.
    return HttpResponse{201,
                        "application/json",
                        req.method + " " + req.target + " " + req.header("x-test") + " " + req.body,
                        {{"X-Reply", "1"}}};
  };
  auto srv = LoopbackServer::start(std::move(h));
  ASSERT_TRUE(srv);
  auto res =
      rawHttp((*srv)->port(), "POST /cb?code=1 HTTP/1.1\r\nHost: x\r\nX-Test: yes\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_TRUE(res.starts_with("HTTP/1.1 201")) << res;
  EXPECT_NE(res.find("X-Reply: 1"), std::string::npos) << res;
  EXPECT_TRUE(res.ends_with("\r\n\r\nPOST /cb?code=1 yes hi")) << res;
  // A request line that does not parse gets no bytes back at all.
  EXPECT_EQ(rawHttp((*srv)->port(), "garbage\r\n\r\n"), "");
  // No WebSocket handler: an upgrade is just another request, not a WebSocket.
  EXPECT_FALSE(WebSocket::dial(Context(), wsUrl(**srv)));
  (*srv)->stop();
  // After stop, a request gets no answer, whether the connect fails or the connection is closed
  // unread.
  EXPECT_EQ(rawHttp((*srv)->port(), "GET / HTTP/1.0\r\n\r\n"), "");
}

}  // namespace
}  // namespace pontis::net
