/*
 * Tests the input loop, which takes events from an InputQueue on a background task and passes them
 * to an Injector. The tests check that suppression drops events, that the periodic "input diag"
 * log lines count received events and injection errors without ever showing a secret key's name,
 * and that secure-attention requests are answered by emitting "sas_error". Each test runs the loop
 * through start, which wires in a RecordingInjector, a memory log sink and an emit callback that
 * records what it is given. The test then fills the queue, waits with diagAfterDrain, stops the
 * task and inspects what was recorded.
 */
#include "worker/input_loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/task.hpp"

namespace pontis::worker {
namespace {

using namespace std::chrono_literals;
using feature::InputEvent;
using feature::InputKind;
using feature::InputQueue;
using feature::inputSuppressed;
using feature::kInputQueueSize;
using feature::withInputSuppressed;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records each call as a line of text so tests can compare calls and their order. It fails key
// injection for any key name longer than one character except "enter", and it always fails
// sendSas, so the error paths behave the same on every run.
class RecordingInjector : public Injector {
 public:
  core::Status injectMouse(const platform::MouseEvent& ev) override {
    push("mouse " + ev.type + " " + std::to_string(ev.x) + "," + std::to_string(ev.y));
    return {};
  }
  core::Status injectKey(const platform::KeyEvent& ev) override {
    push("key " + ev.key);
    // For example "a" succeeds, while "arrowleft" fails with `unmapped key "arrowleft"`, which the
    // diag test then expects to see as lastErr.
    if (ev.key.size() > 1 && ev.key != "enter") return core::fail("unmapped key \"" + ev.key + "\"");
    return {};
  }
  core::Status sendSas() override { return core::fail("SendSAS not supported on this platform"); }
  void releaseKeys() override { push("release"); }

  // Returns a copy under the lock because the loop thread pushes while the test thread reads.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void push(std::string s) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> seen_;
};

struct InputLoopTest : ::testing::Test {
  InputQueue queue{kInputQueueSize};
  std::shared_ptr<RecordingInjector> inj = std::make_shared<RecordingInjector>();
  std::shared_ptr<core::MemorySink> sink = std::make_shared<core::MemorySink>();
  std::mutex emitMu;
  std::vector<std::pair<std::string, std::string>> emitted;
  core::Task task;

  // Call this once per test before queueing anything. The task lambda takes its own copy of o, but
  // it reaches queue and the callbacks through this, so the fixture must outlive the task.
  void start() {
    InputLoopOptions o;
    o.sessionId = "s1";
    o.log = core::Logger(std::make_shared<core::TextHandler>(sink, core::Level::kDebug));
    o.injector = inj;
    // A 100ms window lets several diag lines appear within diagAfterDrain's budget of 300 polls at
    // 5ms each, about 1.5s.
    o.diagEvery = 100ms;
    o.emit = [this](std::string_view ev, const std::string& json) -> core::Status {
      std::lock_guard lock(emitMu);
      emitted.emplace_back(std::string(ev), json);
      return {};
    };
    task =
        core::Task(core::Context::background(), [this, o](const core::Context& ctx) { runInputLoop(ctx, queue, o); });
  }
  static InputEvent mouse(const std::string& type, int x) {
    InputEvent e;
    e.kind = InputKind::kMouse;
    e.mouse.type = type;
    e.mouse.x = x;
    return e;
  }
  static InputEvent key(const std::string& k, bool secret = false) {
    InputEvent e;
    e.kind = InputKind::kKey;
    e.key.key = k;
    e.key.type = "press";
    e.secret = secret;
    return e;
  }
  // Waits (bounded) until the loop has taken everything and logged a window after it.
  std::vector<std::string> diagAfterDrain() {
    for (int i = 0; i < 300 && queue.size() > 0; ++i) std::this_thread::sleep_for(5ms);
    // The count of diag lines is taken once the queue is empty, and the method then waits for two
    // more lines. That way at least one whole window began after the last event was taken. Waiting
    // for only one line could return a window that closed before the event was counted.
    const size_t before = sink->linesWithMsg("input diag").size();
    for (int i = 0; i < 300; ++i) {
      auto lines = sink->linesWithMsg("input diag");
      if (lines.size() > before + 1) return lines;
      std::this_thread::sleep_for(5ms);
    }
    return sink->linesWithMsg("input diag");
  }
};

TEST_F(InputLoopTest, SuppressionDropsInputUntilTheLastPromptReturns) {
  start();
  // Suppression nests. Input is dropped while any level is still active, so clicks 1 and 2 never
  // reach the injector and only click 3, sent after the outer call returns, is injected.
  withInputSuppressed([&] {
    withInputSuppressed([&] {
      queue.trySend(mouse("click", 1));
      diagAfterDrain();
      return true;
    });
    queue.trySend(mouse("click", 2));  // still inside the outer prompt
    diagAfterDrain();
    return true;
  });
  queue.trySend(mouse("click", 3));
  auto diag = diagAfterDrain();
  task.stop();
  // Click 3 is the only injected event, and releaseKeys is recorded once after it.
  EXPECT_THAT(inj->seen(), ElementsAre("mouse click 3,0", "release"));
  // With nullptr, withInputSuppressed returns false, and suppression is off once both levels have
  // returned.
  EXPECT_FALSE(withInputSuppressed(nullptr));
  EXPECT_FALSE(inputSuppressed());
}

TEST_F(InputLoopTest, DiagReportsErrorsAndRedactsSecretKeys) {
  start();
  auto quiet = diagAfterDrain();
  // Before any input, a diag line reports zero counts, lastErr=<nil> and an empty session list.
  EXPECT_THAT(
      quiet.back(),
      HasSubstr("msg=\"input diag\" session=s1 received=0 injectErrs=0 lastErr=<nil> cursor=0,0 sessions=\"\""));
  // "a" injects cleanly and "arrowleft" fails, which gives received=2 and injectErrs=1.
  queue.trySend(key("a"));
  queue.trySend(key("arrowleft"));
  auto diag = diagAfterDrain();
  EXPECT_THAT(diag,
              ::testing::Contains(HasSubstr("received=2 injectErrs=1 lastErr=\"unmapped key \\\"arrowleft\\\"\"")));

  // The secret key fails too. lastErr must show [redacted] in place of its name, and no log line
  // at all may contain its text.
  queue.trySend(key("hunter2-secret", true));
  diag = diagAfterDrain();
  task.stop();
  EXPECT_THAT(diag, ::testing::Contains(HasSubstr("lastErr=\"unmapped key [redacted]\"")));
  for (const auto& l : sink->lines()) EXPECT_THAT(l, ::testing::Not(HasSubstr("hunter2")));
}

// The injector fails each SAS. For every one, the loop logs "SendSAS failed" and emits sas_error
// JSON carrying the message and the session id. injectErrs stays at 0, so SAS failures are not
// counted as injection errors.
TEST_F(InputLoopTest, SecureAttentionAnsweredWithSasError) {
  start();
  InputEvent sas;
  sas.kind = InputKind::kSas;
  queue.trySend(sas);
  queue.trySend(sas);
  auto diag = diagAfterDrain();
  task.stop();
  EXPECT_EQ(sink->linesWithMsg("SendSAS failed").size(), 2u);
  std::lock_guard lock(emitMu);
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].first, "sas_error");
  EXPECT_EQ(emitted[0].second, R"({"message":"SendSAS not supported on this platform","session_id":"s1"})");
  EXPECT_THAT(diag, ::testing::Contains(HasSubstr("received=2 injectErrs=0")));
}

}  // namespace
}  // namespace pontis::worker
