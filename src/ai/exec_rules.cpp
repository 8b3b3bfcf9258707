/*
 * Turns a relay's command into run, ask or block through three stages the caller applies in order:
 * decideExecGate, execActionForMode, then execSecretsRule. A block from the first stage is never
 * lifted later. The remaining functions build the JSON results sent to the relay, with members in
 * name order, and the operator-facing summary.
 */
#include "ai/exec_rules.hpp"

#include <fmt/format.h>

#include "core/json.hpp"
#include "exec/classify.hpp"

namespace pontis::ai {

EffectiveGate effectiveExecGate(const std::string& serverGate, std::string_view command) {
  // Only "auto" can be downgraded; any other gate passes through unchanged with downgraded false.
  if (serverGate == "auto" && !exec::isHostReadOnlyCommand(command)) return {"prompt", true};
  return {serverGate, false};
}

bool isDangerousCommand(std::string_view command) {
  return exec::isPrivEscalation(command) || exec::isCatastrophicCommand(command);
}

ExecDecision decideExecGate(bool dangerous, bool allowDangerous, std::string_view effectiveGate) {
  // A dangerous command ignores the gate: it is asked about with allowDangerous and blocked
  // without it. Any gate other than "auto" asks.
  if (dangerous) return allowDangerous ? ExecDecision::kAsk : ExecDecision::kBlock;
  return effectiveGate == "auto" ? ExecDecision::kRun : ExecDecision::kAsk;
}

ExecDecision execActionForMode(ExecDecision first, bool dangerous, std::string_view mode) {
  if (first == ExecDecision::kBlock) return first;
  // A dangerous command is asked about even in mode "all".
  if (dangerous) return ExecDecision::kAsk;
  if (mode == "all") return ExecDecision::kRun;
  if (mode == "always") return ExecDecision::kAsk;
  return first;
}

ExecDecision execSecretsRule(ExecDecision d, std::string_view mode, const std::vector<std::string>& used,
                             const std::set<std::string>& approved) {
  // Only a kRun can become kAsk. In "risky" mode, used {"token"} with approved {"token"} stays
  // kRun, while an empty approved set gives kAsk.
  if (used.empty() || d != ExecDecision::kRun || mode == "all") return d;
  if (mode == "always") return ExecDecision::kAsk;
  for (const auto& name : used) {
    if (!approved.contains(name)) return ExecDecision::kAsk;
  }
  return d;
}

std::string blockReason(std::string_view command) {
  // The escalation reason applies only when the command is not also catastrophic.
  if (exec::isPrivEscalation(command) && !exec::isCatastrophicCommand(command)) return kBlockedEscalation;
  return kBlockedCatastrophic;
}

std::string blockedResult(std::string_view reason) {
  return core::json::ObjectWriter().boolean("blocked", true).str("reason", reason).text();
}

std::string deniedResult(std::string_view reason) {
  return core::json::ObjectWriter().boolean("denied", true).str("reason", reason).text();
}

std::string ranResult(const ExecInfo& info) {
  core::json::ObjectWriter w;
  w.i64("duration_ms", info.durationMs);
  // "elevated" is written only when true; it falls between duration_ms and error, which keeps the
  // name order.
  if (info.elevated) w.boolean("elevated", true);
  return w.str("error", info.error)
      .i64("exit_code", info.exitCode)
      .str("stderr", info.stderrText)
      .str("stdout", info.stdoutText)
      .boolean("truncated", info.truncated)
      .text();
}

std::string execSummary(const ExecInfo& info) {
  const char* s = info.elevated ? " (as administrator)" : "";
  if (info.decision == "blocked") return fmt::format("exec blocked{}: {}", s, info.command);
  // The declined text carries no suffix; only the elevated path sets this decision.
  if (info.decision == "declined") return "exec declined at the administrator prompt: " + info.command;
  if (info.decision == "denied") return fmt::format("exec denied{}: {}", s, info.command);
  if (!info.error.empty()) return fmt::format("exec finished{}: exit {}, error: {}", s, info.exitCode, info.error);
  return fmt::format("exec finished{}: exit {} ({} ms)", s, info.exitCode, info.durationMs);
}

std::string execShellProgram(std::string_view shell) {
  // Names must already be lowercase, as shellName makes them.
  if (shell == "sh") return "/bin/sh";
  if (shell == "bash") return "/bin/bash";
  return {};
}

}  // namespace pontis::ai
