/*
 * commandStep rebuilds the run settings' redactor and longest-secret length from the session's
 * secrets, then passes the relay's request to a Step, which takes the plain or the elevated path.
 * The plain path chains the exec_rules stages (read-only downgrade, danger, approval mode,
 * secrets) into one decision, then blocks, denies, asks the person or runs through runExecInfo.
 * The elevated path checks a fixed series of refusals before it asks and calls the runElevated
 * hook. Each path emits one step before deciding and one with the filled ExecInfo afterwards, and
 * returns the JSON of ranResult, blockedResult or deniedResult.
 */
#include "ai/command_step.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "ai/exec_rules.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "exec/clixml.hpp"
#include "exec/log_form.hpp"
#include "platform/process.hpp"
#include "platform/run_process.hpp"

namespace pontis::ai {
namespace {

// {"a","b"} gives "[a b]"; an empty list gives "[]".
std::string joinNames(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
  return s + "]";
}

constexpr const char* kNulCommand = "command contains a NUL byte";

// An empty relay shell means sh; other names are lowercased, so "BASH" still matches
// execShellProgram's "bash".
std::string shellName(const std::string& relayShell) {
  return relayShell.empty() ? std::string("sh") : core::asciiLower(relayShell);
}

std::string unsupportedShell(const std::string& shell) {
  return fmt::format("unsupported shell {}: this computer runs commands with sh or bash", core::goQuote(shell));
}

// With no redactor the text passes through unchanged.
std::string redacted(const ExecRunSettings& s, std::string_view text) {
  return s.redact ? s.redact(text) : std::string(text);
}

// Progress records out, secrets hidden, then the cap; `full` says the stream
// was already cut while it was read.
std::string cleanOutput(std::string text, bool full, const ExecRunSettings& s, bool& truncated) {
  // A stream cut at the read limit may end with the first part of a secret that the redactor
  // cannot match, so the last longestSecret-1 bytes are dropped. For example, longestSecret 10 on
  // a 1,048,576-byte stream keeps 1,048,567 bytes; min keeps the cut from exceeding the size.
  if (full && s.longestSecret > 1) text.resize(text.size() - std::min(text.size(), s.longestSecret - 1));
  // Progress records are stripped before redaction, and the cap is applied last, so outputCap
  // counts redacted text.
  std::string out = redacted(s, exec::stripProgressCLIXML(text));
  // The flag is only ever set here, never cleared, so the caller can share it across both streams.
  if (full) truncated = true;
  if (out.size() > s.outputCap) {
    out.resize(s.outputCap);
    truncated = true;
  }
  return out;
}

// Both streams share one flag, so info.truncated is true when either stream was cut.
void fillOutputs(ExecInfo& info, std::string out, std::string err, bool outFull, bool errFull,
                 const ExecRunSettings& s) {
  bool truncated = false;
  info.stdoutText = cleanOutput(std::move(out), outFull, s, truncated);
  info.stderrText = cleanOutput(std::move(err), errFull, s, truncated);
  info.truncated = truncated;
}

}  // namespace

std::string runExecInfo(const core::Context& ctx, const std::string& shell, const std::string& command,
                        const exec::EnvPairs& env, ExecInfo& info, const ExecRunSettings& settings) {
  // Every early failure reports exit -1 with empty outputs; the reason is redacted like any other
  // error text.
  auto startFailed = [&](std::string why, int64_t ms) {
    info.exitCode = -1;
    info.stdoutText.clear();
    info.stderrText.clear();
    info.truncated = false;
    info.durationMs = ms;
    info.error = redacted(settings, why);
    return ranResult(info);
  };
  const std::string program = execShellProgram(shellName(shell));
  if (program.empty()) return startFailed(unsupportedShell(shell), 0);
  // A shell the relay may not use is reported before a NUL in the command.
  if (command.find('\0') != std::string::npos) return startFailed(kNulCommand, 0);
  std::vector<std::string> procEnv;
  // Secret variables are merged into the current environment only when there are some; a merge
  // error becomes the start error.
  if (!env.empty()) {
    std::vector<std::string> entries;
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    auto merged = platform::mergeEnvironment(platform::currentEnvironment(), entries);
    if (!merged) return startFailed(merged.error().message(), 0);
    procEnv = std::move(*merged);
  }

  // The start time is taken on the reaper's clock so that start + limit is a deadline the reaper
  // can compare against.
  const auto start = exec::GroupReaper::Clock::now();
  auto [runCtx, cancel] = core::withTimeout(ctx, settings.limit);
  int pgid = 0;
  platform::detail::RunLimits limits;
  // The read limit is sixteen times the output cap, but at least 1 MiB: the default cap of 65536
  // gives 1,048,576, and a cap of 131072 gives 2,097,152.
  limits.outputLimit = std::max(settings.outputCap * 16, size_t(1) << 20);
  // pgid stays 0 when the process never starts, which is how the next check tells a start failure
  // apart.
  limits.onStart = [&pgid](int pid) { pgid = pid; };
  platform::ShellResult sr = platform::detail::runProcess(runCtx, {program, "-c", command}, procEnv, limits);
  // This is taken before cancel() and only while the session's ctx is still live, so the end of a
  // session is never reported as a deadline.
  const bool timedOut = runCtx.done() && !ctx.done();
  cancel();
  if (pgid <= 0) return startFailed(sr.err ? sr.err->message() : "the command could not be started", sr.durationMs);
  if (settings.reaper) settings.reaper->watch(pgid, start + settings.limit);

  // A stream at or past the read limit counts as cut while it was read.
  const bool outFull = sr.stdoutText.size() >= limits.outputLimit;
  const bool errFull = sr.stderrText.size() >= limits.outputLimit;
  fillOutputs(info, std::move(sr.stdoutText), std::move(sr.stderrText), outFull, errFull, settings);
  info.exitCode = sr.exitCode;
  info.durationMs = sr.durationMs;
  // The deadline text replaces any error from the process.
  if (timedOut) {
    info.error = std::string(core::kDeadlineExceeded.text);
  } else {
    info.error = sr.err ? redacted(settings, sr.err->message()) : std::string();
  }
  return ranResult(info);
}

// Any "{{secret:" placeholder counts, even one with an unknown name, as do the names
// secretsUsedByCommand finds.
bool elevatedRefersToSecret(const std::string& command, const std::vector<std::string>& names) {
  return command.find("{{secret:") != std::string::npos || !exec::secretsUsedByCommand(command, names).empty();
}

namespace {

// One Step serves one command. It holds the loop state and the request by reference, so it lives
// only within commandStep, and info_ collects what is finally emitted.
class Step {
 public:
  Step(CommandStepEnv& env, const RelayExec& e) : env_(env), e_(e) {
    info_.command = e.command;
    info_.shell = e.shell;
    info_.gate = e.gate;
  }

