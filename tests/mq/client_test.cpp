// The message-queue client against a scripted Socket.IO peer: handshakes,
// every kind of frame, emits and how connections end.
#include "mq/client.hpp"

#include <gtest/gtest.h>

#include "client_harness.hpp"
#include "fake_mq_server.hpp"
#include "mq/event_records.hpp"

namespace pontis::mq {
namespace {

using testing::FakeMqServer;
using testing::RunningClient;

// Substring test for captured log lines, which hold several key=value pairs each.
bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// How a frame error that begins with `error` shows in a log line.
std::string loggedErrorPrefix(const std::string& error) {
  // logTextValue renders the error as the text log handler writes a value, quoting it when needed.
  std::string q = core::logTextValue(error);
  // A logged frame error carries more text after the expected start, so a closing quote would
  // never match; it is dropped and only the opening one is kept, while unquoted text passes
  // unchanged.
  if (q.size() > 1 && q.front() == '"' && q.back() == '"') q.pop_back();
  return "error=" + q;
}

// Each row shows one rule: http becomes ws, https becomes wss, other schemes such as ftp become
// ws, and ws and wss stay. The path becomes /socket.io/, EIO is forced to 4 and transport to
// websocket (polling is replaced), other query keys are kept and come out in sorted order
// (b=2&EIO=3&a=1 gives EIO=4&a=1&b=2&transport=websocket), and userinfo, port and fragment
// survive.
TEST(BuildWsUrl, MapsSchemeAndReplacesPathAndQuery) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://mq.example.com/some/path?b=2&EIO=3&a=1",
       "wss://mq.example.com/socket.io/?EIO=4&a=1&b=2&transport=websocket"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/socket.io/?EIO=4&transport=websocket"},
      {"ftp://h", "ws://h/socket.io/?EIO=4&transport=websocket"},
      {"wss://u:p@h:1/x#f", "wss://u:p@h:1/socket.io/?EIO=4&transport=websocket#f"},
      {"ws://h?transport=polling", "ws://h/socket.io/?EIO=4&transport=websocket"},
  };
  for (const auto& c : cases) {
    auto u = buildWsUrl(c.in);
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(*u, c.out) << c.in;
  }
  // An input that does not parse as a URL yields no value instead of a guessed mapping.
  EXPECT_FALSE(buildWsUrl("://nothing"));
}

