// The HTTP client against a loopback server: the exact bytes it sends, no
// redirects, the body caps, time-outs and cancellation, and TLS with an extra CA.
#include "net/http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "net/loopback_server.hpp"
#include "support/prerequisite.hpp"
#include "support/temp_dir.hpp"

namespace pontis::net {
namespace {

using Clock = std::chrono::steady_clock;

// A loopback server that records every request and answers by path.
struct RecordingServer {
  // mu guards seen, because the handler may run on the server's threads while the test reads
  // requests().
  std::mutex mu;
  std::vector<HttpRequest> seen;
  std::unique_ptr<LoopbackServer> server;

  explicit RecordingServer(std::function<HttpResponse(const HttpRequest&)> answer) {
    LoopbackServer::Handlers h;
    // The handler captures this, so the object must stay where it was built for as long as the
    // server runs.
    h.http = [this, answer](const HttpRequest& r) {
      {
        std::lock_guard lock(mu);
        seen.push_back(r);
      }
      return answer(r);
    };
    server = LoopbackServer::start(std::move(h)).value();
  }
  // Returns a copy taken under the lock, so the caller can read it while more requests come in.
  std::vector<HttpRequest> requests() {
    std::lock_guard lock(mu);
    return seen;
  }
};

// The first letter and each letter after a hyphen become upper case and the rest lower, so
// "X-API-KEY" gives "X-Api-Key"; a key with a space, and the empty key, come back unchanged.
TEST(HttpClient, CanonicalHeaderKeys) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"content-type", "Content-Type"},   {"X-API-KEY", "X-Api-Key"},   {"x-device-token", "X-Device-Token"},
      {"authorization", "Authorization"}, {"bad header", "bad header"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(canonicalHeaderKey(in), want) << in;
}

TEST(HttpClient, SendsExactlyTheGivenHeadersAndBody) {
  RecordingServer srv([](const HttpRequest&) { return HttpResponse{.status = 200, .body = R"({"ok":true})"}; });
  HttpClient client;
  // The headers are given in lower case; the checks below show they reach the server in canonical
  // form.
  auto reply = client.send(core::Context(), {.method = "POST",
                                             .url = srv.server->url() + "/api/v1/x?refresh=1",
                                             .headers = {{"x-api-key", "tok"}, {"content-type", "application/json"}},
                                             .body = R"({"b":1,"a":"é"})"});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"ok":true})");

  // A POST without a body: Content-Length 0 and no Content-Type libcurl would invent.
  ASSERT_TRUE(client.send(core::Context(), {.method = "POST", .url = srv.server->url() + "/empty"}));
  ASSERT_TRUE(client.send(core::Context(), {.method = "DELETE", .url = srv.server->url() + "/thing/1"}));

  const auto reqs = srv.requests();
  // Exactly three requests arrive, one per send, with no extra request in between.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/v1/x?refresh=1");
  EXPECT_EQ(reqs[0].body, R"({"b":1,"a":"é"})");
  std::vector<std::string> names;
  for (const auto& [name, value] : reqs[0].headers) names.push_back(name);
  EXPECT_NE(std::find(names.begin(), names.end(), "X-Api-Key"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Content-Type"), names.end());
  // Accept and Expect are the headers checked for absence; the client adds neither.
  EXPECT_EQ(std::find(names.begin(), names.end(), "Accept"), names.end()) << "no header we did not ask for";
  EXPECT_EQ(std::find(names.begin(), names.end(), "Expect"), names.end());

  EXPECT_EQ(reqs[1].header("Content-Length"), "0");
  EXPECT_EQ(reqs[1].header("Content-Type"), "");
  EXPECT_EQ(reqs[2].method, "DELETE");
}

TEST(HttpClient, RedirectIsAnAnswerNotFollowed) {
  // Atomic because the handler runs on a server thread while the test reads the count.
  std::atomic<int> targetHits{0};
  RecordingServer target([&](const HttpRequest&) {
    ++targetHits;
    return HttpResponse{.status = 200};
  });
  RecordingServer srv([&](const HttpRequest&) {
    return HttpResponse{.status = 302, .headers = {{"Location", target.server->url() + "/stolen"}}};
  });
  auto reply = HttpClient().send(core::Context(), {.url = srv.server->url() + "/", .headers = {{"X-Api-Key", "k"}}});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 302);
  // The lower-case lookup finds the "Location" header, so reply header lookups ignore case.
  EXPECT_EQ(reply->header("location"), target.server->url() + "/stolen");
  // The 302 is returned as the reply, and the X-Api-Key header never reaches the other host.
  EXPECT_EQ(targetHits.load(), 0) << "the key must not travel to the redirect's host";
}