  CommandStepOutcome plain(const std::string& modelText) {
    env_.emit({.description = "exec: " + e_.command, .modelText = modelText});
    const std::string& cmd = e_.command;
    // Example: server gate "auto" on a command that is not read-only becomes "prompt" and so kAsk;
    // mode "all" turns that into kRun, and execSecretsRule leaves kRun alone under "all".
    const EffectiveGate gate = effectiveExecGate(e_.gate, cmd);
    const bool dangerous = isDangerousCommand(cmd);
    ExecDecision d = decideExecGate(dangerous, env_.opts.allowDangerous, gate.gate);
    d = execActionForMode(d, dangerous, env_.mode);
    const auto used = exec::secretsUsedByCommand(cmd, env_.names);
    d = execSecretsRule(d, env_.mode, used, env_.approved);
    const exec::EnvPairs pairs = exec::secretEnvPairs(used, env_.secrets);
    // This is computed before logging so the logged "blocked" also covers a shell or NUL refusal.
    const std::string refused = cannotRun();
    const bool blocked = d == ExecDecision::kBlock || !refused.empty();
    env_.log.info("ai exec", {{"session", env_.opts.sessionId},
                              {"shell", e_.shell},
                              {"command", logForm()},
                              {"server_gate", e_.gate},
                              {"host_downgraded", gate.downgraded},
                              {"blocked", blocked},
                              {"secrets", joinNames(used)}});
    CommandStepOutcome out;
    if (d == ExecDecision::kBlock) {
      out.result = block(blockReason(cmd));
    } else if (!refused.empty()) {
      out.result = block(refused);
    } else if (d == ExecDecision::kAsk && !env_.opts.hooks.onExecApproval) {
      env_.log.info("ai exec not run: no one at the computer can approve commands", {{"session", env_.opts.sessionId}});
      out.result = deny(kNoApprover, kNoApprover);
    } else if (d == ExecDecision::kAsk) {
      bool ok = false;
      // The time spent on the question is left out of the budget's active time and runs under the
      // loop's suppression wrapper.
      env_.budget.waiting([&] { env_.suppressed([&] { ok = env_.opts.hooks.onExecApproval(cmd, e_.shell); }); });
      // A session that ended during the question returns at once, without emitting the closing
      // step.
      if (env_.ctx.done()) return {.ended = true};
      if (!ok) {
        out.result = deny(kDeniedByUser, kDeniedByUser);
      } else {
        info_.decision = "approved";
        // Approved secret names stay approved, so in "risky" mode later commands using only these
        // names run without asking.
        env_.approved.insert(used.begin(), used.end());
        out.result = run(pairs);
      }
    } else {
      info_.decision = "auto";
      out.result = run(pairs);
    }
    env_.emit({.description = execSummary(info_), .exec = info_});
    return out;
  }

