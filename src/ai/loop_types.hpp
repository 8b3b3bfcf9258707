// What the assistant loop is given: its options and hooks, the session's
// pieces it works through, and what it reports.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ai/relay_client.hpp"
#include "ai/relay_records.hpp"
#include "core/channel.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/wait.hpp"
#include "platform/display.hpp"
#include "platform/input.hpp"

namespace pontis::ai {

// The person's answer to a question of the assistant.
struct AskReply {
  bool stop = false;
  std::string answer;
  std::vector<std::string> answers;
  std::optional<bool> confirmed;
  std::optional<bool> done;
  std::string path;
  bool cancelled = false;
  std::string other;
  std::string secretValue;
};

// What the host's elevated runner reports for one command.
struct ElevatedResult {
  std::string stdoutText, stderrText;
  int exitCode = 0;
  int64_t durationMs = 0;
  bool declined = false;  // the person refused the system's administrator prompt
  std::optional<core::Error> err;
};

// Host hooks; an empty one means "not offered".
struct AssistantHooks {
  std::function<AskReply(const AskInfo&)> onAsk;
  std::function<bool(const std::string& prompt)> onActionApproval;
  std::function<bool(const std::string& command, const std::string& shell)> onExecApproval;
  std::function<bool(const std::string& command)> onElevatedApproval;
  std::function<std::string()> approvalMode;
  // Runs a local prompt while the supporter's remote input is held back.
  std::function<void(const std::function<void()>&)> withInputSuppressed;
  // Runs a command as administrator through the system's own prompt.
  std::function<ElevatedResult(const core::Context&, const std::string& command)> runElevated;
  // Shows the person each command (its log form) just before it runs.
  std::function<void(const std::string& line, bool elevated)> showCommand;
};

struct LoopOptions {
  std::string sessionId;
  std::string task, safety, provider, tier;
  int maxSteps = 0, maxSeconds = 0, gateTimeoutSeconds = 0;
  std::map<std::string, std::string> secrets;
  bool allowDangerous = false;  // dangerous commands are asked about instead of blocked
  AssistantHooks hooks;
};

// One local input event for the session's input path.
struct AssistantInput {
  enum class Kind { kMouse, kKey } kind = Kind::kMouse;
  platform::MouseEvent mouse;
  platform::KeyEvent key;
  bool secret = false;  // typed from a secret: never logged
};

// One command step and its outcome.
struct ExecInfo {
  std::string command;
  std::string shell;
  std::string gate;      // the relay's, before any downgrade
  std::string decision;  // "auto", "approved", "denied", "blocked", "declined"
  bool elevated = false;
  int exitCode = 0;
  std::string stdoutText, stderrText;  // cleaned, redacted, capped
  int64_t durationMs = 0;
  bool truncated = false;
  std::string error;  // redacted
};

// One step report; the session turns it into an "ai.step" event.
struct StepInfo {
  std::string description;
  bool gated = false;
  bool done = false;
  std::string text;
  std::string errMsg;
  std::string modelText;
  bool stopped = false;
  std::optional<ExecInfo> exec;
  std::optional<AskInfo> ask;
  std::string reply;
  std::optional<RunResult> result;
};

struct Frame {
  std::string jpeg;
  int displayId = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual core::TimePoint now() const = 0;
};

class SteadyClock : public Clock {
 public:
  core::TimePoint now() const override { return core::SteadyClock::now(); }
};

struct LoopDeps {
  RelayClient* relay = nullptr;
  std::function<std::optional<Frame>()> frames;
  // Must block until the session's input path has taken the event (or ctx
  // ends, then false): a long secret never outruns the input queue.
  std::function<bool(const core::Context&, const AssistantInput&)> sendInput;
  std::function<void(const StepInfo&)> emitStep;
  core::Channel<std::string>* control = nullptr;  // remote.control texts, room for 8
  core::Logger log;
  core::Duration settle{};  // zero: 800 ms
  // The displayed monitor; both empty when there is no selector.
  std::function<int()> getMonitor;
  std::function<void(int)> setMonitor;
  std::vector<platform::Display> displays;
  core::Duration gateTick{};     // zero: 1 s
  core::Duration gateTimeout{};  // zero: the option, else 120 s
  // Zero means the usual: 50 ms between frame looks, 200 ms between pause
  // polls, 600 s between token renewals.
  core::Duration framePoll{};
  core::Duration pausePoll{};
  core::Duration renewEvery{};
  const Clock* clock = nullptr;  // null: the steady clock
  core::Duration execLimit{};    // zero: 120 s for each command
};

inline constexpr size_t kControlQueueSize = 8;

}  // namespace pontis::ai
