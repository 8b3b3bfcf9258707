// Presence against devservice: heartbeat, subscription and delivery, which
// messages supersede the one being handled, the back-off after AUTH_FAIL, and
// no threads or sockets left behind by many failed or dropped connections.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "api/relay_client.hpp"
#include "core/task.hpp"
#include "host/connect/connect_request.hpp"
#include "host/connect/presence.hpp"
#include "mq/protocol_records.hpp"
#include "support/devservice.hpp"
#include "support/eventually.hpp"
#include "support/prerequisite.hpp"

namespace pontis::host {
namespace {

using pontis::testing::DevService;
using pontis::testing::eventually;
using namespace std::chrono_literals;

// Entries of a /proc/self directory: threads ("task") or open descriptors ("fd").
size_t entriesIn(const char* dir) {
  size_t n = 0;
  // Names starting with a dot are not counted, so "." and ".." are skipped. A directory holding
  // threads 100, 101 and 102 gives 3. If the directory cannot be opened, the count is zero.
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}
// Each thread of the process has one entry under /proc/self/task, so this counts the test's own
// threads as well as those presence starts.
size_t threadCount() { return entriesIn("/proc/self/task"); }
// Each open descriptor has one entry, sockets included. The descriptor used to read the listing is
// counted too, on every call alike, so comparisons between calls are unaffected.
size_t openDescriptors() { return entriesIn("/proc/self/fd"); }

// What the handler saw: every delivered message, and which handlings were cancelled.
struct Handled {
  // One mutex guards both lists. The handler runs inside the presence task while the test polls
  // from its own thread.
  std::mutex mu;
  std::vector<std::string> sessions;  // session ids in arrival order ("?" when not a connect request)
  std::vector<std::string> cancelled;
  void add(std::vector<std::string>& v, std::string s) {
    std::lock_guard lock(mu);
    v.push_back(std::move(s));
  }
  // Returns a copy taken under the lock, so the caller can inspect it after the lock is released.
  std::vector<std::string> get(const std::vector<std::string>& v) {
    std::lock_guard lock(mu);
    return v;
  }
};

class PresenceAgainstDevService : public ::testing::Test {
 protected:
  void SetUp() override {
    PONTIS_REQUIRE(DevService::nodeAvailable(), "node is not installed");
    // This realm's slug is acme-eu. That is why subscribed() looks for producer
    // pontis-ctl-acme-eu.
    svc_ = std::make_unique<DevService>(std::vector<std::string>{"--realm", "apps:pontis:acme:eu"});
    ASSERT_TRUE(svc_->ok()) << "devservice did not start";
    auto prov = api::RelayClient(svc_->url(), "", net::HttpClient()).provision(core::Context(), {"hw-1", "desk"});
    ASSERT_TRUE(prov) << prov.error().message();
    // consumerName derives pontis-rd- plus machineUuid, and subscribed() expects pontis-rd-hw-1.
    // So the tests rely on the provisioned device id being hw-1.
    record_ = {.machineUuid = prov->deviceId, .label = "desk", .realm = prov->realm, .mqServer = prov->mq};
    token_ = prov->deviceToken;
  }

  PresenceParams params(Handled& handled) {
    PresenceParams p;
    p.record = record_;
    p.deviceToken = token_;
    p.apiBase = svc_->url();
    // Short timings keep retries, back-offs and heartbeats within eventually()'s wait. A 200ms
    // heartbeat lets seen_count reach 2 quickly, and a 300ms authFailRetry lets two rejections be
    // logged.
    p.timings = {.connectRetry = 50ms, .authWait = 2s, .dropRetry = 50ms, .authFailRetry = 300ms, .heartbeat = 200ms};
    // Captures handled by reference, so handled must outlive the presence task. Each test declares
    // it before its Task, so the Task is destroyed first.
    p.onMessage = [&handled](const core::Context& ctx, std::string_view raw) {
      auto env = mq::decode<mq::ConsumedMessage>(raw);
      // A message whose body is not a connect request is recorded as "?", for example the ping
      // published in the first device test.
      auto req = env ? decodeConnectRequest(env->message) : core::Result<ConnectRequest>(core::fail("x"));
      const std::string id = req ? req->sessionId : "?";
      handled.add(handled.sessions, id);
      // A connect for this device is "served" until it is cancelled.
      if (req && req->targetId == "hw-1") {
        // Blocks until the handling's context is done, so a connect for hw-1 stays live until
        // something supersedes it or the run ends.
        core::waitFirst({&ctx.doneSource()});
        handled.add(handled.cancelled, id);
      }
    };
    return p;
  }

