// The command runner of one session: the person's consent, one request at a
// time, sealed secrets, the catastrophic-command block, the time limit, the
// output cap and redaction.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "exec/exec_records.hpp"
#include "exec/group_reaper.hpp"
#include "exec/seal.hpp"
#include "exec/secrets.hpp"

namespace pontis::exec {

// The host's consent hooks, as the runner uses them; a missing one is not offered.
struct RunnerHost {
  std::function<bool()> granted;                      // commands already allowed (a standing consent)
  std::function<bool()> askSession;                   // asks the person once; the answer
  std::function<void(const std::string&)> onCommand;  // each command just before it runs
  std::function<void(const std::string&)> onAction;   // each browser action's label, shown as it is
};

struct OfferedShell {
  std::string name;     // "sh", "bash"
  std::string program;  // run exactly this, never the account's login shell
};
// "sh" → /bin/sh and "bash" → /bin/bash, each when it exists.
std::vector<OfferedShell> detectShells();

struct RunnerOptions {
  std::chrono::milliseconds consentWait{120'000};
  std::chrono::milliseconds commandLimit{120'000};
  size_t outputCap = 65536;
  std::optional<std::vector<OfferedShell>> shells;  // default: detectShells()
  bool makeSealKey = true;                          // false: run without a key
};

// consent(): the answers.
enum ConsentCode : int { kAllowed = 0, kRefused = 1, kPromptOpen = 2, kNoAnswer = 3 };

inline constexpr const char* kErrEmpty = "empty command";
inline constexpr const char* kErrBlocked = "blocked on device (catastrophic command)";
inline constexpr const char* kErrBusy = "busy";
inline constexpr const char* kErrDecrypt = "could not decrypt secrets";
inline constexpr const char* kErrDenied = "the person at the machine did not allow commands";
inline constexpr const char* kErrConsentTimeout = "timed out waiting for the person to allow commands";

class ExecRunner {
 public:
  ExecRunner(RunnerHost host, std::string sessionId, RunnerOptions opts = {});
  ~ExecRunner();
  ExecRunner(const ExecRunner&) = delete;
  ExecRunner& operator=(const ExecRunner&) = delete;

  // "granted" or "ask" (also after a refusal).
  std::string consentState() const;
  ConsentCode consent(const core::Context& ctx);
  ExecResult handle(const core::Context& ctx, const ExecRun& req);

  // The one-request-at-a-time lock, shared with the browser runner: owned
  // when it was free, else not (the caller answers "busy").
  std::unique_lock<std::mutex> tryBusy() { return std::unique_lock(busy_, std::try_to_lock); }
  // Shows the person an action about to run, the way a command is shown.
  void showAction(const std::string& line) const {
    if (host_.onAction) host_.onAction(line);
  }

  // Called when the person answers a prompt whose request stopped waiting.
  void setOnLateDecision(std::function<void()> fn);

  // Absent when making the key failed.
  const SealKey* sealKey() const { return seal_ ? &*seal_ : nullptr; }
  const std::string& sessionId() const { return sessionId_; }
  const std::vector<OfferedShell>& shells() const { return shells_; }
  // Everything opened this session, hidden from every output and log line.
  SecretStore& secrets() { return *store_; }
  std::string redact(std::string_view text) const { return store_->redact(text); }

  // A single secret for typing or filling, opened for this session and remembered for redaction.
  core::Result<std::string> openSecretText(const Sealed& sealed, const std::string& name);
  // The capability record (session, consent, os, shells, key, account).
  ExecCaps caps(std::optional<std::string> browser = std::nullopt) const;

  // Groups of finished commands still being watched (for tests).
  size_t backgroundGroups() const { return reaper_.watching(); }

 private:
  struct Shared;
  struct Prompt;
  // The sealed environment as NAME=value entries, or the request's error.
  core::Result<std::vector<std::string>> openEnv(const Sealed& sealed);
  void run(const core::Context& ctx, const OfferedShell& shell, const std::string& command,
           const std::vector<std::string>& env, ExecResult& res);

  RunnerHost host_;
  std::string sessionId_;
  RunnerOptions opts_;
  std::vector<OfferedShell> shells_;
  std::optional<SealKey> seal_;
  std::shared_ptr<SecretStore> store_;
  std::shared_ptr<Shared> shared_;
  std::mutex busy_;
  GroupReaper reaper_;
};

// newExecRunner.
std::unique_ptr<ExecRunner> newExecRunner(RunnerHost host, std::string sessionId, RunnerOptions opts = {});

// The login name commands run as; empty when it cannot be read.
std::string execUserName();

}  // namespace pontis::exec
