// The assistant loop over real HTTP against the stand-in's scripted relay:
// what each relay fault does to the loop, and a gated, paused run to the end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/autonomous_loop.hpp"
#include "ai/fake_relay.hpp"
#include "support/devservice.hpp"
#include "support/prerequisite.hpp"

namespace pontis::ai {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Json = core::json::Value;
using pontis::testing::DevService;

class RelayAgainstStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    PONTIS_REQUIRE(DevService::nodeAvailable(), "node is not installed");
    svc_ = std::make_unique<DevService>();
    ASSERT_TRUE(svc_->ok()) << "devservice did not start";
  }

  // Opens a scripted session; returns its AI token.
  std::string open(const std::string& sid, const Json& script) {
    Json body = {{"session_id", sid}, {"task", "fill the form"}, {"script", script}};
    Json r = svc_->json("POST", "/api/ai/sessions", core::json::dump(body));
    EXPECT_TRUE(r.contains("ai_token")) << core::json::dump(r);
    return r.value("ai_token", "");
  }

  Json seen(const std::string& sid) { return svc_->json("GET", "/api/ai/sessions/" + sid); }

  // Runs the loop of session sid to its end with the harness's fakes around a real relay.
  void runLoop(fakes::Harness& h, const std::string& sid, const std::string& token, HttpRelayOptions o = {}) {
    HttpRelay relay(svc_->url(), token, sid, o);
    h.deps.relay = &relay;
    h.deps.log = core::Logger(std::make_shared<core::TextHandler>(sink_, core::Level::kDebug));
    h.opts.sessionId = sid;
    h.opts.task = "fill the form";
    // A loop that hangs fails the test instead of holding it.
    auto [ctx, cancel] = core::withTimeout(core::Context::background(), 30s);
    runAutonomousLoop(ctx, h.opts, h.deps);
    EXPECT_FALSE(ctx.done()) << "the loop did not end by itself";
    cancel();
  }

  std::string logText() const {
    std::string out;
    for (const auto& l : sink_->lines()) out += l + "\n";
    return out;
  }

  std::unique_ptr<DevService> svc_;
  std::shared_ptr<core::MemorySink> sink_ = std::make_shared<core::MemorySink>();
};

TEST_F(RelayAgainstStandIn, RelayFaultsEndTheLoopWithTheirErrorTexts) {
  const Json step = {{"respond", {{"switch_monitor", 1}}}};
  struct Case {
    const char* name;
    Json fault;
    HttpRelayOptions opts;
    std::function<void(const std::string&)> checkError;
  } cases[] = {
      {"401",
       {{"status", 401}, {"body", {{"error", "token expired"}}}},
       {},
       [](const std::string& e) { EXPECT_EQ(e, R"(relay /api/v1/ai/computer: 401 {"error":"token expired"})"); }},
      {"502 with 10 KiB",
       {{"status", 502}, {"raw", std::string(10 * 1024, 'x')}},
       {},
       [](const std::string& e) { EXPECT_EQ(e, "relay /api/v1/ai/computer: 502 " + std::string(512, 'x')); }},
      {"hang",
       {{"stall", true}},
       {.timeout = 400ms},
       [](const std::string& e) { EXPECT_NE(e.find("Client.Timeout exceeded"), std::string::npos) << e; }},
      {"not JSON", {{"raw", "<html>upstream down</html>"}}, {}, [](const std::string& e) { EXPECT_FALSE(e.empty()); }},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sid = "fault-" + std::to_string(n++);
    const std::string token = open(sid, Json::array({step, c.fault}));
    fakes::Harness h;
    const auto t0 = std::chrono::steady_clock::now();
    runLoop(h, sid, token, c.opts);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    ASSERT_EQ(h.steps.size(), 2u);
    EXPECT_EQ(h.steps[0].description, "switch to Display 2");
    EXPECT_EQ(h.steps[1].description, "relay error");
    c.checkError(h.steps[1].errMsg);
    EXPECT_EQ(h.steps[1].errMsg.find(token), std::string::npos);
    Json s = seen(sid);
    EXPECT_EQ(s["steps"], 2);
    EXPECT_EQ(s["statuses"], Json::array({"error"}));
    EXPECT_NE(logText().find("relay step failed"), std::string::npos);
  }
  EXPECT_EQ(logText().find("ai-"), std::string::npos) << "a token reached the log";
}

TEST_F(RelayAgainstStandIn, AGatedPausedRunWithASecretReachesDone) {
  const Json click = {{"channel", "input.mouse"}, {"type", "click"}, {"x", 10}, {"y", 20}, {"button", "left"}};
  const Json typePw = {{"channel", "input.keyboard"}, {"type", "secret"}, {"secret", "MAIL_PW"}};
  const Json script = Json::array({
      {{"expect", {{"lacks", {"messages", "user_reply"}}, {"has", {"screenshot", "monitors"}}}},
       {"respond",
        {{"messages", {{"turn", 1}}},
         {"ask", {{"kind", "secret"}, {"question", "Password?"}, {"secret_name", "MAIL_PW"}}}}}},
      {{"expect",
        {{"lacks", {"screenshot"}},
         {"equals", {{"messages", {{"turn", 1}}}, {"secret_names", {"MAIL_PW"}}}},
         {"contains", {{"user_reply", R"("provided":true)"}}},
         {"absent_text", {"pa<ss"}}}},
       {"respond",
        {{"messages", {{"turn", 2}}}, {"action", {{"description", "send"}, {"gated", true}, {"events", {click}}}}}},
       {"control", {"approve", "pause", "resume"}}},
      {{"expect", {{"has", {"screenshot"}}, {"absent_text", {"pa<ss"}}}},
       {"respond", {{"action", {{"description", "type password"}, {"events", {typePw}}}}}}},
      {{"expect", {{"absent_text", {"pa<ss"}}}}, {"respond", {{"done", true}, {"text", "sent"}}}},
  });
  const std::string sid = "gated-run";
  const std::string token = open(sid, script);
  fakes::Harness h;
  h.shot = 1;
  h.opts.safety = "gate-risky";
  h.opts.hooks.approvalMode = [] { return std::string("all"); };
  h.opts.hooks.onAsk = [](const AskInfo&) { return AskReply{.secretValue = "pa<ss"}; };
  runLoop(h, sid, token, {});
  EXPECT_THAT(h.descriptions(),
              ElementsAre("ask: Password?", "reply: (secret provided)", "send", "type password", "done"));
  Json s = seen(sid);
  EXPECT_EQ(s["failures"], Json::array()) << core::json::dump(s["failures"]);
  EXPECT_EQ(s["statuses"], Json::array({"gated", "running", "paused", "running", "done"}));
  ASSERT_EQ(h.inputs.size(), 6u);
  EXPECT_EQ(h.inputs[0].mouse.x, 1450);
  EXPECT_EQ(h.inputs[3].key.key, "<");
  EXPECT_EQ(logText().find("pa<ss"), std::string::npos);
}

}  // namespace
}  // namespace pontis::ai
