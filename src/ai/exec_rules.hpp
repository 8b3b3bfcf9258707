// What happens to a command the relay asks the assistant to run: the gate
// after the host's own read-only check, block / ask / run by danger, approval
// mode and secrets; and the texts that go back to the relay and the operator.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ai/loop_types.hpp"

namespace pontis::ai {

enum class ExecDecision { kRun, kAsk, kBlock };

struct EffectiveGate {
  std::string gate;
  bool downgraded = false;
};

// "auto" stands only for a host-read-only command; otherwise it becomes "prompt".
EffectiveGate effectiveExecGate(const std::string& serverGate, std::string_view command);
// A privilege escalation or a catastrophic command.
bool isDangerousCommand(std::string_view command);
ExecDecision decideExecGate(bool dangerous, bool allowDangerous, std::string_view effectiveGate);
// mode: already normalised ("always", "all", "risky").
ExecDecision execActionForMode(ExecDecision first, bool dangerous, std::string_view mode);
// A command that refers to secrets: "always" asks, "risky" asks for one not yet approved.
ExecDecision execSecretsRule(ExecDecision d, std::string_view mode, const std::vector<std::string>& used,
                             const std::set<std::string>& approved);

inline constexpr const char* kBlockedEscalation =
    "blocked on device (needs administrator/SYSTEM rights — ask the person instead)";
inline constexpr const char* kBlockedCatastrophic = "blocked on device (catastrophic command)";
inline constexpr const char* kDeniedByUser = "denied by user";
inline constexpr const char* kNoApprover = "no one at the computer could approve this command";
inline constexpr const char* kNoElevation = "this computer can't run commands as administrator";
inline constexpr const char* kElevatedSecrets = "secrets can't be passed to a command run as administrator";
inline constexpr const char* kElevatedDeclined = "the person declined the administrator prompt";
inline constexpr const char* kElevatedRefused = "the person chose not to run this command as administrator";

// Why a dangerous command is blocked.
std::string blockReason(std::string_view command);

// {"blocked":true,"reason":…} and {"denied":true,"reason":…}.
std::string blockedResult(std::string_view reason);
std::string deniedResult(std::string_view reason);
// The outcome of a command that ran (or failed to start), members in name order.
std::string ranResult(const ExecInfo& info);

std::string execSummary(const ExecInfo& info);

// The programs behind the shell names the relay may use; empty for any other.
std::string execShellProgram(std::string_view shell);

}  // namespace pontis::ai