TEST(HttpClient, BodyCapsAndSink) {
  // A 100,000-byte body: over the 1000-byte cap for a 200 reply, and over the 512-byte cap for the
  // 502 one.
  const std::string big(100'000, 'x');
  RecordingServer srv([&](const HttpRequest& r) {
    return HttpResponse{.status = r.target == "/err" ? 502 : 200, .contentType = "text/html", .body = big};
  });
  HttpClient client;
  // On a success status the body cap is a hard limit: the whole send fails with kResponseTooLarge.
  auto over = client.send(core::Context(), {.url = srv.server->url() + "/ok"}, {.bodyCap = 1000});
  ASSERT_FALSE(over);
  EXPECT_TRUE(core::is(over.error(), kResponseTooLarge)) << over.error().message();

  // On the 502 status errorBodyCap applies instead: the send succeeds, the body keeps its first
  // 512 bytes and bodyCut is set.
  auto cut = client.send(core::Context(), {.url = srv.server->url() + "/err"}, {.bodyCap = 1000, .errorBodyCap = 512});
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(cut->status, 502);
  EXPECT_EQ(cut->body, big.substr(0, 512));
  EXPECT_TRUE(cut->bodyCut);

  std::string streamed;
  // With a sink and no cap given, the body is handed over in chunks; streamed ends with all
  // 100,000 bytes, and reply->body stays empty.
  auto sunk = client.send(core::Context(), {.url = srv.server->url() + "/ok"}, {.sink = [&](std::string_view c) {
                            streamed.append(c);
                            return core::ok();
                          }});
  ASSERT_TRUE(sunk) << sunk.error().message();
  EXPECT_EQ(streamed, big);
  EXPECT_TRUE(sunk->body.empty());

  auto refused = client.send(core::Context(), {.url = srv.server->url() + "/ok"},
                             {.sink = [](std::string_view) { return core::Status(core::fail("disk full")); }});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("disk full"), std::string::npos);
}

// A listening socket that never accepts: the request is sent into the backlog
// and no answer ever comes.
struct SilentPeer {
  int fd = -1;
  uint16_t port = 0;
  // sin_port stays zero from the value-initialisation, so bind takes a free port, and getsockname
  // then reads it back.
  SilentPeer() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~SilentPeer() { ::close(fd); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/stall"; }
};

TEST(HttpClient, StalledPeerEndsByTimeoutDeadlineOrCancel) {
  SilentPeer peer;
  // The client's own time-out gives kClientTimeout; the message begins with the method, shown as
  // "Get" for the default, and the quoted URL.
  auto timedOut = HttpClient({.timeout = 300ms}).send(core::Context(), {.url = peer.url()});
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(core::is(timedOut.error(), kClientTimeout)) << timedOut.error().message();
  EXPECT_TRUE(timedOut.error().message().starts_with("Get \"" + peer.url() + "\": ")) << timedOut.error().message();

  // A context deadline of the same length gives kDeadlineExceeded instead, so the two causes stay
  // distinguishable.
  auto [deadlineCtx, cancelDeadline] = core::withTimeout(core::Context(), 300ms);
  auto late = HttpClient().send(deadlineCtx, {.method = "POST", .url = peer.url(), .body = "{}"});
  ASSERT_FALSE(late);
  EXPECT_TRUE(core::is(late.error(), core::kDeadlineExceeded)) << late.error().message();

  // Cancelling wakes the transfer at once rather than at its next poll.
  auto [ctx, cancel] = core::withCancel(core::Context());
  // The thread gets its own copy of the cancel function and fires it after 200 ms; 5 s is only a
  // bound that catches a send that never wakes.
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  const auto start = Clock::now();
  auto cancelled = HttpClient().send(ctx, {.url = peer.url()});
  const auto took = Clock::now() - start;
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(core::is(cancelled.error(), core::kCanceled)) << cancelled.error().message();
  EXPECT_LT(took, 5s);
}

// Cancels landing while transfers complete, by the thousand: the cancel
// callback must never outlive the transfer it wakes (ASan in the sanitizer build).
TEST(HttpClient, CancelRacingCompletionIsSafe) {
  LoopbackServer::Handlers h;
  h.http = [](const HttpRequest&) { return HttpResponse{.status = 200, .body = "ok"}; };
  // Above the number of transfers: on a loaded machine the threads of
  // cancelled connections may not have ended yet, and a connection over the
  // server's cap is closed unread, which the client sees as a reset.
  constexpr int kTransfers = 200;
  // Sized so that no transfer in the loop is refused by the server's connection cap.
  h.maxConnections = kTransfers + 1;
  auto server = LoopbackServer::start(std::move(h)).value();
  const HttpClient client;
  // Each turn has a fresh context; the cancel fires (i * 37) % 400 µs after the thread starts,
  // e.g. 0 µs for i = 0, 370 µs for i = 10 and 7 µs for i = 11, so cancels fall at many points of
  // a transfer.
  for (int i = 0; i < kTransfers; ++i) {
    auto [ctx, cancel] = core::withCancel(core::Context());
    std::thread canceller([c = cancel, i] {
      // Spread the cancels over the transfer's whole life.
      const auto until = Clock::now() + std::chrono::microseconds((i * 37) % 400);
      while (Clock::now() < until) std::this_thread::yield();
      c();
    });
    // The only accepted outcomes are a full 200 "ok" or kCanceled; any other error fails the test.
    auto r = client.send(ctx, {.url = server->url() + "/x"});
    // Joined before ctx and cancel go out of scope at the end of the turn.
    canceller.join();
    if (r) {
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "ok");
    } else {
      EXPECT_TRUE(core::is(r.error(), core::kCanceled)) << r.error().message();
    }
  }
}

