// Tickets: matching by session id, time-outs, late and duplicate tickets.
#include "mq/ticket_requester.hpp"

#include <gtest/gtest.h>

#include <future>

#include "client_harness.hpp"
#include "fake_mq_server.hpp"

namespace pontis::mq {
namespace {

using testing::FakeMqServer;
using testing::RunningClient;

// Wraps an encoded RemoteTicket for the given session and ticket, with 60 as its third field, in
// the REMOTE_TICKET event frame; the tests push it to the client with srv_.send.
std::string ticketFrame(const std::string& session, const std::string& ticket) {
  return R"(42["REMOTE_TICKET",)" + encode(RemoteTicket{session, ticket, 60}) + "]";
}

// Each step below is set up so that only the ticket "first" can legally reach q, and the checks
// after it show nothing else did.
TEST(TicketRouter, DeliversOnlyToAWaiterAndOnlyOnce) {
  TicketRouter r;
  // Delivered before anyone registers: q never sees it, so tickets are not held for later waiters.
  r.deliver({"s1", "nobody-waits", 0});
  auto q = r.registerSession("s1");
  // handle takes raw JSON text; text that does not parse, and a session_id of the wrong type, are
  // dropped without reaching q.
  r.handle("not json");
  r.handle(R"({"session_id":5})");
  r.deliver({"s2", "other-session", 0});
  r.handle(encode(RemoteTicket{"s1", "first", 1}));
  r.deliver({"s1", "second", 0});
  auto got = q->tryRecv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ticket, "first");
  EXPECT_FALSE(q->tryRecv());

  // Registering the same session again replaces the earlier queue: from then on the old q gets
  // nothing.
  auto replaced = r.registerSession("s1");
  r.deliver({"s1", "new", 0});
  EXPECT_FALSE(q->tryRecv());
  EXPECT_EQ(replaced->tryRecv()->ticket, "new");
  // After unregister the delivery finds no waiter and the ticket is dropped.
  r.unregister("s1");
  r.deliver({"s1", "late", 0});
  EXPECT_FALSE(replaced->tryRecv());
}

// SetUp starts the client, waits until it is ready and consumes the "40" frame it sends first, so
// each test's srv_.next() sees only frames that test caused.
class TicketRequesterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rc_.start();
    ASSERT_TRUE(rc_.waitReady());
    ASSERT_EQ(srv_.next(), "40");
  }
  // Runs Request on its own thread.
  std::future<core::Result<std::string>> request(TicketRequester& tr, std::string session, std::string role) {
    // tr is captured by reference, so the caller keeps it alive until the future is read; session
    // and role are copied into the task.
    return std::async(std::launch::async, [&tr, session, role] { return tr.request(session, role); });
  }
  // srv_ is declared before rc_, so it is built first and rc_ can take its url in its initialiser.
  FakeMqServer srv_;
  RunningClient rc_{srv_.url()};
};

TEST_F(TicketRequesterTest, RequestCarriesTheRecordAndReturnsTheTicket) {
  auto tr = newTicketRequester(rc_.client, "machine-1");
  auto f = request(*tr, "s1", "agent");
  EXPECT_EQ(srv_.next(), R"(42["REMOTE_TICKET_REQUEST",{"session_id":"s1","machine_id":"machine-1","role":"agent"}])");
  ASSERT_TRUE(srv_.send(ticketFrame("s1", "T-agent")));
  auto r = f.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "T-agent");

  auto anon = newTicketRequester(rc_.client, "");
  auto g = request(*anon, "s2", "viewer");
  EXPECT_EQ(srv_.next(), R"(42["REMOTE_TICKET_REQUEST",{"session_id":"s2","role":"viewer"}])");
  ASSERT_TRUE(srv_.send(ticketFrame("s2", "T-viewer")));
  EXPECT_EQ(g.get().value_or("?"), "T-viewer");
}

TEST_F(TicketRequesterTest, TimeOutThenLateTicketIsDropped) {
  // Nothing answers within the 200 ms, so the request, run on this thread, returns an error naming
  // its role.
  auto tr = newTicketRequester(rc_.client, "m", 200ms);
  auto r = tr->request("s1", "viewer");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ticket request (viewer) timed out");
  // The request frame was still sent before the wait ran out.
  EXPECT_TRUE(srv_.next().starts_with(R"(42["REMOTE_TICKET_REQUEST")"));

  // The late ticket finds nobody; the next request gets only its own.
  ASSERT_TRUE(srv_.send(ticketFrame("s1", "late")));
  // Frames reach the client in order, so once the sync is seen the late ticket has already been
  // handled and cannot be taken by the next request.
  ASSERT_TRUE(srv_.send(R"(42["sync",1])"));
  ASSERT_TRUE(rc_.waitSync("1"));
  auto f = request(*tr, "s1", "viewer");
  EXPECT_TRUE(srv_.next().starts_with(R"(42["REMOTE_TICKET_REQUEST")"));
  ASSERT_TRUE(srv_.send(ticketFrame("s1", "fresh")));
  EXPECT_EQ(f.get().value_or("?"), "fresh");
}

TEST_F(TicketRequesterTest, FirstOfTwoTicketsWinsAndMatchingIsBySessionOnly) {
  auto tr = newTicketRequester(rc_.client, "m");
  auto f = request(*tr, "s1", "viewer");
  EXPECT_TRUE(srv_.next().starts_with(R"(42["REMOTE_TICKET_REQUEST")"));
  // A late agent ticket of the same session is taken as the viewer's.
  ASSERT_TRUE(srv_.send(ticketFrame("s1", "agent-late")));
  // The second ticket arrives after the waiter has its answer; the result stays the first ticket,
  // whatever role it was meant for.
  ASSERT_TRUE(srv_.send(ticketFrame("s1", "viewer-own")));
  EXPECT_EQ(f.get().value_or("?"), "agent-late");
}

TEST(TicketRequester, SendFailureNamesTheRole) {
  // A client not started here: the request fails when it sends, and the error carries the role.
  auto idle = Client::newClient("http://127.0.0.1:1", core::Logger());
  auto tr = newTicketRequester(idle, "m");
  auto r = tr->request("s1", "agent");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ticket request (agent): not connected");
}

}  // namespace
}  // namespace pontis::mq
