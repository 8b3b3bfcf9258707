// NUL framing of the debugging pipe, alone and over a real socket pair.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "browser/pipe_framer.hpp"
#include "browser/pipe_transport.hpp"

namespace pontis::browser {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

TEST(PipeFramer, SplitsJoinsAndLimits) {
  // Each case feeds its chunks in order to a framer with the given byte limit, then checks the
  // messages produced, whether any feed failed, the over-limit state and the bytes still buffered.
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    size_t limit;
    std::vector<std::string> want;
    bool overLimit;
    size_t pending;
  };
  // The "s" suffix makes std::string literals, so the embedded NULs survive; a plain literal would
  // end at its first NUL. "exactly the limit" shows the limit counts message bytes without the
  // NUL, and once a message passes it the buffered bytes are dropped, so pending is 0.
  const Case cases[] = {
      {"one message", {"{}\0"s}, 100, {"{}"}, false, 0},
      {"split in three", {"{\"a\"", ":1", "}\0"s}, 100, {"{\"a\":1}"}, false, 0},
      {"two in one read", {"a\0b\0"s}, 100, {"a", "b"}, false, 0},
      {"end of one and start of next", {"ab", "c\0de"s, "f\0"s}, 100, {"abc", "def"}, false, 0},
      {"no NUL yet", {"abc"}, 100, {}, false, 3},
      {"empty message", {"\0"s}, 100, {""}, false, 0},
      {"exactly the limit", {"abcd\0"s}, 4, {"abcd"}, false, 0},
      {"one over the limit across reads", {"ab", "cde"}, 4, {}, true, 0},
      {"messages before the oversized one survive", {"ok\0toolong"s}, 4, {"ok"}, true, 0},
  };
  for (const auto& c : cases) {
    PipeFramer f(c.limit);
    std::vector<std::string> got;
    bool fine = true;
    // feed comes before the && so every chunk is still fed after a failure; fine stays false once
    // any feed returns false.
    for (const auto& chunk : c.chunks) fine = f.feed(chunk, got) && fine;
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(!fine, c.overLimit) << c.name;
    EXPECT_EQ(f.overLimit(), c.overLimit) << c.name;
    EXPECT_EQ(f.pending(), c.pending) << c.name;
  }
  // A framer that has gone over its limit refuses all later input, even a NUL that would have
  // ended the message.
  PipeFramer spent(2);
  std::vector<std::string> got;
  EXPECT_FALSE(spent.feed("abc", got));
  EXPECT_FALSE(spent.feed("\0"s, got)) << "a spent framer takes nothing more";
  EXPECT_TRUE(got.empty());
}

// Holds our end as a PipeTransport and the other end as a raw descriptor that plays the browser.
// If makePair fails, ours stays null and each test's ASSERT stops it.
struct Pair {
  std::unique_ptr<PipeTransport> ours;
  int theirs = -1;
  Pair() {
    auto p = PipeTransport::makePair();
    if (p) {
      ours = std::make_unique<PipeTransport>(p->first);
      theirs = p->second;
    }
  }
  ~Pair() {
    if (theirs >= 0) ::close(theirs);
  }
  void write(std::string_view s) const {
    // An ASSERT in a void helper ends only this call, not the test; a short write still fails the
    // test.
    ASSERT_EQ(::write(theirs, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
};

TEST(PipeTransport, DeliversSplitAndBatchedMessagesAndDropsAnUnendedOneAtClose) {
  Pair p;
  ASSERT_TRUE(p.ours);
  std::thread browser([&] {
    p.write("{\"id\":");
    std::this_thread::sleep_for(20ms);
    // The last fragment has no NUL, and shutting down the write side then ends the stream. So
    // receive yields three messages and then kTransportClosed, dropping the unfinished fourth.
    p.write("1}\0{\"id\":2}\0{\"id\":3}\0{\"id\":4,\"cut"s);
    ::shutdown(p.theirs, SHUT_WR);
  });
  std::vector<std::string> got;
  for (;;) {
    auto m = p.ours->receive();
    if (!m) {
      EXPECT_TRUE(core::is(m.error(), kTransportClosed));
      break;
    }
    got.push_back(*m);
  }
  browser.join();
  EXPECT_EQ(got, (std::vector<std::string>{"{\"id\":1}", "{\"id\":2}", "{\"id\":3}"}));
}

TEST(PipeTransport, SendsNulTerminatedAndRefusesAfterClose) {
  Pair p;
  ASSERT_TRUE(p.ours);
  ASSERT_TRUE(p.ours->send("{\"id\":1}", 1s));
  char buf[64];
  const ssize_t n = ::read(p.theirs, buf, sizeof buf);
  // send appends one NUL to the message.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "{\"id\":1}\0"s);
  p.ours->close();
  EXPECT_FALSE(p.ours->send("x", 1s));
  // The browser sees the end of the stream.
  EXPECT_EQ(::read(p.theirs, buf, sizeof buf), 0);
}

TEST(PipeTransport, CloseWakesABlockedReceive) {
  Pair p;
  ASSERT_TRUE(p.ours);
  std::thread closer([&] {
    // The delay lets receive block first; close from another thread must end it with an error.
    std::this_thread::sleep_for(50ms);
    p.ours->close();
  });
  auto m = p.ours->receive();
  closer.join();
  EXPECT_FALSE(m);
}

TEST(PipeTransport, AWriteThatCannotFinishTimesOut) {
  Pair p;
  ASSERT_TRUE(p.ours);
  // Nobody reads: the socket buffer fills and the deadline passes.
  const std::string big(8u << 20, 'x');
  const auto start = core::SteadyClock::now();
  auto r = p.ours->send(big, 200ms);
  EXPECT_FALSE(r);
  EXPECT_LT(core::SteadyClock::now() - start, 3s);
  EXPECT_FALSE(p.ours->send("{}", 1s)) << "a half-written message ends the connection";
}

}  // namespace
}  // namespace pontis::browser