// A throw-away CA and a server certificate for `names`, served by openssl s_server.
class TlsPeer {
 public:
  // A shell script in the temp dir makes a P-256 CA valid for one day, a server key and request,
  // an extension file with the given subjectAltName, and a server certificate signed by that CA;
  // its output is discarded, and if any step fails ok_ stays false and no server starts.
  TlsPeer(const testing::TempDir& dir, const std::string& san) : dir_(dir) {
    const std::string d = dir.path();
    const std::string script =
        "cd " + d +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=test-ca "
        "-keyout ca.key -out ca.pem"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=server -keyout srv.key "
        "-out srv.csr"
        " && printf 'subjectAltName=" +
        san +
        "\\n' > ext.cnf"
        " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile ext.cnf "
        "-out srv.pem";
    ok_ = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
    if (!ok_) return;
    port_ = SilentPeer().port;  // free once the probe socket closes
    // The child points stdin, stdout and stderr at /dev/null and execs s_server with -www on the
    // borrowed port; if exec fails it leaves with _exit(127), which skips the parent's exit
    // handlers.
    pid_ = ::fork();
    if (pid_ == 0) {
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      const std::string accept = "127.0.0.1:" + std::to_string(port_);
      ::execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-accept", accept.c_str(), "-cert",
               (d + "/srv.pem").c_str(), "-key", (d + "/srv.key").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  // Terminates and reaps the server process, so no child is left behind.
  ~TlsPeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return ok_; }
  // dir_ is a reference, so the TempDir must outlive the TlsPeer; the tests declare dir before
  // peer for that reason.
  std::string caFile() const { return dir_.file("ca.pem"); }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Retries while s_server is still starting.
  core::Result<HttpReply> get(const HttpClient& client) const {
    core::Result<HttpReply> r = core::fail("not tried");
    // Up to 100 tries 50 ms apart, about 5 s; only errors whose message contains "onnect" are
    // retried, so a success or any other error, such as a certificate failure, ends the loop at
    // once.
    for (int i = 0; i < 100; ++i) {
      r = client.send(core::Context(), {.url = url()});
      if (r || r.error().message().find("onnect") == std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
    return r;
  }

 private:
  const testing::TempDir& dir_;
  bool ok_ = false;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

TEST(HttpClient, TlsTrustsSystemRootsPlusTheExtraCa) {
  PONTIS_REQUIRE(std::system("openssl version >/dev/null 2>&1") == 0, "openssl is not installed");
  testing::TempDir dir;
  TlsPeer peer(dir, "IP:127.0.0.1,DNS:localhost");
  ASSERT_TRUE(peer.ok());

  // The extra CA is trusted on top of the default roots, so the chain verifies and s_server
  // answers 200.
  auto trusted = peer.get(HttpClient({.extraCaFile = peer.caFile()}));
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_EQ(trusted->status, 200);

  // Without the extra CA the same server fails verification, and the error mentions the
  // certificate.
  auto unknownCa = peer.get(HttpClient());
  ASSERT_FALSE(unknownCa);
  EXPECT_NE(unknownCa.error().message().find("certificate"), std::string::npos) << unknownCa.error().message();

  // A CA file that does not exist makes the send fail with an error that names the file.
  auto missingCa = HttpClient({.extraCaFile = dir.file("nope.pem")}).send(core::Context(), {.url = peer.url()});
  ASSERT_FALSE(missingCa);
  EXPECT_NE(missingCa.error().message().find("nope.pem"), std::string::npos);
}

TEST(HttpClient, TlsRefusesACertificateForAnotherName) {
  PONTIS_REQUIRE(std::system("openssl version >/dev/null 2>&1") == 0, "openssl is not installed");
  testing::TempDir dir;
  TlsPeer peer(dir, "DNS:other.example");
  ASSERT_TRUE(peer.ok());
  auto r = peer.get(HttpClient({.extraCaFile = peer.caFile()}));
  ASSERT_FALSE(r) << "a certificate for other.example was accepted for 127.0.0.1";
  EXPECT_NE(r.error().message().find("127.0.0.1"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace pontis::net