// Each script breaks one handshake step; the error must start with that step's name, and ready
// must stay unfired because Connect never reached the connected state. The 70-character reply
// shows that the quoted reply is cut to 64 characters plus an ellipsis, and the string
// pingInterval shows that a wrongly typed field is a parse error.
TEST(Connect, HandshakeFailuresNameTheirStage) {
  struct Case {
    FakeMqServer::Script script;
    std::string err;
  } cases[] = {
      {{"40", ""}, R"(EIO handshake: expected EIO OPEN (0{…}), got "40")"},
      {{"", ""}, R"(EIO handshake: expected EIO OPEN (0{…}), got "")"},
      {{std::string(70, 'x'), ""}, "EIO handshake: expected EIO OPEN (0{…}), got \"" + std::string(64, 'x') + "…\""},
      {{"0{bad", ""}, "EIO handshake: parse EIO handshake: "},
      {{R"(0{"pingInterval":"x"})", ""}, "EIO handshake: parse EIO handshake: "},
      {{R"(0{})", R"(44{"message":"x"})"},
       R"(SIO connect ack: expected SIO CONNECT response (40…), got "44{\"message\":\"x\"}")"},
      {{R"(0{})", "4"}, R"(SIO connect ack: expected SIO CONNECT response (40…), got "4")"},
  };
  for (auto& c : cases) {
    FakeMqServer srv(c.script);
    RunningClient rc(srv.url());
    rc.start();
    // Five seconds is enough here because each broken handshake ends Connect at once.
    auto err = rc.waitDone();
    ASSERT_TRUE(err) << c.err;
    // starts_with, since parse errors carry the parser's own detail after the stage prefix.
    EXPECT_TRUE(err->starts_with(c.err)) << *err;
    EXPECT_FALSE(rc.ready.ready());
  }
}

TEST(Connect, RootNamespaceHandshakeLogsAndDefaults) {
  // pingInterval 0 and a missing pingTimeout still log as 25s and 20s, so zero or missing values
  // fall back to those defaults.
  FakeMqServer srv({R"(0{"sid":"x","pingInterval":0})", R"(40{"sid":"y"})"});
  RunningClient rc(srv.url());
  rc.start();
  ASSERT_TRUE(rc.waitReady());
  // On the root namespace the CONNECT packet is a bare 40, with no namespace and no comma.
  EXPECT_EQ(srv.next(), "40");
  // The request target proves the URL went through the same mapping as buildWsUrl.
  EXPECT_EQ(srv.lastTarget(), "/socket.io/?EIO=4&transport=websocket");
  auto open = rc.lines("EIO handshake ok");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_TRUE(contains(open[0], "pingInterval=25s pingTimeout=20s")) << open[0];
  ASSERT_EQ(rc.lines("dialing tavira-mq").size(), 1u);
  EXPECT_TRUE(contains(rc.lines("dialing tavira-mq")[0], "url=\"ws://127.0.0.1:"));
  ASSERT_EQ(rc.lines("tavira-mq connected").size(), 1u);
  EXPECT_TRUE(contains(rc.lines("tavira-mq connected")[0], "server=" + srv.url()));
}

// Frames socket.io itself never sends, sent to a root-namespace client: each is
// handled or logged, and the connection goes on.
TEST(Frames, OddFramesAreHandledOrLoggedAndNeverEndTheConnection) {
  FakeMqServer srv;
  RunningClient rc(srv.url());
  // Holds the raw argument of each call to the handler of "a", in call order.
  core::Channel<std::string> aArgs(100);
  rc.client->on("a", [&aArgs](std::string_view raw) { aArgs.trySend(std::string(raw)); });
  rc.start();
  ASSERT_TRUE(rc.waitReady());

  // A missing argument reaches the handler as null, and spacing inside an argument is kept byte
  // for byte. A frame for /remote on this root client is dropped quietly, while its 41 and 44 are
  // only logged as frame errors. A 451- header, a 43 ack, 6, x, a bare 4 and any binary message
  // produce neither a call nor an error.
  struct Case {
    std::string frame;
    std::vector<std::string> a;  // arguments the handler of "a" receives
    std::string error;           // start of the logged frame error; empty: none
    bool binary = false;
  } cases[] = {
      {R"(42["a",1])", {"1"}, ""},
      {R"(42["a"])", {"null"}, ""},
      {R"(42[ "a" , {"k": [1, 2]} , 3 ])", {R"({"k": [1, 2]})"}, ""},
      {R"(42[])", {}, "dispatch: empty event array"},
      {R"(42null)", {}, "dispatch: empty event array"},
      {R"(42[5,1])", {}, "dispatch: event name: "},
      {R"(4212["a",1])", {}, "dispatch parse: "},
      {R"(42/remote)", {}, "dispatch parse: "},
      {R"(42{"a":1})", {}, "dispatch parse: "},
      {R"(42["a",1)", {}, "dispatch parse: "},
      {"42[\"a\",\"\x01\"]", {}, "dispatch parse: "},
      {R"(42/remote,["a",1])", {}, ""},
      {R"(41/remote,)", {}, "server disconnected namespace"},
      {R"(44/remote,{"message":"x"})", {}, R"(SIO connect error: /remote,{"message":"x"})"},
      {R"(451-["a",{"_placeholder":true,"num":0}])", {}, ""},
      {R"(43["a"])", {}, ""},
      {"6", {}, ""},
      {"x", {}, ""},
      {"4", {}, ""},
      {std::string("\xff\x00\x42garbage", 10), {}, "", true},
      {R"(42["a",2])", {}, "", true},  // a binary message is an attachment, never a packet
  };
  // Each odd frame is followed by a sync event with a new number. Frames are handled in order, so
  // once that number arrives the odd frame is finished and the checks below see all its effects.
  int n = 0;
  for (const auto& c : cases) {
    // Counting first lets only the error from this frame be checked, whatever earlier rows logged.
    const size_t errorsBefore = rc.lines("frame error").size();
    ASSERT_TRUE(c.binary ? srv.sendBinary(c.frame) : srv.send(c.frame)) << c.frame;
    const std::string sync = std::to_string(++n);
    ASSERT_TRUE(srv.send(R"(42["sync",)" + sync + "]"));
    ASSERT_TRUE(rc.waitSync(sync)) << c.frame;
    for (const auto& want : c.a) {
      auto got = aArgs.tryRecv();
      ASSERT_TRUE(got) << c.frame;
      EXPECT_EQ(*got, want) << c.frame;
    }
    // No further call: the handler got exactly the listed arguments and nothing else.
    EXPECT_FALSE(aArgs.tryRecv()) << c.frame;
    auto errors = rc.lines("frame error");
    if (c.error.empty()) {
      EXPECT_EQ(errors.size(), errorsBefore) << c.frame;
    } else {
      ASSERT_EQ(errors.size(), errorsBefore + 1) << c.frame;
      // Frame errors are logged as warnings and the connection goes on.
      EXPECT_TRUE(contains(errors.back(), "level=WARN")) << errors.back();
      EXPECT_TRUE(contains(errors.back(), loggedErrorPrefix(c.error))) << errors.back();
    }
  }
  // After all rows Connect is still running, so none of these frames ended it.
  EXPECT_FALSE(rc.done.ready());
}

// Attachment bytes are opaque, whatever they begin with: only a text message
// can end the connection.
TEST(Frames, BinaryAttachmentsThatLookLikeClosingPacketsAreIgnored) {
  // Read as text on a /remote client, each of these would end the connection: an Engine.IO CLOSE,
  // a namespace disconnect, a connect error. Arriving right after a binary-event header, each must
  // be taken as attachment bytes.
  for (const std::string attachment : {"1", "41/remote,", "44/remote,"}) {
    SCOPED_TRACE(attachment);
    FakeMqServer srv;
    RunningClient rc(srv.url(), "/remote");
    rc.start();
    ASSERT_TRUE(rc.waitReady());
    // The header announces one attachment (num 0), so the next binary message belongs to it.
    ASSERT_TRUE(srv.send(R"(451-/remote,["frame",{"_placeholder":true,"num":0}])"));
    ASSERT_TRUE(srv.sendBinary(attachment));
    ASSERT_TRUE(srv.send(R"(42/remote,["sync",1])"));
    EXPECT_TRUE(rc.waitSync("1"));
    EXPECT_FALSE(rc.done.ready());
    EXPECT_TRUE(rc.lines("frame error").empty());
    // emit still succeeds, so the client still counts itself connected.
    EXPECT_TRUE(rc.client->emit("still", "1"));
  }
}

TEST(Frames, PingIsAnsweredWithPong) {
  FakeMqServer srv;
  RunningClient rc(srv.url());
  rc.start();
  ASSERT_TRUE(rc.waitReady());
  // Consumes the CONNECT first, so the next message read must be the answer to the ping.
  EXPECT_EQ(srv.next(), "40");
  ASSERT_TRUE(srv.send("2"));
  EXPECT_EQ(srv.next(), "3");
  EXPECT_EQ(rc.lines("← PING, sending PONG").size(), 1u);
}

TEST(Frames, EventWithoutHandlerIsLoggedWithAShortPayload) {
  FakeMqServer srv;
  RunningClient rc(srv.url());
  rc.start();
  ASSERT_TRUE(rc.waitReady());
  // The payload is 202 characters with its quotes; the log keeps its first 120 plus an ellipsis.
  const std::string payload = "\"" + std::string(200, 'p') + "\"";
  ASSERT_TRUE(srv.send(R"(42["nobody",)" + payload + "]"));
  ASSERT_TRUE(srv.send(R"(42["sync",1])"));
  ASSERT_TRUE(rc.waitSync("1"));
  auto lines = rc.lines("← event (no handler)");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(contains(lines[0], "name=nobody")) << lines[0];
  EXPECT_TRUE(contains(lines[0], "payload=" + core::logTextValue(payload.substr(0, 120) + "…"))) << lines[0];
  // Only the sync event has exactly this message, so lines() matches whole messages, not prefixes.
  EXPECT_EQ(rc.lines("← event").size(), 1u);  // the sync event
}

TEST(Frames, OversizedMessageIsAFrameError) {
  FakeMqServer srv;
  RunningClient rc(srv.url());
  rc.start();
  ASSERT_TRUE(rc.waitReady());
  // One byte past the read limit is enough to be refused as a frame error rather than ending
  // Connect.
  ASSERT_TRUE(srv.sendBinary(std::string(kReadLimit + 1, '4')));
  ASSERT_TRUE(srv.send(R"(42["sync",1])"));
  // The longer wait covers the time needed to send a message past the read limit before the sync.
  ASSERT_TRUE(rc.waitSync("1", 20s));
  auto errors = rc.lines("frame error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(contains(errors[0], "websocket: read limit exceeded")) << errors[0];
}

TEST(Frames, HandlerMayRegisterAndEmit) {
  FakeMqServer srv;
  RunningClient rc(srv.url());
  // Registering and emitting from inside a handler must not block; if it did, the reply would
  // never arrive and next() would return empty.
  rc.client->on("hello", [&](std::string_view) {
    rc.client->on("later", [](std::string_view) {});
    EXPECT_TRUE(rc.client->emit("reply", "true"));
  });
  rc.start();
  ASSERT_TRUE(rc.waitReady());
  EXPECT_EQ(srv.next(), "40");
  ASSERT_TRUE(srv.send(R"(42["hello"])"));
  EXPECT_EQ(srv.next(), R"(42["reply",true])");
}

// Only frames for the client's own namespace end it (41/remote, ends a /remote client but not the
// root client above), and afterwards emit fails with "not connected".
TEST(Connect, FramesThatEndTheConnection) {
  struct Case {
    std::string ns;
    std::string frame;
    std::string err;
  } cases[] = {
      {"/", "1", "server sent EIO CLOSE"},
      {"/", "41", "server disconnected namespace"},
      {"/", R"(44{"message":"no"})", R"(SIO connect error: {"message":"no"})"},
      {"/remote", "41/remote,", "server disconnected namespace"},
      {"/remote", R"(44/remote,{"message":"bad"})", R"(SIO connect error: /remote,{"message":"bad"})"},
  };
  for (const auto& c : cases) {
    FakeMqServer srv;
    RunningClient rc(srv.url(), c.ns);
    rc.start();
    ASSERT_TRUE(rc.waitReady());
    ASSERT_TRUE(srv.send(c.frame));
    auto err = rc.waitDone();
    ASSERT_TRUE(err) << c.frame;
    EXPECT_EQ(*err, c.err);
    EXPECT_EQ(rc.client->emit("x", "1").error().message(), "not connected");
  }
}

TEST(Connect, EndsWhenTheSocketDoesOrTheContextIsCancelled) {
  {
    FakeMqServer srv;
    RunningClient rc(srv.url());
    rc.start();
    ASSERT_TRUE(rc.waitReady());
    // drop() closes the socket without a close frame, hence the 1006 abnormal-closure read error.
    srv.drop();
    auto err = rc.waitDone();
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, "read: websocket: close 1006 (abnormal closure): unexpected EOF");
  }
  {
    // The default deadline is 50 s; cancelling must not wait for it.
    FakeMqServer srv;
    RunningClient rc(srv.url());
    rc.start();
    ASSERT_TRUE(rc.waitReady());
    // Cancelling the context must end the blocked read at once, well before any read deadline.
    rc.cancel();
    auto err = rc.waitDone(5s);
    ASSERT_TRUE(err) << "cancel did not end Connect";
    EXPECT_EQ(*err, "context canceled");
  }
  {
    // Port 1 on loopback gives Connect nothing to dial, so it fails before any handshake with a
    // "dial: " error.
    RunningClient rc("http://127.0.0.1:1");
    rc.start();
    auto err = rc.waitDone(15s);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->starts_with("dial: ")) << *err;
  }
}

