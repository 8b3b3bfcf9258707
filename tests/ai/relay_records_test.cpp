#include "ai/relay_records.hpp"

#include <gtest/gtest.h>

namespace pontis::ai {
namespace {

TEST(RelayRequestTest, FirstRequestCarriesOnlyWhatIsSet) {
  RelayRequest q;
  q.sessionId = "s1";
  q.task = "fix <it> & go";
  q.display = {1280, 800};
  EXPECT_EQ(encodeRelayRequest(q),
            R"({"session_id":"s1","task":"fix \u003cit\u003e \u0026 go","display":{"w":1280,"h":800}})");
}

TEST(RelayRequestTest, EveryMemberInWireOrder) {
  RelayRequest q{.sessionId = "s",
                 .task = "t",
                 .display = {1, 2},
                 .messages = R"([{"role":"user"}])",
                 .screenshot = "AAAA",
                 .reject = "no",
                 .safety = "gate-risky",
                 .provider = "p",
                 .tier = "fast",
                 .monitors = {{0, 1440, 900, true}, {1, 1920, 1080, false}},
                 .monitor = 1,
                 .execResult = R"({"code":0})",
                 .secretNames = {"A", "B"},
                 .askUser = true,
                 .userReply = R"({"answer":"x"})",
                 .canElevate = true};
  EXPECT_EQ(encodeRelayRequest(q),
            R"({"session_id":"s","task":"t","display":{"w":1,"h":2},"messages":[{"role":"user"}],)"
            R"("screenshot":"AAAA","reject":"no","safety":"gate-risky","provider":"p","tier":"fast",)"
            R"("monitors":[{"id":0,"w":1440,"h":900,"primary":true},{"id":1,"w":1920,"h":1080,"primary":false}],)"
            R"("monitor":1,"exec_result":"{\"code\":0}","secret_names":["A","B"],"ask_user":true,)"
            R"("user_reply":"{\"answer\":\"x\"}","can_elevate":true})");
}

TEST(RelayResponseTest, ReadsEveryMemberAndKeepsMessagesByteForByte) {
  auto r = decodeRelayResponse(
      R"({"messages": [ {"a" : 1.50} ], "TEXT":"why", "switch_monitor":1, "unknown":{"x":[1]},
          "action":{"description":"click OK","gated":true,"error":"",
                    "events":[{"channel":"input.mouse","type":"click","x":10,"y":20,"button":"left"},null,
                              {"channel":"input.keyboard","type":"secret","secret":"PW"}]},
          "exec":{"command":"ls","shell":"bash","gate":"auto","elevated":true},
          "ask":{"kind":"multi_choice","question":"which?","options":["a","b"],"default":"a","secret_name":""},
          "result":{"status":"ok","summary":"s","changes":["c"],"next_steps":["n"]}} trailing bytes)");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->messages, R"([ {"a" : 1.50} ])");
  EXPECT_EQ(r->text, "why");
  ASSERT_TRUE(r->switchMonitor);
  EXPECT_EQ(*r->switchMonitor, 1);
  ASSERT_TRUE(r->action);
  EXPECT_TRUE(r->action->gated);
  ASSERT_EQ(r->action->events.size(), 3u);
  EXPECT_EQ(r->action->events[0].y, 20);
  EXPECT_EQ(r->action->events[1].channel, "");  // null element: a zero event
  EXPECT_EQ(r->action->events[2].secret, "PW");
  ASSERT_TRUE(r->exec);
  EXPECT_TRUE(r->exec->elevated);
  ASSERT_TRUE(r->ask);
  EXPECT_EQ(r->ask->options, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(r->result);
  EXPECT_EQ(r->result->nextSteps, std::vector<std::string>{"n"});
}

TEST(RelayResponseTest, AbsentAndNullMembersStayAbsent) {
  auto r = decodeRelayResponse(R"({"action":null,"switch_monitor":null,"done":true})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->done);
  EXPECT_FALSE(r->action);
  EXPECT_FALSE(r->switchMonitor);
  EXPECT_FALSE(r->ask);
  EXPECT_TRUE(r->messages.empty());
  auto zero = decodeRelayResponse(R"({"switch_monitor":0})");
  ASSERT_TRUE(zero);
  ASSERT_TRUE(zero->switchMonitor);  // display 0 is a display, not "absent"
  EXPECT_EQ(*zero->switchMonitor, 0);
}

TEST(RelayResponseTest, RefusesWhatDoesNotFit) {
  const std::string bomb = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep =
      R"({"messages":)" + std::string(kMaxRelayNesting, '[') + std::string(kMaxRelayNesting, ']') + "}";
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"not JSON", "<html>bad gateway</html>"},
      {"empty", ""},
      {"cut short", R"({"done":tr)"},
      {"not an object", R"(["done"])"},
      {"done of the wrong type", R"({"done":"yes"})"},
      {"event coordinate past int", R"({"action":{"events":[{"channel":"input.mouse","x":4294967296}]}})"},
      {"fractional coordinate", R"({"action":{"events":[{"x":1.5}]}})"},
      {"events not a list", R"({"action":{"events":{}}})"},
      {"ask not an object", R"({"ask":"why"})"},
      {"nesting bomb", bomb},
      {"nesting just past the limit", deep},
  };
  for (const auto& c : cases) {
    auto r = decodeRelayResponse(c.body);
    EXPECT_FALSE(r) << c.name;
  }
  const std::string fits =
      R"({"messages":)" + std::string(kMaxRelayNesting - 1, '[') + std::string(kMaxRelayNesting - 1, ']') + "}";
  EXPECT_TRUE(decodeRelayResponse(fits));
}

TEST(RelayActionTest, DecodesAloneWithTheSameRules) {
  auto a =
      decodeRelayAction(R"({"Description":"type","events":[{"channel":"input.keyboard","type":"down","key":"a"}]})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->description, "type");
  ASSERT_EQ(a->events.size(), 1u);
  EXPECT_EQ(a->events[0].key, "a");
  EXPECT_FALSE(decodeRelayAction(R"({"gated":1})"));
}

}  // namespace
}  // namespace pontis::ai