  // Publishes a connect request through devservice's HTTP API. Returns the session id the service
  // echoes back, or an empty string.
  std::string publish(const std::string& target, const std::string& sessionId) {
    auto r = svc_->json("POST", "/api/connect-requests",
                        R"({"machine_id":"hw-1","session_id":")" + sessionId + R"(","target_id":")" + target + R"("})");
    return r.value("session_id", "");
  }

  // Presence has authenticated and subscribed once devservice lists a subscription from this
  // realm's producer to this device's consumer.
  bool subscribed() {
    const auto subs = svc_->json("GET", "/api/subscriptions");
    for (const auto& s : subs["subscriptions"]) {
      if (s.value("producer", "") == "pontis-ctl-acme-eu" && s.value("consumer", "") == "pontis-rd-hw-1") return true;
    }
    return false;
  }

  std::unique_ptr<DevService> svc_;
  device::DeviceFile record_;
  std::string token_;
};

TEST(Presence, NamesAndReadiness) {
  const std::pair<std::string_view, std::string_view> slugs[] = {
      {"apps:pontis:acme", "acme"},   {"apps:pontis:acme:eu", "acme-eu"}, {"apps:pontis:", ""},
      {"apps:pontis", "apps-pontis"}, {"other:realm", "other-realm"},     {"", ""},
  };
  // realmToSlug drops a leading "apps:pontis:" and turns the remaining colons into dashes, so
  // "apps:pontis:acme:eu" gives "acme-eu". Without the full prefix the whole realm is converted,
  // so "apps:pontis" gives "apps-pontis".
  for (const auto& [realm, slug] : slugs) EXPECT_EQ(realmToSlug(realm), slug) << realm;
  device::DeviceFile rec{.machineUuid = "m", .realm = "apps:pontis:x", .mqServer = "http://mq"};
  EXPECT_TRUE(presenceReady(rec, "t"));
  // presenceReady is false when any one of the token, the realm or the queue address is empty.
  EXPECT_FALSE(presenceReady(rec, ""));
  EXPECT_FALSE(presenceReady({.machineUuid = "m", .realm = "", .mqServer = "http://mq"}, "t"));
  EXPECT_FALSE(presenceReady({.machineUuid = "m", .realm = "r", .mqServer = ""}, "t"));
  EXPECT_EQ(consumerName(rec), "pontis-rd-m");
  // The producer name is pontis-ctl- plus the realm's slug, here "x".
  EXPECT_EQ(producerName(rec), "pontis-ctl-x");
}

TEST_F(PresenceAgainstDevService, OnlyAConnectForThisDeviceSupersedesTheOneBeingHandled) {
  Handled handled;
  PresenceParams p = params(handled);
  // runPresence runs until the Task is stopped. p is captured by reference and is declared before
  // the Task, so it outlives it.
  core::Task presence(core::Context(), [&p](const core::Context& c) { runPresence(c, p); });
  // Nothing is published until devservice lists the subscription.
  ASSERT_TRUE(eventually([&] { return subscribed(); })) << "presence never subscribed";

  publish("hw-1", "A");
  // A is now being handled, and its handler is blocked waiting for cancellation.
  ASSERT_TRUE(eventually([&] { return handled.get(handled.sessions).size() == 1; }));
  // Another device's request and a message that is no connect request at all
  // are handed over (and ignored there) without touching A.
  publish("other-device", "B");
  svc_->json("POST", "/api/publish",
             R"({"producer":"pontis-ctl-acme-eu","event":"remote-desktop","message":{"type":"ping"}})");
  // sessions now reads A, B, ?. Both later messages reached the handler while A's handling was
  // still blocked.
  ASSERT_TRUE(eventually([&] { return handled.get(handled.sessions).size() == 3; }));
  EXPECT_TRUE(handled.get(handled.cancelled).empty()) << "A was cancelled by a message not meant for it";

  // C targets hw-1, so it supersedes A. A's context is cancelled, and its handler appends "A".
  publish("hw-1", "C");
  ASSERT_TRUE(eventually([&] { return handled.get(handled.cancelled).size() == 1; }));
  EXPECT_EQ(handled.get(handled.cancelled)[0], "A");

  // Heartbeats run every 200ms, so a seen_count of 2 shows that a second heartbeat arrived.
  EXPECT_TRUE(eventually([&] {
    const auto devices = svc_->json("GET", "/api/devices");
    for (const auto& d : devices["devices"]) {
      if (d.value("seen_count", 0) >= 2) return true;
    }
    return false;
  })) << "the heartbeat did not repeat";
  presence.stop();
  // C's handling is blocked the same way, so stopping cancels it. The check runs right after stop,
  // with no polling, so stop must return only after C's handler has recorded.
  EXPECT_EQ(handled.get(handled.cancelled).size(), 2u) << "the run's end cancels the live handling";
}

TEST_F(PresenceAgainstDevService, ARejectedTokenBacksOffAndRetries) {
  Handled handled;
  PresenceParams p = params(handled);
  // A token that devservice was not given is rejected, so every authentication attempt fails.
  p.deviceToken = "revoked-or-forged";
  auto sink = std::make_shared<core::MemorySink>();
  // A debug-level text logger writing to memory lets the test count log lines by their message.
  p.log = core::Logger(std::make_shared<core::TextHandler>(sink, core::Level::kDebug));
  core::Task presence(core::Context(), [&p](const core::Context& c) { runPresence(c, p); });
  // Two rejection lines show that presence retried after the authFailRetry back-off instead of
  // giving up.
  ASSERT_TRUE(eventually([&] { return sink->linesWithMsg("presence auth rejected by tavira-mq").size() >= 2; }));
  presence.stop();
  EXPECT_FALSE(subscribed());
  // The rejection line carries devservice's reason as message="invalid token".
  EXPECT_NE(sink->linesWithMsg("presence auth rejected by tavira-mq")[0].find("message=\"invalid token\""),
            std::string::npos)
      << sink->linesWithMsg("presence auth rejected by tavira-mq")[0];
  // The heartbeat also runs with the rejected token, and its failure is logged.
  EXPECT_FALSE(sink->linesWithMsg("presence heartbeat failed").empty());
}

TEST_F(PresenceAgainstDevService, ManyFailedConnectionsLeaveNoThreadBehind) {
  Handled handled;
  PresenceParams p = params(handled);
  // Nothing usually listens on loopback port 1, so each connect is refused at once. With a 1ms
  // connectRetry, attempts follow each other rapidly.
  p.record.mqServer = "http://127.0.0.1:1";  // refused at once
  p.timings.connectRetry = 1ms;
  auto sink = std::make_shared<core::MemorySink>();
  p.log = core::Logger(std::make_shared<core::TextHandler>(sink, core::Level::kDebug));
  const size_t before = threadCount();
  auto failures = [&] { return sink->linesWithMsg("presence connect failed; retrying").size(); };
  core::Task presence(core::Context(), [&p](const core::Context& c) { runPresence(c, p); });
  ASSERT_TRUE(eventually([&] { return failures() >= 10; }, 30s));
  // Taken after ten failures, when each attempt's threads are already being made. Fifty more
  // attempts fall between this count and the late one.
  const size_t early = threadCount();
  ASSERT_TRUE(eventually([&] { return failures() >= 60; }, 30s));
  const size_t late = threadCount();
  presence.stop();
  // An attempt's tasks may be starting or ending when we count; fifty leaked
  // attempts would show as fifty more.
  EXPECT_LE(late, early + 5) << "threads pile up across reconnects";
  // After stop, the count must drop back to what it was before presence started.
  EXPECT_TRUE(eventually([&] { return threadCount() <= before; }, 5s)) << threadCount() << " vs " << before;
}

TEST_F(PresenceAgainstDevService, FiftyDroppedConnectionsLeaveNoThreadOrSocketBehind) {
  Handled handled;
  PresenceParams p = params(handled);
  auto sink = std::make_shared<core::MemorySink>();
  p.log = core::Logger(std::make_shared<core::TextHandler>(sink, core::Level::kDebug));
  auto subscriptions = [&] { return sink->linesWithMsg("presence subscribed").size(); };
  const size_t threadsBefore = threadCount(), fdsBefore = openDescriptors();
  core::Task presence(core::Context(), [&p](const core::Context& c) { runPresence(c, p); });
  ASSERT_TRUE(eventually([&] { return subscriptions() == 1; }));
  // Taken once presence is subscribed, so its connection's threads and socket are in both counts,
  // as they are after the cycles.
  const size_t threadsUp = threadCount(), fdsUp = openDescriptors();

  // Each cycle: the queue drops every connection, presence connects,
  // authenticates and subscribes again.
  for (size_t cycle = 1; cycle <= 50; ++cycle) {
    // Asks devservice for a 0ms outage of the queue and requires a non-empty reply.
    ASSERT_FALSE(svc_->http("POST", "/api/mq/outage", R"({"ms":0})").empty());
    // Counts "presence subscribed" lines, so after cycle n there must be n+1: the first
    // subscription plus one per reconnect.
    ASSERT_TRUE(eventually([&] { return subscriptions() == cycle + 1; })) << "cycle " << cycle;
  }
  // Exactly one drop is logged per outage.
  EXPECT_EQ(sink->linesWithMsg("presence connection dropped; reconnecting").size(), 50u);
  // Counted while connected, as before the cycles; an attempt's tasks may
  // be ending as we look, fifty leaked attempts would show as fifty more.
  EXPECT_LE(threadCount(), threadsUp + 2) << "threads pile up across reconnects";
  EXPECT_LE(openDescriptors(), fdsUp + 2) << "sockets pile up across reconnects";
  presence.stop();
  EXPECT_TRUE(eventually([&] { return threadCount() <= threadsBefore; }, 5s))
      << threadCount() << " vs " << threadsBefore;
  // Once stopped, no socket presence opened may remain.
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= fdsBefore; }, 5s))
      << openDescriptors() << " vs " << fdsBefore;
}