TEST(Connect, SilentServerEndsAtTheReadDeadline) {
  // Pings every 100 ms with a 100 ms timeout, and the server then stays silent. The read deadline
  // is 100 ms + 100 ms + 5 s = 5.2 s, so Connect must still run after 4 s and end within the next
  // 10 s with a read timeout.
  FakeMqServer srv({R"(0{"pingInterval":100,"pingTimeout":100})", R"(40{})"});
  RunningClient rc(srv.url());
  rc.start();
  ASSERT_TRUE(rc.waitReady());
  EXPECT_FALSE(rc.waitDone(4s)) << "ended before pingInterval + pingTimeout + 5s";
  auto err = rc.waitDone(10s);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "read: i/o timeout");
}

TEST(Emit, WireFormatOnTheRemoteNamespace) {
  FakeMqServer srv;
  auto idle = Client::newClientNs(srv.url(), "/remote", core::Logger());
  // A client that never connected refuses both kinds of emit.
  EXPECT_EQ(idle->emit("a", "1").error().message(), "not connected");
  EXPECT_EQ(idle->emitBinary("a", "1").error().message(), "not connected");

  RunningClient rc(srv.url(), "/remote");
  core::Channel<std::string> aArgs(10);
  rc.client->on("a", [&aArgs](std::string_view raw) { aArgs.trySend(std::string(raw)); });
  rc.start();
  ASSERT_TRUE(rc.waitReady());
  // On /remote the CONNECT packet carries the namespace and a trailing comma.
  EXPECT_EQ(srv.next(), "40/remote,");

  // A root-namespace event is ignored here, so the first argument the handler gets must be 1, from
  // the /remote frame.
  ASSERT_TRUE(srv.send(R"(42["a",0])"));  // root namespace: not ours
  ASSERT_TRUE(srv.send(R"(42/remote,["a",1])"));
  auto got = aArgs.recv(core::Context(), 5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got.value, "1");

  // A record is encoded as the JSON object of the event's single argument.
  ASSERT_TRUE(rc.client->emit("frame", RemoteFrame{"s1", "AAAA", 2}));
  EXPECT_EQ(srv.next(), R"(42/remote,["frame",{"session_id":"s1","frame":"AAAA","monitor":2}])");
  ASSERT_TRUE(rc.client->emit("x<y", R"({"a":"<>"})"));
  EXPECT_EQ(srv.next(), R"(42/remote,["x\u003cy",{"a":"<>"}])");
  // An argument that is not valid JSON is refused before anything is sent.
  auto bad = rc.client->emit("x", "{nope");
  ASSERT_FALSE(bad);
  ASSERT_TRUE(rc.client->emitBinary("frame", std::string(10, '\x07')));
  // A binary emit is two messages, a 451- header with a placeholder for attachment 0 and then the
  // raw bytes, which the fake server marks with "B:".
  EXPECT_EQ(srv.next(), R"(451-/remote,["frame",{"_placeholder":true,"num":0}])");
  EXPECT_EQ(srv.next(), "B:" + std::string(10, '\x07'));
  // Only the two successful text emits are logged here: the refused one logs nothing, and the
  // binary emit logs its own message.
  EXPECT_EQ(rc.lines("→ emit").size(), 2u);
  auto bin = rc.lines("→ emit binary");
  ASSERT_EQ(bin.size(), 1u);
  EXPECT_TRUE(contains(bin[0], "event=frame bytes=10")) << bin[0];
}

