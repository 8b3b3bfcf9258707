// The command runner plugged into a real session: what the viewer sends,
// what comes back, what the person is asked, and what reaches the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/json.hpp"
#include "crypto/base64.hpp"
#include "exec/exec_feature.hpp"
#include "exec/exec_records.hpp"
#include "worker/session_fixture.hpp"

namespace pontis::worker {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The person at the computer: answers when the test says so.
class Person {
 public:
  // Blocks until the test answers or ctx is done. Being cancelled with no answer counts as no.
  bool ask(const core::Context& ctx) {
    asked++;
    // The callback takes and drops mu_ before notifying. This stops a wake-up from landing between
    // ask's predicate check and its wait.
    auto ended = ctx.onDone([this] {
      { std::lock_guard lock(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return answer_.has_value() || ctx.done(); });
    const bool yes = answer_.value_or(false);
    returned++;
    return yes;
  }
  void answer(bool yes) {
    {
      std::lock_guard lock(mu_);
      answer_ = yes;
    }
    cv_.notify_all();
  }
  // Both counters are atomic because the test thread polls them while ask runs on another thread.
  std::atomic<int> asked{0}, returned{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<bool> answer_;
};

struct ExecSessionTest : SessionRunTest {
  Person person;

  void plugIn(exec::ExecHost host, exec::RunnerOptions ro = {}) {
    plugins.features.push_back(exec::execFeature(std::move(host), std::move(ro)));
  }
  // Routes the session's consent question to person, which blocks until the test answers or the
  // session's context ends.
  exec::ExecHost asking() {
    return exec::ExecHost{.askSession = [this](const core::Context& c) { return person.ask(c); }};
  }
  // Drops everything up to the first comma, such as the "42/remote" prefix, and parses the rest as
  // [event, payload]. It returns the payload, or a null JSON value when the shape differs.
  static nlohmann::json argument(const std::string& msg) {
    auto v = core::json::parse(msg.substr(msg.find(',') + 1));
    return v && v->is_array() && v->size() == 2 ? (*v)[1] : nlohmann::json();
  }
  // Seals plain to the session's base64 public key, with aad bound to a session id ("s1" by
  // default). A bad key or a failed seal gives "{}".
  std::string sealed(const std::string& keyB64, const std::string& plain, const std::string& aad = "s1") {
    auto point = crypto::base64Decode(keyB64);
    if (!point) return "{}";
    auto s = exec::sealTo(*point, plain, aad);
    return s ? exec::encodeSealed(*s) : "{}";
  }
  void run(const std::string& id, const std::string& command, const std::string& extra = "") {
    nlohmann::json req = {{"session_id", "s1"}, {"id", id}, {"command", command}, {"shell", "sh"}};
    std::string body = req.dump();
    // extra replaces the closing brace, so a field such as "env_sealed":... becomes a member of
    // the request object.
    if (!extra.empty()) body = body.substr(0, body.size() - 1) + "," + extra + "}";
    srv.send(R"(42/remote,["exec.run",)" + body + "]");
  }
  // Waits for the next exec.result message and returns its payload.
  nlohmann::json result() { return argument(expect("42/remote,[\"exec.result\"")); }
  std::string allLog() const {
    std::string all;
    for (const auto& l : sink->lines()) all += l + "\n";
    return all;
  }
};

TEST_F(ExecSessionTest, ACommandRunsWithItsSecretsHiddenFromResultAndLog) {
  plugIn(exec::ExecHost{.granted = [] { return true; }});
  start();
  authenticate();
  const auto caps = argument(expect("42/remote,[\"exec.caps\""));
  EXPECT_EQ(caps["session_id"], "s1");
  EXPECT_EQ(caps["supported"], true);
  EXPECT_EQ(caps["consent"], "granted");
  EXPECT_EQ(caps["os"], "linux");
  EXPECT_EQ(caps["shells"], nlohmann::json({"sh", "bash"}));
  EXPECT_EQ(caps["user"], exec::execUserName());
  const std::string key = caps.value("key", "");
  // The announced key must decode to 65 bytes.
  ASSERT_EQ(crypto::base64Decode(key).value_or("").size(), 65u);

  const std::string env = sealed(key, R"({"API_TOKEN":"tok-9f2e-value"})");
  // The command prints the secret, writes "done" to stderr and exits 3, so every part of the
  // result can be checked.
  run("r1", "printf '%s\\n' \"$API_TOKEN\"; echo done >&2; exit 3", R"("env_sealed":)" + env);
  const auto res = result();
  EXPECT_EQ(res["session_id"], "s1");
  EXPECT_EQ(res["id"], "r1");
  EXPECT_EQ(res["stdout"], "[secret API_TOKEN]\n");
  EXPECT_EQ(res["stderr"], "done\n");
  EXPECT_EQ(res["exit_code"], 3);
  EXPECT_EQ(res["error"], "exit status 3");

  // The value also stays out of what the command's text shows in the log.
  run("r2", "echo tok-9f2e-value --password hunter2");
  EXPECT_EQ(result()["stdout"], "[secret API_TOKEN] --password hunter2\n");
  // A later viewer.hello gets the caps again, with the same key.
  srv.send(R"(42/remote,["viewer.hello",{"session_id":"s1"}])");
  EXPECT_EQ(argument(expect("42/remote,[\"exec.caps\""))["key"], key) << "one key for the whole session";
  ctx.second();
  EXPECT_TRUE(finish());

  const std::string log = allLog();
  EXPECT_THAT(log, Not(HasSubstr("tok-9f2e-value")));
  EXPECT_THAT(log, Not(HasSubstr("hunter2")));
  auto requested = sink->linesWithMsg("remote exec requested");
  ASSERT_EQ(requested.size(), 2u);
  EXPECT_THAT(requested[0], HasSubstr("session=s1 id=r1 shell=sh command="));
  EXPECT_THAT(requested[0], HasSubstr("secrets=true"));
  EXPECT_THAT(requested[1], HasSubstr("secrets=false"));
  auto finished = sink->linesWithMsg("remote exec finished");
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_THAT(finished[0], HasSubstr("session=s1 id=r1 exit_code=3 duration_ms="));
  EXPECT_THAT(finished[0], HasSubstr("truncated=false denied=false blocked=false error=\"exit status 3\""));
  EXPECT_THAT(sink->linesWithMsg("remote session summary").at(0), HasSubstr("commands=2"));
}

// The question outlives the request that opened it; the late answer is
// announced and decides the rest of the session.
void lateAnswer(ExecSessionTest& t, bool yes) {
  // The question outlives a 200ms wait. r1 gives up, and while the question is still up, r2 is
  // turned away as busy.
  t.plugIn(t.asking(), exec::RunnerOptions{.consentWait = 200ms});
  t.start();
  t.authenticate();
  EXPECT_EQ(t.argument(t.expect("42/remote,[\"exec.caps\""))["consent"], "ask");
  t.run("r1", "echo hi");
  EXPECT_EQ(t.result()["error"], "timed out waiting for the person to allow commands");
  t.run("r2", "echo hi");
  EXPECT_EQ(t.result()["error"], "busy") << "the question is still up";
  t.person.answer(yes);
  // A late yes is announced as granted, and a late no leaves consent at "ask".
  EXPECT_EQ(t.argument(t.expect("42/remote,[\"exec.caps\""))["consent"], yes ? "granted" : "ask");
  t.run("r3", "echo hi");
  const auto res = t.result();
  if (yes) {
    EXPECT_EQ(res["stdout"], "hi\n");
  } else {
    EXPECT_EQ(res["denied"], true);
    EXPECT_EQ(res["error"], "the person at the machine did not allow commands");
  }
  EXPECT_EQ(t.person.asked, 1) << "one question per session";
  t.ctx.second();
  EXPECT_TRUE(t.finish());
}

TEST_F(ExecSessionTest, ALateYesIsAnnouncedAndLetsCommandsRun) { lateAnswer(*this, true); }
TEST_F(ExecSessionTest, ALateNoIsAnnouncedAndRefusesLaterCommands) { lateAnswer(*this, false); }

TEST_F(ExecSessionTest, AnAnswerInTimeChangesTheAnnouncedConsent) {
  plugIn(asking());
  start();
  authenticate();
  EXPECT_EQ(argument(expect("42/remote,[\"exec.caps\""))["consent"], "ask");
  // The command is blocked before any question is asked.
  run("r1", "rm -rf /");
  EXPECT_EQ(result()["blocked"], true);
  EXPECT_EQ(person.asked, 0) << "a blocked command asks nobody";
  run("r2", "echo ok");
  // Waits up to 5s (500 × 10ms) for r2's question to be open, so the answer goes to that question.
  for (int i = 0; i < 500 && person.asked == 0; ++i) std::this_thread::sleep_for(10ms);
  person.answer(true);
  EXPECT_EQ(result()["stdout"], "ok\n");
  EXPECT_EQ(argument(expect("42/remote,[\"exec.caps\""))["consent"], "granted");
  ctx.second();
  EXPECT_TRUE(finish());
}

// A question still open when the session ends is closed and answers no.
TEST_F(ExecSessionTest, TheSessionsEndClosesAnOpenQuestion) {
  plugIn(asking(), exec::RunnerOptions{.consentWait = 100ms});
  start();
  authenticate();
  run("r1", "echo hi");
  EXPECT_EQ(result()["error"], "timed out waiting for the person to allow commands");
  ctx.second();
  EXPECT_TRUE(finish());
  // The open question sees the end of the session, not of the test.
  for (int i = 0; i < 500 && person.returned == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(person.returned, 1);
}

TEST_F(ExecSessionTest, ASecretInputIsTypedExactlyAndABadOneRejected) {
  plugIn(exec::ExecHost{.granted = [] { return true; }});
  start();
  authenticate();
  const std::string key = argument(expect("42/remote,[\"exec.caps\""))["key"];
  // Sealed for another session: refused, nothing typed.
  srv.send(R"(42/remote,["input.secret",{"session_id":"s1","sealed":)" + sealed(key, "zz", "other") + "}]");
  // With no sealed field, the message is dropped without a rejection line; only one rejection is
  // expected.
  srv.send(R"(42/remote,["input.secret",{"session_id":"s1"}])");  // nothing sealed: ignored
  srv.send(R"(42/remote,["input.secret",{"session_id":"s1","sealed":)" + sealed(key, "ab\tb\r\na") + "}]");
  waitInjected(10);
  std::vector<std::string> downs;
  for (const auto& c : inputCalls(*os)) {
    if (c.ends_with(" down")) downs.push_back(c);
  }
  // Each character is pressed as a key: a is 0x61, b is 0x62, and tab is 0xff09. The "\r\n" pair
  // gives a single 0xff0d, so 7 characters make 6 key-downs.
  EXPECT_EQ(downs, (std::vector<std::string>{"key 0x61 down", "key 0x62 down", "key 0xff09 down", "key 0x62 down",
                                             "key 0xff0d down", "key 0x61 down"}));
  // The typed text is hidden from command output from now on.
  run("r1", "printf 'ab\\tb\\r\\na'");
  // The whole stdout equals the typed secret, so all of it becomes "[secret input]". printf adds
  // no newline.
  EXPECT_EQ(result()["stdout"], "[secret input]");
  ctx.second();
  EXPECT_TRUE(finish());
  auto rejected = sink->linesWithMsg("secret input rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_THAT(rejected[0], HasSubstr("session=s1 reason=\"seal: decryption failed\""));
  // Two of the three input.secret messages carried a sealed field, and the summary counts two.
  EXPECT_THAT(sink->linesWithMsg("remote session summary").at(0), HasSubstr("sealed_secret_inputs=2"));
}

}  // namespace
}  // namespace pontis::worker
