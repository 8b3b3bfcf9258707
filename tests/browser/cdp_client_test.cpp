// The DevTools client against an in-process fake connection.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <thread>

#include "browser/cdp_client.hpp"
#include "browser/fake_cdp_transport.hpp"
#include "browser/pipe_transport.hpp"
#include "support/eventually.hpp"

namespace pontis::browser::testing {
namespace {

using namespace std::chrono_literals;

// Tests CdpClient over FakeCdpTransport: each test installs onSend to see every outgoing command
// and answers, or injects events and junk, through push, and reads what was written through
// sent(). They cover raw results kept as the browser wrote them, ids, replies out of order,
// protocol errors, cancelling one call, events fanned out to subscribers, and a connection that
// closes or cannot be written. The last test uses the real pipe framing and a 70 MiB reply to show
// the size limit failing every waiting call. Harness keeps a raw pointer to the fake, taken before
// its ownership moves into the client, so a test can still script it afterwards.
struct Harness {
  FakeCdpTransport* fake;
  std::shared_ptr<CdpClient> client;
  Harness() {
    auto t = std::make_unique<FakeCdpTransport>();
    fake = t.get();
    client = CdpClient::start(std::move(t));
  }
};

TEST(CdpClient, ARawCallGetsTheResultAsTheBrowserWroteIt) {
  Harness h;
  // A result padded with 64 KiB that callRaw must hand back byte for byte.
  const std::string big =
      R"({"nodes":[{"nodeId":"1","name":{"value":"x y"}}],"pad":")" + std::string(1 << 16, 'p') + "\"}";
  // Each reply echoes the command's id, which is how the client matches it to the waiting call.
  h.fake->onSend = [&](const Json& m) {
    const int64_t id = m["id"].get<int64_t>();
    const std::string method = m["method"].get<std::string>();
    if (method == "Big")
      h.fake->push(R"({"id":)" + std::to_string(id) + R"(,"result":)" + big + R"(,"sessionId":"S"})");
    if (method == "Fails")
      h.fake->push(R"({"id":)" + std::to_string(id) + R"(,"error":{"code":-32000,"message":"No node"}})");
    // A reply with neither result nor error; callRaw reports it as the text "null".
    if (method == "Empty") h.fake->push(R"({"id":)" + std::to_string(id) + "}");
    // A spelling the quick scan does not read still answers, through the general path.
    if (method == "Escaped") h.fake->push(R"({"\u0069d":)" + std::to_string(id) + R"(,"result":{"b":1,"a":2}})");
    if (method == "Plain") h.fake->push(Json{{"id", id}, {"result", {{"ok", true}}}});
  };
  auto raw = h.client->callRaw({}, "S", "Big");
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(*raw, big);
  auto failed = h.client->callRaw({}, "S", "Fails");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(isCdpProtocolError(failed.error()));
  // Protocol errors read "cdp: <message> (<code>)".
  EXPECT_EQ(failed.error().message(), "cdp: No node (-32000)");
  auto empty = h.client->callRaw({}, "S", "Empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "null");
  auto escaped = h.client->callRaw({}, "S", "Escaped");
  ASSERT_TRUE(escaped);
  // Unlike Big, this result is re-serialised rather than copied: keys b,a come back as a,b.
  EXPECT_EQ(*escaped, R"({"a":2,"b":1})");
  // An ordinary call beside them is answered as always.
  auto plain = h.client->call({}, "S", "Plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)["ok"], true);
}

TEST(CdpClient, IdsCountFromOneAcrossSessionsAndCarryTheSession) {
  Harness h;
  // Every command is answered at once with its own id echoed in the result.
  h.fake->onSend = [&](const Json& m) { h.fake->push(Json{{"id", m["id"]}, {"result", {{"echo", m["id"]}}}}); };
  auto a = h.client->call({}, "", "Target.getTargets");
  auto b = h.client->call({}, "S1", "Page.enable", {{"x", 1}});
  auto c = h.client->call({}, "S2", "Page.enable");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ((*a)["echo"], 1);
  // The third call gets id 3 although it went to another session: one counter for all.
  EXPECT_EQ((*c)["echo"], 3);
  const auto sent = h.fake->sent();
  ASSERT_EQ(sent.size(), 3u);
  // An empty session id leaves sessionId out, and a call with no params writes no params field.
  EXPECT_EQ(sent[0].dump(), R"({"id":1,"method":"Target.getTargets"})");
  EXPECT_EQ(sent[1].dump(), R"({"id":2,"method":"Page.enable","params":{"x":1},"sessionId":"S1"})");
  EXPECT_EQ(sent[2]["sessionId"], "S2");
}

TEST(CdpClient, RepliesOutOfOrderAndEmptyResults) {
  Harness h;
  std::vector<Json> held;
  std::mutex mu;
  // Holds commands until both have arrived; the mutex is there because the two calls come from
  // different threads.
  h.fake->onSend = [&](const Json& m) {
    std::lock_guard lock(mu);
    held.push_back(m);
    if (held.size() == 2) {
      // Answer the second first; the first without any result at all.
      h.fake->push(Json{{"id", held[1]["id"]}, {"result", Json::object()}});
      h.fake->push(Json{{"id", held[0]["id"]}});
    }
  };
  core::Result<Json> first;
  std::thread t([&] { first = h.client->call({}, "", "A"); });
  // Waiting for A to be sent first fixes its id as 1 and B's as 2.
  ASSERT_TRUE(::pontis::testing::eventually([&] { return h.fake->sent().size() == 1; }));
  auto second = h.client->call({}, "", "B");
  t.join();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  // A reply without a result reads as JSON null; an empty object stays an object.
  EXPECT_TRUE(first->is_null());
  EXPECT_EQ(*second, Json::object());
  // Decoding an empty result leaves the destination as it was.
  std::string dest = "kept";
  // decodeResult on null succeeds without touching the destination.
  ASSERT_TRUE(decodeResult("A", *first, [&](core::json::ObjectReader& r) { r.str("x", dest); }));
  EXPECT_EQ(dest, "kept");
  // A field of the wrong type fails, and the error names the method.
  auto bad = decodeResult("Page.navigate", Json{{"x", 5}}, [&](core::json::ObjectReader& r) { r.str("x", dest); });
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("cdp Page.navigate: decode result: ")) << bad.error().message();
}

TEST(CdpClient, ProtocolErrorsCarryMessageAndCode) {
  Harness h;
  h.fake->onSend = [&](const Json& m) {
    h.fake->push(Json{{"id", m["id"]}, {"error", {{"code", -32000}, {"message", "No node with given id found"}}}});
  };
  auto r = h.client->call({}, "S", "DOM.resolveNode");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cdp: No node with given id found (-32000)");
  ASSERT_NE(core::as<CdpError>(r.error()), nullptr);
  // CdpError keeps the numeric code apart from the message.
  EXPECT_EQ(core::as<CdpError>(r.error())->code, -32000);
  EXPECT_FALSE(isCdpClosed(r.error()));
  // A protocol error is an answer, not a broken connection: the client stays alive.
  EXPECT_TRUE(h.client->alive());
}

TEST(CdpClient, CancellingOneCallLeavesTheOthersWaiting) {
  Harness h;
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  core::Result<Json> cancelled, other;
  // The thread takes its own copy of the cancellable context.
  std::thread a([&, c = ctx] { cancelled = h.client->call(c, "", "A"); });
  std::thread b([&] { other = h.client->call({}, "", "B"); });
  // Both commands must be written before cancelling, so A's id is really in flight.
  ASSERT_TRUE(::pontis::testing::eventually([&] { return h.fake->sent().size() == 2; }));
  cancel();
  a.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(core::is(cancelled.error(), core::kCanceled));
  // A late reply to the cancelled call is dropped; the other still gets its own.
  for (const auto& m : h.fake->sent()) h.fake->push(Json{{"id", m["id"]}, {"result", {{"m", m["method"]}}}});
  b.join();
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)["m"], "B");
  EXPECT_TRUE(h.client->alive());
}

