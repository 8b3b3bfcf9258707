// The client against the real socket.io server of devservice: both
// namespaces, events both ways, binary events, pings, and how it ends.
#include <gtest/gtest.h>

#include <thread>

#include "client_harness.hpp"
#include "mq/event_records.hpp"
#include "mq/protocol_records.hpp"
#include "mq/ticket_requester.hpp"
#include "support/devservice.hpp"
#include "support/prerequisite.hpp"

namespace pontis::mq {
namespace {

using pontis::testing::DevService;
using testing::RunningClient;

// Each test gets its own devservice with a 300 ms ping interval and timeout and one accepted
// token, tok-1; the test is skipped when node is missing.
class DevServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PONTIS_REQUIRE(DevService::nodeAvailable(), "node is not installed");
    // A short ping period: the connections below outlive several of them.
    svc_ = std::make_unique<DevService>(
        std::vector<std::string>{"--ping-interval", "300", "--ping-timeout", "300", "--tokens", "tok-1"});
    ASSERT_TRUE(svc_->ok()) << "devservice did not start";
  }

  // Waits for one argument of `event` on the client.
  static void capture(RunningClient& rc, const std::string& event, core::Channel<std::string>& into) {
    // The handler copies each raw argument into the channel, so the channel must outlive the
    // client's Connect.
    rc.client->on(event, [&into](std::string_view raw) { into.trySend(std::string(raw)); });
  }

  std::unique_ptr<DevService> svc_;
};

TEST_F(DevServiceTest, RootNamespaceAuthSubscribeConsumeAndTickets) {
  RunningClient rc(svc_->url());
  core::Channel<std::string> authOk(4), authFail(4), consumed(4);
  capture(rc, "AUTH_OK", authOk);
  capture(rc, "AUTH_FAIL", authFail);
  capture(rc, "CONSUME-pontis-ctl-acme-remote-desktop", consumed);
  auto tickets = newTicketRequester(rc.client, "machine-9");
  rc.start();
  ASSERT_TRUE(rc.waitReady());

  // A wrong token is answered with AUTH_FAIL "invalid token"; only then is the accepted token
  // sent, so both replies are seen.
  ASSERT_TRUE(rc.client->emit("AUTHENTICATION", AuthenticationReq{"wrong"}));
  auto fail = authFail.recv(core::Context(), 5s);
  ASSERT_TRUE(fail);
  EXPECT_EQ(decode<AuthFail>(*fail.value)->message, "invalid token");
  ASSERT_TRUE(rc.client->emit("AUTHENTICATION", AuthenticationReq{"tok-1"}));
  ASSERT_TRUE(authOk.recv(core::Context(), 5s));

  ASSERT_TRUE(rc.client->emit("CONSUMER", RegisterConsumer{"pontis-rd-1", "", ""}));
  SubscribeReq sub;
  sub.event = "remote-desktop";
  sub.producer = "pontis-ctl-acme";
  sub.consumer = "pontis-rd-1";
  ASSERT_TRUE(rc.client->emit("SUBSCRIBE", sub));
  // emit returns before the server handles SUBSCRIBE, so the control API is polled up to 100 times
  // 20 ms, about 2 s, until the consumer shows up.
  for (int i = 0; i < 100 && svc_->http("GET", "/api/subscriptions").find("pontis-rd-1") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  auto published =
      svc_->http("POST", "/api/publish",
                 R"({"producer":"pontis-ctl-acme","event":"remote-desktop","message":{"type":"connect"},"to":"d1"})");
  // delivered 1 means the one subscription just made got the message.
  EXPECT_NE(published.find(R"("delivered":1)"), std::string::npos) << published;
  auto msg = consumed.recv(core::Context(), 5s);
  ASSERT_TRUE(msg);
  auto env = decode<ConsumedMessage>(*msg.value);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->event, "remote-desktop");
  // The message field keeps the published object as raw JSON text.
  EXPECT_EQ(env->message, R"({"type":"connect"})");
  EXPECT_EQ(env->to, "d1");
  EXPECT_FALSE(env->msgId.empty());

  // Several ping periods pass; the connection answers them and stays usable.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(rc.done.ready());
  auto agent = tickets->request("sess-1", "agent");
  ASSERT_TRUE(agent) << agent.error().message();
  auto viewer = tickets->request("sess-1", "viewer");
  ASSERT_TRUE(viewer) << viewer.error().message();
  // Each role in the same session gets its own ticket.
  EXPECT_NE(*agent, *viewer);
  EXPECT_GE(rc.lines("← PING, sending PONG").size(), 3u);
  EXPECT_TRUE(rc.lines("frame error").empty());
}

