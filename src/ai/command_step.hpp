// A command the relay asks the assistant to run: decided, asked about, run
// (plainly or as administrator) and reported; the outcome is the JSON text the
// next request carries as "exec_result".
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ai/budget.hpp"
#include "ai/loop_types.hpp"
#include "exec/group_reaper.hpp"
#include "exec/secrets.hpp"

namespace pontis::ai {

struct ExecRunSettings {
  std::chrono::milliseconds limit{120'000};
  size_t outputCap = 65536;
  exec::Redactor redact;                // hides every secret of the session
  size_t longestSecret = 0;             // so a cut stream never ends inside one
  exec::GroupReaper* reaper = nullptr;  // ends what a command leaves running, at its limit
};

// Runs the command with /bin/sh or /bin/bash (as the relay names them, never
// the account's login shell) and the secrets' variables; fills info. A
// command that cannot start has exit code -1, empty outputs and an error.
std::string runExecInfo(const core::Context& ctx, const std::string& shell, const std::string& command,
                        const exec::EnvPairs& env, ExecInfo& info, const ExecRunSettings& settings);

// The loop's state a command step reads and changes.
struct CommandStepEnv {
  const core::Context& ctx;
  const LoopOptions& opts;
  core::Logger log;
  Budget& budget;
  const std::map<std::string, std::string>& secrets;  // options and the person's answers
  const std::vector<std::string>& names;
  std::set<std::string>& approved;
  std::string mode;
  std::function<void(StepInfo)> emit;
  std::function<void(const std::function<void()>&)> suppressed;
  ExecRunSettings run;  // redaction is filled from secrets
};

struct CommandStepOutcome {
  std::string result;  // the next request's "exec_result"
  bool ended = false;  // the session ended while the person was asked
};

CommandStepOutcome commandStep(CommandStepEnv& env, const RelayExec& e, const std::string& modelText);

// True when an elevated command names a secret in any form.
bool elevatedRefersToSecret(const std::string& command, const std::vector<std::string>& names);

}  // namespace pontis::ai