TEST(CdpClient, EventsReachEverySubscriberUntilUnsubscribed) {
  Harness h;
  std::mutex mu;
  std::vector<std::string> seen;
  // Both subscribers get each event; the test sorts the first two lines below, so it depends on no
  // order between them.
  auto unsubA = h.client->subscribe([&](const CdpEvent& ev) {
    std::lock_guard lock(mu);
    seen.push_back("A " + ev.sessionId + " " + ev.method + " " + ev.params.dump());
  });
  auto unsubB = h.client->subscribe([&](const CdpEvent& ev) {
    std::lock_guard lock(mu);
    seen.push_back("B " + ev.method);
  });
  h.fake->push(Json{{"method", "Page.loadEventFired"}, {"sessionId", "S"}, {"params", {{"t", 1}}}});
  // A line that is not JSON is skipped without closing the client: the later event still arrives.
  h.fake->push(std::string("not json at all"));
  // A reply for an id nobody waits for is dropped, not taken for an event.
  h.fake->push(Json{{"id", 99}, {"result", Json::object()}});
  ASSERT_TRUE(::pontis::testing::eventually([&] {
    std::lock_guard lock(mu);
    // Two lines means one per subscriber for the first event; the junk and the id-99 reply added
    // nothing.
    return seen.size() == 2;
  }));
  unsubB();
  h.fake->push(Json{{"method", "Target.targetCreated"}});
  ASSERT_TRUE(::pontis::testing::eventually([&] {
    std::lock_guard lock(mu);
    return seen.size() == 3;
  }));
  std::sort(seen.begin(), seen.begin() + 2);
  EXPECT_EQ(seen[0], R"(A S Page.loadEventFired {"t":1})");
  EXPECT_EQ(seen[1], "B Page.loadEventFired");
  // An event with no session and no params shows an empty session (hence two spaces) and null
  // params.
  EXPECT_EQ(seen[2], "A  Target.targetCreated null");
  unsubA();
}