TEST_F(DevServiceTest, RemoteNamespaceRelaysEventsAndBinaryFrames) {
  const std::string sid = "sess-relay";
  // Asks the control API for a ticket for this session and role; an undecodable reply yields an
  // empty ticket.
  auto ticket = [&](const std::string& role) {
    auto body = svc_->http("POST", "/api/tickets", R"({"session_id":")" + sid + R"(","role":")" + role + R"("})");
    auto t = decode<RemoteTicket>(body);
    return t ? t->ticket : std::string();
  };
  RunningClient agent(svc_->url(), "/remote");
  RunningClient viewer(svc_->url(), "/remote");
  core::Channel<std::string> agentOk(2), viewerOk(2), readySeen(2), mouseSeen(2);
  capture(agent, "auth_ok", agentOk);
  capture(viewer, "auth_ok", viewerOk);
  capture(viewer, "worker.ready", readySeen);
  capture(agent, "input.mouse", mouseSeen);
  agent.start();
  viewer.start();
  ASSERT_TRUE(agent.waitReady() && viewer.waitReady());
  ASSERT_TRUE(agent.client->emit("auth", RemoteAuth{ticket("agent"), "agent", sid}));
  ASSERT_TRUE(viewer.client->emit("auth", RemoteAuth{ticket("viewer"), "viewer", sid}));
  ASSERT_TRUE(agentOk.recv(core::Context(), 5s));
  ASSERT_TRUE(viewerOk.recv(core::Context(), 5s));

  ASSERT_TRUE(agent.client->emit("worker.ready", WorkerReady{sid}));
  auto ready = readySeen.recv(core::Context(), 5s);
  ASSERT_TRUE(ready);
  // The relayed argument is exactly the JSON of the record the agent sent.
  EXPECT_EQ(*ready.value, R"({"session_id":"sess-relay"})");
  ASSERT_TRUE(viewer.client->emit("input.mouse", MouseInput{sid, 5, 6, "", "move", 0, 0, 0}));
  auto mouse = mouseSeen.recv(core::Context(), 5s);
  ASSERT_TRUE(mouse);
  EXPECT_EQ(decode<MouseInput>(*mouse.value)->x, 5);

  // Binary frames from several threads, each arriving at the server as one Buffer.
  constexpr int kThreads = 3, kEach = 10;
  // 30 frames of 100 KiB each, every one sent from three threads alongside text events.
  constexpr size_t kSize = 100 * 1024;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(agent.client->emitBinary("frame", buildBinaryFrame(i, t, std::string(kSize, 'j'))));
        ASSERT_TRUE(agent.client->emit("ai.step", AiStep{sid, 0, "step", false, false, "", ""}));
      }
    });
  }
  for (auto& t : ts) t.join();
  std::string events;
  // Each frame must arrive as one binary of payload plus header size, which the events listing
  // shows as "$binary":<length>.
  const std::string want = R"("$binary":)" + std::to_string(kSize + kFrameHeaderSize);
  // Polls up to 100 times 50 ms, about 5 s, until all 30 frames are listed, since the server
  // stores them asynchronously.
  for (int i = 0; i < 100; ++i) {
    events = svc_->http("GET", "/api/sessions/" + sid + "/events?event=frame&from=agent");
    size_t n = 0;
    for (size_t p = events.find(want); p != std::string::npos; p = events.find(want, p + 1)) ++n;
    if (n == kThreads * kEach) break;
    std::this_thread::sleep_for(50ms);
  }
  size_t frames = 0;
  for (size_t p = events.find(want); p != std::string::npos; p = events.find(want, p + 1)) ++frames;
  EXPECT_EQ(frames, static_cast<size_t>(kThreads * kEach)) << events.substr(0, 400);
  EXPECT_TRUE(agent.lines("frame error").empty());
  EXPECT_FALSE(agent.done.ready());
  EXPECT_FALSE(viewer.done.ready()) << "the viewer ignores relayed binary events";

  // The service ends the session: the agent's Connect ends with the namespace.
  svc_->http("POST", "/api/sessions/" + sid + "/close", "{}");
  auto err = agent.waitDone();
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "server disconnected namespace");
}

TEST_F(DevServiceTest, KilledServerEndsConnect) {
  RunningClient rc(svc_->url());
  rc.start();
  ASSERT_TRUE(rc.waitReady());
  // SIGKILL ends the server without any close frame, so Connect ends on a read error.
  svc_->stop(SIGKILL);
  auto err = rc.waitDone();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->starts_with("read: ")) << *err;
  EXPECT_EQ(rc.client->emit("x", "1").error().message(), "not connected");
}

}  // namespace
}  // namespace pontis::mq
