// Features of modules of their own in a real session, through the seam only:
// their events, the summary counters, the announcement, typing secrets, their
// tasks, and feature sets that clash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/eventually.hpp"
#include "support/feature/test_feature.hpp"
#include "worker/session_fixture.hpp"

namespace pontis::worker {
namespace {

using ::testing::HasSubstr;
using TestFeature = pontis::testing::TestFeature;

struct SessionFeatureTest : SessionRunTest {
  std::shared_ptr<TestFeature> add(TestFeature::Options o) {
    auto f = std::make_shared<TestFeature>(std::move(o));
    plugins.features.push_back(f);
    return f;
  }
  std::string summary() {
    auto lines = sink->linesWithMsg("remote session summary");
    return lines.size() == 1 ? lines[0] : "summary lines: " + std::to_string(lines.size());
  }
};

TEST_F(SessionFeatureTest, EventsCountersAndTheAnnouncement) {
  auto runner = add({.name = "runner", .event = "runner.go", .member = "runner", .ownsAnnouncement = true});
  auto browser = add({.name = "browser", .event = "browser.go", .member = "browser"});
  start();
  authenticate();
  const std::string caps = R"(42/remote,["test.caps",{"session_id":"s1","runner":true,"browser":true}])";
  EXPECT_EQ(expect("42/remote,[\"test.caps\""), caps);
  srv.send(R"(42/remote,["runner.go",{}])");
  srv.send(R"(42/remote,["browser.go",{}])");
  srv.send(R"(42/remote,["browser.go",{}])");
  EXPECT_TRUE(runner->waitEvents(1, 5s));
  EXPECT_TRUE(browser->waitEvents(2, 5s));
  srv.send(R"(42/remote,["viewer.hello",{"session_id":"s1"}])");
  EXPECT_EQ(expect("42/remote,[\"test.caps\""), caps);
  ctx.second();
  EXPECT_TRUE(finish());
  EXPECT_EQ(runner->events, 1);
  EXPECT_EQ(browser->events, 2);
  EXPECT_EQ(runner->stopped, 1);
  // Each event: commands +1, browser_actions +2, sealed_secret_inputs +3.
  EXPECT_THAT(summary(), HasSubstr("session=s1 browser_actions=6 commands=3 mouse_events=0 key_events=0 "
                                   "sealed_secret_inputs=9"));
}

TEST_F(SessionFeatureTest, ClashesAreRefusedBeforeConnecting) {
  using Opt = TestFeature::Options;
  struct Case {
    std::vector<Opt> features;
    std::string error;
  } cases[] = {
      {{{.name = "a", .moreEvents = {"viewer.hello"}}},
       R"(session: feature "a" registers "viewer.hello", which the session handles already)"},
      {{{.name = "a", .moreEvents = {"rtc.ready"}}},
       R"(session: feature "a" registers "rtc.ready", which the session handles already)"},
      {{{.name = "a"}, {.name = "b"}},
       R"(session: feature "b" registers "test.ping", which feature "a" handles already)"},
      {{{.name = "a", .event = "a.go", .ownsAnnouncement = true},
        {.name = "b", .event = "b.go", .ownsAnnouncement = true}},
       R"(session: features "a" and "b" both own the capability announcement)"},
  };
  for (const auto& c : cases) {
    plugins.features.clear();
    for (const auto& o : c.features) add(o);
    auto st = worker::run(ctx.first, opts, env, plugins);
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(srv.next(100ms), "") << "connected although the features clash";
  }
  // The refusal is also what the feature's own registration answered.
  plugins.features.clear();
  auto first = add({.name = "a"});
  auto second = add({.name = "b"});
  (void)worker::run(ctx.first, opts, env, plugins);
  ASSERT_EQ(second->registrations.size(), 1u);
  EXPECT_FALSE(second->registrations[0]);
  EXPECT_TRUE(first->registrations[0]);
}

// Two features type a secret each, longer than the input queue, at the same
// moment: every key arrives, and one secret is typed whole before the other.
TEST_F(SessionFeatureTest, SecretsAreTypedWholeAndOneAtATime) {
  auto first = add({.name = "first", .event = "first.type", .member = "first"});
  auto second = add({.name = "second", .event = "second.type", .member = "second"});
  start();
  authenticate();
  ASSERT_NE(first->waitStarted(5s), nullptr);
  ASSERT_NE(second->waitStarted(5s), nullptr);
  const int n = 600;
  srv.send(R"(42/remote,["first.type",{"secret":")" + std::string(n, 'a') + "\"}]");
  srv.send(R"(42/remote,["second.type",{"secret":")" + std::string(n, 'b') + "\"}]");
  waitInjected(4 * n);
  std::string order;  // one letter per key press
  for (const auto& c : inputCalls(*os)) {
    if (c == "key 0x61 down") order += 'a';
    if (c == "key 0x62 down") order += 'b';
  }
  ASSERT_EQ(order.size(), 2u * n);
  for (int i = 0; i < 100 && first->secretsTyped + second->secretsTyped < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(first->secretsTyped, 1);
  EXPECT_EQ(second->secretsTyped, 1);
  EXPECT_EQ(std::count(order.begin(), order.end(), 'a'), n);
  const bool aFirst = order.front() == 'a';
  EXPECT_EQ(order, aFirst ? std::string(n, 'a') + std::string(n, 'b') : std::string(n, 'b') + std::string(n, 'a'));
  ctx.second();
  EXPECT_TRUE(finish());
}

// A long session that serves many short requests keeps no thread for those
// that ended.
TEST_F(SessionFeatureTest, TenThousandQuickTasksLeaveTheThreadCountFlat) {
  auto f = add({});
  start();
  authenticate();
  feature::FeatureHost* host = f->waitStarted(5s);
  ASSERT_NE(host, nullptr);
  std::atomic<int> ran{0};
  auto burst = [&](int count) {
    const int target = ran + count;
    for (int i = 0; i < count; ++i) host->spawn([&](const core::Context&) { ran++; });
    for (int i = 0; i < 1000 && ran < target; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);  // the last one's join
  };
  burst(100);
  const int threads = pontis::testing::processThreads();
  const int64_t vm = pontis::testing::processVmKib();
  burst(10000);
  EXPECT_EQ(ran, 10100);
  // The reaper joins ended tasks as they end; on a busy machine it may still be
  // catching up with the burst.
  EXPECT_TRUE(pontis::testing::eventually([&] { return pontis::testing::processThreads() <= threads + 2; }))
      << pontis::testing::processThreads() << " threads, " << threads << " before the burst";
  // Threads never joined would keep about 80 GiB of stacks mapped.
  EXPECT_LT(pontis::testing::processVmKib() - vm, 16 * 1024 * 1024);
  ctx.second();
  EXPECT_TRUE(finish());
}

}  // namespace
}  // namespace pontis::worker