// Headers and attachments from many threads: every binary message follows its
// own header, whatever else is sent at the same time.
TEST(Emit, ConcurrentEmitsNeverSplitAHeaderFromItsAttachment) {
  FakeMqServer srv;
  RunningClient rc(srv.url(), "/remote");
  rc.start();
  ASSERT_TRUE(rc.waitReady());
  EXPECT_EQ(srv.next(), "40/remote,");
  // Four threads each send 60 binary and 60 text events.
  constexpr int kThreads = 4, kEach = 60;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string name = "t" + std::to_string(t);
        // Each attachment is at least 4096 bytes of one letter per thread (A for t0, B for t1 and
        // so on), so an attachment can be traced back to the thread that sent it.
        ASSERT_TRUE(rc.client->emitBinary(name, std::string(4096 + i, static_cast<char>('A' + t))));
        ASSERT_TRUE(rc.client->emit(name, std::to_string(i)));
      }
    });
  }
  for (auto& t : ts) t.join();
  int binaries = 0;
  for (int k = 0; k < kThreads * kEach * 2; ++k) {
    std::string m = srv.next();
    ASSERT_FALSE(m.empty());
    if (m.starts_with("451-")) {
      // The digit after "t" in the event name identifies the sending thread.
      const char who = m[m.find("[\"t") + 3];
      std::string att = srv.next();
      ASSERT_TRUE(att.starts_with("B:")) << "header followed by " << att.substr(0, 40);
      // The attachment must carry that thread's letter, so header and attachment come from the
      // same emitBinary call with no other message between them.
      EXPECT_EQ(att[2], static_cast<char>('A' + (who - '0')));
      ++binaries;
    } else {
      EXPECT_TRUE(m.starts_with("42/remote,[\"t")) << m.substr(0, 40);
    }
  }
  // Every binary emit showed up as a header directly followed by its attachment.
  EXPECT_EQ(binaries, kThreads * kEach);
}

}  // namespace
}  // namespace pontis::mq