  // Refusals are checked in a fixed order: danger, NUL, no elevation hook, secrets, no approver.
  // The shell is always recorded as sh, whatever the relay named.
  CommandStepOutcome elevated(const std::string& modelText) {
    const std::string& cmd = e_.command;
    env_.emit({.description = "exec (as administrator): " + cmd, .modelText = modelText});
    env_.log.info("ai exec (elevated)",
                  {{"session", env_.opts.sessionId}, {"command", logForm()}, {"server_gate", e_.gate}});
    info_.elevated = true;
    info_.shell = "sh";
    const auto& hooks = env_.opts.hooks;
    CommandStepOutcome out;
    if (isDangerousCommand(cmd) && !env_.opts.allowDangerous) {
      out.result = block(blockReason(cmd));
    } else if (cmd.find('\0') != std::string::npos) {
      out.result = block(kNulCommand);
    } else if (!hooks.runElevated) {
      out.result = deny(kNoElevation, kNoElevation);
    } else if (elevatedRefersToSecret(cmd, env_.names)) {
      info_.decision = "blocked";
      info_.error = kElevatedSecrets;
      // Unlike the other refusals, this result is a bare {"error":…} object.
      out.result = core::json::ObjectWriter().str("error", kElevatedSecrets).text();
    } else if (!hooks.onElevatedApproval && !hooks.onExecApproval) {
      env_.log.info("ai exec not run: no one at the computer can approve commands", {{"session", env_.opts.sessionId}});
      out.result = deny(kNoApprover, kNoApprover);
    } else {
      out.result = askAndRunElevated();
    }
    env_.log.info("ai exec (elevated) ended", {{"session", env_.opts.sessionId}, {"decision", info_.decision}});
    env_.emit({.description = execSummary(info_), .exec = info_});
    return out;
  }

 private:
  // Never another shell than the one the command was written for, and never
  // a text the shell would cut short at a NUL (what was checked is what runs).
  std::string cannotRun() const {
    if (execShellProgram(shellName(e_.shell)).empty()) return unsupportedShell(e_.shell);
    if (e_.command.find('\0') != std::string::npos) return kNulCommand;
    return {};
  }

  // The command is redacted before being shaped for the log, so secret values reach neither the
  // log nor showCommand.
  std::string logForm() const { return exec::execLogCommand(redacted(env_.run, e_.command)); }

  // block and deny record the decision and error in info_ for execSummary.
  std::string block(const std::string& reason) {
    info_.decision = "blocked";
    info_.error = reason;
    return blockedResult(reason);
  }

  std::string deny(const std::string& error, const std::string& reason) {
    info_.decision = "denied";
    info_.error = error;
    return deniedResult(reason);
  }

  // This is called only just before a command runs, after any approval.
  void show() {
    if (env_.opts.hooks.showCommand) env_.opts.hooks.showCommand(logForm(), info_.elevated);
  }

  std::string run(const exec::EnvPairs& pairs) {
    show();
    return runExecInfo(env_.ctx, e_.shell, e_.command, pairs, info_, env_.run);
  }

  // The dedicated elevated approval hook is preferred; otherwise the plain approval hook is asked
  // with "sh". An ended session is reported as "stopped" but still returns the refused result.
  std::string askAndRunElevated() {
    const auto& hooks = env_.opts.hooks;
    bool ok = false;
    env_.budget.waiting([&] {
      env_.suppressed([&] {
        ok = hooks.onElevatedApproval ? hooks.onElevatedApproval(e_.command) : hooks.onExecApproval(e_.command, "sh");
      });
    });
    if (!ok || env_.ctx.done()) {
      info_.decision = "denied";
      info_.error = env_.ctx.done() ? "stopped" : kDeniedByUser;
      return deniedResult(kElevatedRefused);
    }
    show();
    ElevatedResult r;
    // The elevated run is also left out of active time, and it is bounded by run.limit through a
    // child context.
    env_.budget.waiting([&] {
      env_.suppressed([&] {
        auto [runCtx, cancel] = core::withTimeout(env_.ctx, env_.run.limit);
        r = hooks.runElevated(runCtx, e_.command);
        cancel();
      });
    });
    if (r.declined) {
      info_.decision = "declined";
      info_.error = kElevatedDeclined;
      return deniedResult(kElevatedDeclined);
    }
    info_.decision = "approved";
    // Both streams are passed as not cut while read, so only redaction and outputCap apply to the
    // elevated output.
    fillOutputs(info_, std::move(r.stdoutText), std::move(r.stderrText), false, false, env_.run);
    info_.exitCode = r.exitCode;
    info_.durationMs = r.durationMs;
    info_.error = r.err ? redacted(env_.run, r.err->message()) : std::string();
    return ranResult(info_);
  }

  CommandStepEnv& env_;
  const RelayExec& e_;
  ExecInfo info_;
};

}  // namespace

CommandStepOutcome commandStep(CommandStepEnv& env, const RelayExec& e, const std::string& modelText) {
  // The redactor is rebuilt on every call, so a secret the person supplied since the last command
  // is also hidden.
  exec::EnvPairs all(env.secrets.begin(), env.secrets.end());
  env.run.redact = exec::execRedactor(all);
  env.run.longestSecret = 0;
  // longestSecret is twice the largest value: secret values of 8 and 20 bytes give 40.
  for (const auto& [name, value] : all) env.run.longestSecret = std::max(env.run.longestSecret, value.size() * 2);
  Step step(env, e);
  return e.elevated ? step.elevated(modelText) : step.plain(modelText);
}

}  // namespace pontis::ai
