// The rule tables of the assistant, each as one table of cases.
#include <gtest/gtest.h>

#include "ai/action_rules.hpp"
#include "ai/ask_reply.hpp"
#include "ai/budget.hpp"
#include "ai/secret_rules.hpp"

namespace pontis::ai {
namespace {

using namespace std::chrono_literals;

// The budget reads this clock, and its time moves only when a test changes t, so each case sets
// the elapsed and waited spans exactly.
class FakeClock : public Clock {
 public:
  core::TimePoint now() const override { return t; }
  core::TimePoint t{};
};

// Zero or negative limits mean no limit, as in 500 steps over 100h with 0/0 or with -1/-5. A limit
// is reached on equality: 3 of 3 steps, or 120s of 120. Waited time is taken off: 111s elapsed
// with 50s waited leaves 61s active, which passes 60, while 100s with 50s waited leaves 50s, which
// does not. The stop text names the limit, not the time used: whole minutes read as minutes (120 →
// 2-minute, 60 → 1-minute) and anything else as seconds (90, 30).
TEST(BudgetTable, ReasonAndStopText) {
  struct Case {
    int maxSteps, maxSeconds, steps;
    // elapsed is the whole clock advance for the case, and waited is the part of it spent inside
    // waiting.
    core::Duration elapsed, waited;
    std::string reason, text;
  } cases[] = {
      {3, 0, 2, 0s, 0s, "", ""},
      {3, 0, 3, 0s, 0s, "steps", "Stopped — reached the 3-step limit before finishing."},
      {1, 0, 1, 0s, 0s, "steps", "Stopped — reached the 1-step limit before finishing."},
      {0, 0, 500, 100h, 0s, "", ""},
      {-1, -5, 10, 1h, 0s, "", ""},
      {0, 120, 0, 119s, 0s, "", ""},
      {0, 120, 0, 120s, 0s, "time", "Stopped — reached the 2-minute limit before finishing."},
      {0, 90, 0, 90s, 0s, "time", "Stopped — reached the 90-second limit before finishing."},
      {0, 60, 0, 61s, 0s, "time", "Stopped — reached the 1-minute limit before finishing."},
      // Waiting for the person is not active time.
      {0, 60, 0, 100s, 50s, "", ""},
      {0, 60, 0, 111s, 50s, "time", "Stopped — reached the 1-minute limit before finishing."},
      // Both reached: the steps decide.
      {5, 30, 5, 31s, 0s, "steps", "Stopped — reached the 5-step limit before finishing."},
      // Steps left but the time is up.
      {5, 30, 4, 30s, 0s, "time", "Stopped — reached the 30-second limit before finishing."},
      {5, 30, 4, 45s, 20s, "", ""},
  };
  // Each case gets its own clock and budget, so no steps or time carry over between rows.
  for (const auto& c : cases) {
    FakeClock clock;
    Budget b(c.maxSteps, c.maxSeconds, clock);
    for (int i = 0; i < c.steps; ++i) b.countStep();
    b.waiting([&] { clock.t += c.waited; });
    clock.t += c.elapsed - c.waited;
    SCOPED_TRACE(testing::Message() << c.maxSteps << " steps / " << c.maxSeconds << " s, made " << c.steps);
    EXPECT_EQ(b.reason(), c.reason);
    // The stop text is only defined when a limit was reached, so it is checked only for rows that
    // expect a reason.
    if (!c.reason.empty()) {
      EXPECT_EQ(b.stopText(), c.text);
    }
  }
}

// The clock ends 10s after the budget started, but the wait ran the clock back by 5s. The
// 10-second limit is still expected to be reached, so that backward span is not counted as waiting
// that would bring the 10 active seconds under the limit.
TEST(BudgetTable, ABackwardsClockNeverAddsWaitingTime) {
  FakeClock clock;
  clock.t += 100s;
  Budget b(0, 10, clock);
  b.waiting([&] { clock.t -= 5s; });
  clock.t += 15s;
  EXPECT_EQ(b.reason(), "time");
}

// The cases show these rules. An exact "gate-risky" with a gated action and no secrets goes to the
// operator gate whatever the mode or hooks are, and the person is not asked. Without hooks, plain
// actions are performed. Otherwise "risky" asks only for gated actions, "always" asks for each
// plain action, and "all" asks for none. With secrets, "all" types them directly. Other modes ask
// unless every named secret is already approved. "always" asks even then, and so does a row with
// no hook.
TEST(ApprovalTable, ModeSafetyGateAndSecrets) {
  const std::set<std::string> approvedPw = {"PW"};
  const std::set<std::string> approvedBoth = {"PW", "PIN"};
  const std::set<std::string> none;
  using P = ActionPath;
  struct Case {
    const char* mode;
    bool hooks;
    const char* safety;
    bool gated;
    std::vector<std::string> secrets;
    // A pointer, so all rows share the three sets above instead of each holding its own copy.
    const std::set<std::string>* approved;
    bool ask;
    P path;
  } cases[] = {
      // Plain actions.
      {"risky", true, "", false, {}, &none, false, P::kPerform},
      {"risky", true, "", true, {}, &none, true, P::kAskPerson},
      {"always", true, "", false, {}, &none, true, P::kAskPerson},
      {"all", true, "", true, {}, &none, false, P::kPerform},
      {"always", false, "", true, {}, &none, false, P::kPerform},  // nobody to ask
      {"risky", false, "", true, {}, &none, false, P::kPerform},
      // The operator gates risky actions, whatever the local mode.
      {"always", true, "gate-risky", true, {}, &none, false, P::kOperatorGate},
      {"risky", true, "gate-risky", true, {}, &none, false, P::kOperatorGate},
      {"always", true, "gate-risky", false, {}, &none, false, P::kPerform},
      {"all", false, "gate-risky", true, {}, &none, false, P::kOperatorGate},
      // Secrets: decided locally, never at the gate.
      {"all", true, "gate-risky", true, {"PW"}, &none, false, P::kTypeSecrets},
      {"always", true, "gate-risky", true, {"PW"}, &approvedPw, true, P::kAskPerson},
      {"risky", true, "", false, {"PW"}, &none, true, P::kAskPerson},
      {"risky", true, "", true, {"PW"}, &approvedPw, false, P::kTypeSecrets},
      {"risky", true, "", false, {"PW", "PIN"}, &approvedPw, true, P::kAskPerson},
      {"risky", false, "", false, {"PW"}, &none, true, P::kAskPerson},  // no hook: refused later
      {"always", true, "", false, {"PW"}, &approvedPw, true, P::kAskPerson},
      {"risky", true, "", false, {"PW", "PIN"}, &approvedBoth, false, P::kTypeSecrets},
      {"all", false, "", false, {"PW"}, &none, false, P::kTypeSecrets},
      // Any other safety setting leaves risky actions to the local rules.
      {"risky", true, "unattended", true, {}, &none, true, P::kAskPerson},
      {"risky", true, "Gate-Risky", true, {}, &none, true, P::kAskPerson},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " hooks=" << c.hooks << " safety=" << c.safety << " gated=" << c.gated
                                    << " secrets=" << c.secrets.size());
    // The brace list follows the field order of the decision input, so reordering Case fields
    // needs the same change here.
    auto d = decideAction({c.mode, c.hooks, c.safety, c.gated, c.secrets, c.approved});
    EXPECT_EQ(d.needsApproval, c.ask);
    EXPECT_EQ(d.path, c.path);
  }
}

// Only the exact lower-case words "always", "all" and "risky" are kept. Anything else, including
// "" and "ALL", falls back to "risky".
TEST(ApprovalTable, ModeNormalisation) {
  for (auto [in, out] : std::initializer_list<std::pair<const char*, const char*>>{{"always", "always"},
                                                                                   {"all", "all"},
                                                                                   {"risky", "risky"},
                                                                                   {"", "risky"},
                                                                                   {"ALL", "risky"},
                                                                                   {"never", "risky"}}) {
    EXPECT_EQ(normalizeApprovalMode(in), out) << in;
  }
}

// The prompt adds a blank line and the names joined by ", ". Key presses turn a CR LF pair into
// one "enter" and a tab into "tab", and give each UTF-8 character one press. The invalid byte 0xFF
// becomes one fixed three-byte sequence. Secret names keep only DB_PASS and the 32-character name,
// so lower-case, PATH, an empty value, a leading digit and a 33-character name are all left out.
TEST(ApprovalTable, SecretNamesSecretPromptAndKeys) {
  EXPECT_EQ(secretPrompt("Log in", {"PW", "PIN"}),
            "Log in\n\nThis types your secret PW, PIN (the AI never sees the value).");
  EXPECT_EQ(secretKeyPresses("ab\r\ncd\t"), (std::vector<std::string>{"a", "b", "enter", "c", "d", "tab"}));
  EXPECT_EQ(secretKeyPresses("é\xFFz"), (std::vector<std::string>{"é", "\xEF\xBF\xBD", "z"}));
  std::map<std::string, std::string> secrets = {{"DB_PASS", "x"},
                                                {"lower", "x"},
                                                {"PATH", "x"},
                                                {"EMPTY", ""},
                                                {"9LIVES", "x"},
                                                {std::string(33, 'A'), "x"},
                                                {std::string(32, 'B'), "x"}};
  EXPECT_EQ(secretNames(secrets), (std::vector<std::string>{std::string(32, 'B'), "DB_PASS"}));
  std::map<std::string, std::string> many;
  // Builds 25 keys, A_K through Y_K, all valid. Only the first 20 in key order are returned, which
  // ends at T_K.
  for (char c = 'A'; c < 'A' + 25; ++c) many[std::string(1, c) + "_K"] = "v";
  auto names = secretNames(many);
  ASSERT_EQ(names.size(), 20u);
  EXPECT_EQ(names.front(), "A_K");
  EXPECT_EQ(names.back(), "T_K");
}

// Gate answers and pause words are exact and case-sensitive: "APPROVE", "approve " and "Resume"
// are not recognised. Pausing when already paused, or resuming when running, changes nothing and
// gives an empty status. Only a real change reports "paused" or "running", and only resuming from
// a pause sets resumed.
TEST(ControlTable, GateAndPauseReadings) {
  struct GateCase {
    const char* text;
    GateAnswer answer;
  } gates[] = {{"approve", GateAnswer::kApprove}, {"reject", GateAnswer::kReject}, {"pause", GateAnswer::kNone},
               {"resume", GateAnswer::kNone},     {"", GateAnswer::kNone},         {"APPROVE", GateAnswer::kNone},
               {"approve ", GateAnswer::kNone}};
  for (const auto& g : gates) EXPECT_EQ(gateAnswer(g.text), g.answer) << g.text;

  struct PauseCase {
    bool paused;
    const char* text;
    bool pausedAfter, resumed;
    const char* status;
  } pauses[] = {
      {false, "pause", true, false, "paused"},
      {true, "pause", true, false, ""},
      {true, "resume", false, true, "running"},
      {false, "resume", false, false, ""},
      {true, "approve", true, false, ""},
      {false, "reject", false, false, ""},
      {true, "", true, false, ""},
      {true, "Resume", true, false, ""},
  };
  for (const auto& p : pauses) {
    auto s = pauseStep(p.paused, p.text);
    SCOPED_TRACE(testing::Message() << "paused=" << p.paused << " text=" << p.text);
    EXPECT_EQ(s.paused, p.pausedAfter);
    EXPECT_EQ(s.resumed, p.resumed);
    EXPECT_EQ(s.status, p.status);
  }
}

TEST(AskTable, KindsAndReplies) {
  struct Case {
    const char* kind;
    AskReply reply;
    std::string json, summary;
  } cases[] = {
      {"secret", {.secretValue = "hunter2"}, R"({"provided":true,"secret_name":"PW"})", "(secret provided)"},
      {"secret", {}, R"({"provided":false,"secret_name":"PW"})", "(no secret provided)"},
      {"secret",
       {.other = "later", .secretValue = "v"},
       R"({"other":"later","provided":true,"secret_name":"PW"})",
       "(secret provided); other: later"},
      {"confirm", {.confirmed = true}, R"({"confirmed":true})", "Yes"},
      {"confirm", {.confirmed = false}, R"({"confirmed":false})", "No"},
      {"confirm", {}, R"({"confirmed":false})", ""},
      {"confirm", {.other = "not sure"}, R"({"other":"not sure"})", "other: not sure"},
      {"confirm", {.confirmed = true, .other = "x"}, R"({"confirmed":true,"other":"x"})", "Yes; other: x"},
      {"pick_file", {.path = "/tmp/a b"}, R"({"path":"/tmp/a b"})", "/tmp/a b"},
      {"pick_file", {.path = "/tmp/a", .cancelled = true}, R"({"cancelled":true})", "(cancelled)"},
      {"pick_folder", {.cancelled = true}, R"({"cancelled":true})", "(cancelled)"},
      {"pick_folder", {.other = "none"}, R"({"other":"none"})", "other: none"},
      {"pick_file", {}, R"({"cancelled":true})", "(cancelled)"},
      // Members in name order: "other" before "path".
      {"pick_file",
       {.path = "/srv/x", .other = "the newer one"},
       R"({"other":"the newer one","path":"/srv/x"})",
       "/srv/x; other: the newer one"},
      {"pick_file", {.cancelled = true, .other = "gone"}, R"({"other":"gone"})", "other: gone"},
      {"manual_step", {.done = true}, R"({"done":true})", "Done"},
      {"manual_step", {.done = false}, R"({"done":false})", "Could not do it"},
      {"manual_step", {}, R"({"done":false})", ""},
      {"manual_step", {.other = "stuck"}, R"({"other":"stuck"})", "other: stuck"},
      {"manual_step", {.done = true, .other = "slowly"}, R"({"done":true,"other":"slowly"})", "Done; other: slowly"},
      {"secret",
       {.other = "ask IT"},
       R"({"other":"ask IT","provided":false,"secret_name":"PW"})",
       "(no secret provided); other: ask IT"},
      // Kinds are exact words; anything else takes the free answer.
      {"Confirm", {.answer = "y", .confirmed = true}, R"({"answer":"y"})", "y"},
      {"", {.answer = "z"}, R"({"answer":"z"})", "z"},
      {"multi_choice", {.answers = {"a", "b"}, .other = "c"}, R"({"answers":["a","b"],"other":"c"})", "a, b; other: c"},
      {"multi_choice", {}, R"({"answers":[]})", ""},
      {"multi_choice", {.other = "neither"}, R"({"other":"neither"})", "other: neither"},
      {"other", {.answer = "blue"}, R"({"answer":"blue"})", "blue"},
      {"free_text", {}, R"({"answer":""})", ""},
      {"other", {.other = "skip"}, R"({"other":"skip"})", "other: skip"},
      {"other", {.answer = "<b>&"}, R"({"answer":"\u003cb\u003e\u0026"})", "<b>&"},
      // Stop is handled by the loop; the reply forms ignore it.
      {"confirm", {.stop = true, .confirmed = true}, R"({"confirmed":true})", "Yes"},
  };
  // The rows show these rules. A secret's JSON only says whether one was provided, never the
  // value. "other" alone replaces the kind's own field. For pick_file, cancelled wins over a path,
  // and an empty reply counts as cancelled. An unset confirm or done is false in the JSON but
  // leaves the summary empty. Unknown kinds, including "Confirm" and "", send only answer.
  for (const auto& c : cases) {
    // The secret name is fixed to PW here, which is why every secret row expects
    // "secret_name":"PW".
    AskInfo ask{.kind = c.kind, .question = "q", .secretName = "PW"};
    SCOPED_TRACE(testing::Message() << c.kind << " → " << c.json);
    EXPECT_EQ(buildUserReply(ask, c.reply), c.json);
    // The summary joins the kind's part and "other: …" with "; ", as in "Yes; other: x".
    EXPECT_EQ(replySummary(ask, c.reply), c.summary);
  }
}

}  // namespace
}  // namespace pontis::ai