TEST(CdpClient, ClosedConnectionFailsPendingAndLaterCallsWithoutWriting) {
  Harness h;
  core::Result<Json> pending;
  std::thread t([&] { pending = h.client->call({}, "", "A"); });
  ASSERT_TRUE(::pontis::testing::eventually([&] { return h.fake->sent().size() == 1; }));
  // Closing the fake fails the call that is still waiting for its reply.
  h.fake->close();
  t.join();
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().message(), "cdp: connection closed");
  EXPECT_TRUE(core::is(pending.error(), kCdpClosed));
  // alive() turns false asynchronously, so it is polled.
  ASSERT_TRUE(::pontis::testing::eventually([&] { return !h.client->alive(); }));
  auto later = h.client->call({}, "", "B");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "cdp: connection closed");
  // The later call failed without being written: still only one command sent.
  EXPECT_EQ(h.fake->sent().size(), 1u);
}

TEST(CdpClient, AFailedWriteIsAClosedConnection) {
  Harness h;
  // A write that fails is reported with the same error as a closed connection.
  h.fake->failSends = true;
  auto r = h.client->call({}, "", "A");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cdp: connection closed");
}

// A 70 MiB reply over the real pipe framing: every waiting call gets the
// size-limit error, which also counts as a closed connection.
TEST(CdpClient, AnOversizedReplyFailsEveryPendingCall) {
  auto pair = PipeTransport::makePair();
  ASSERT_TRUE(pair);
  // The client gets one end of the pipe pair; the test plays the browser on the other.
  auto client = CdpClient::start(std::make_unique<PipeTransport>(pair->first));
  const int browser = pair->second;
  std::vector<core::Result<Json>> results(3);
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] { results[static_cast<size_t>(i)] = client->call({}, "", "M" + std::to_string(i)); });
  }
  // Read the three commands, then answer the first with 70 MiB.
  std::string got;
  char buf[4096];
  // The pipe framing ends each message with a NUL, so three NULs mean all three commands are in.
  while (std::count(got.begin(), got.end(), '\0') < 3) {
    const ssize_t n = ::read(browser, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  // A 70 MiB answer to call 1, NUL-terminated like any other message.
  std::string huge = R"({"id":1,"result":{"data":")";
  huge.append(70u << 20, 'x');
  huge += "\"}}";
  huge.push_back('\0');
  // Sent from its own thread because the send blocks once the client stops reading.
  std::thread writer([&] {
    size_t off = 0;
    while (off < huge.size()) {
      const ssize_t n = ::send(browser, huge.data() + off, huge.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;  // the client stops reading once over the limit
      off += static_cast<size_t>(n);
    }
  });
  for (auto& t : callers) t.join();
  // Every call fails, not just the one the reply was for.
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cdp: connection closed: message over the size limit");
    EXPECT_TRUE(isCdpSizeLimit(r.error()));
    EXPECT_TRUE(isCdpClosed(r.error()));
  }
  ASSERT_TRUE(::pontis::testing::eventually([&] { return !client->alive(); }));
  ::shutdown(browser, SHUT_RDWR);
  writer.join();
  ::close(browser);
}

}  // namespace
}  // namespace pontis::browser::testing