TEST_F(PresenceAgainstDevService, AfterTheQueueRestartsPresenceSubscribesAgain) {
  Handled handled;
  PresenceParams p = params(handled);
  auto sink = std::make_shared<core::MemorySink>();
  p.log = core::Logger(std::make_shared<core::TextHandler>(sink, core::Level::kDebug));
  // Saved so the new instance listens at the same address that the record's queue server and the
  // API base point at.
  const std::string port = std::to_string(svc_->port());
  core::Task presence(core::Context(), [&p](const core::Context& c) { runPresence(c, p); });
  ASSERT_TRUE(eventually([&] { return subscribed(); }));

  // Kills devservice, so presence loses its connection.
  svc_->stop(SIGKILL);
  ASSERT_TRUE(eventually([&] { return !sink->linesWithMsg("presence connection dropped; reconnecting").empty(); }));
  // The same address again, knowing the device's token.
  svc_ = std::make_unique<DevService>(
      std::vector<std::string>{"--realm", "apps:pontis:acme:eu", "--port", port, "--tokens", token_});
  ASSERT_TRUE(svc_->ok());
  // Up to 15s allows several retries while the service is coming back.
  EXPECT_TRUE(eventually([&] { return subscribed(); }, 15s)) << "presence did not come back";
  EXPECT_FALSE(sink->linesWithMsg("presence connect failed; retrying").empty())
      << "the restart gap is bridged by retrying";
  presence.stop();
}

}  // namespace
}  // namespace pontis::host
