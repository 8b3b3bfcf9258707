// The rules that decide what happens to an action the relay asks for, and how
// its events become local input.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ai/loop_types.hpp"

namespace pontis::ai {

inline constexpr const char* kSafetyGateRisky = "gate-risky";

// "always" and "all" stay; anything else is "risky".
std::string normalizeApprovalMode(std::string_view mode);

// Names of the secrets the action types, once each, in order of appearance.
std::vector<std::string> actionSecrets(const RelayAction& a);

enum class ActionPath {
  kAskPerson,     // the person approves first
  kTypeSecrets,   // types secrets without asking
  kOperatorGate,  // waits for the operator
  kPerform,
};

struct ActionDecision {
  bool needsApproval = false;
  ActionPath path = ActionPath::kPerform;
};

struct ApprovalInputs {
  std::string mode;           // already normalised
  bool hooksPresent = false;  // an approval mode or an approval hook is set
  std::string safety;
  bool gated = false;                // the relay's judgement
  std::vector<std::string> secrets;  // actionSecrets
  const std::set<std::string>* approved = nullptr;
};

ActionDecision decideAction(const ApprovalInputs& in);

std::string secretPrompt(const std::string& description, const std::vector<std::string>& names);

// Bounds that keep a malformed action from reaching the desktop.
inline constexpr size_t kMaxActionEvents = 256;
inline constexpr int kMaxScrollLines = 100;
inline constexpr size_t kMaxSecretKeys = 4096;

// Why the action must not be performed (empty when it may): too many events,
// a scroll beyond the limit, a point outside every display, a secret too long.
std::string actionFault(const RelayAction& a, const platform::Display* shot,
                        const std::vector<platform::Display>& displays,
                        const std::map<std::string, std::string>& secrets);

const platform::Display* displayById(const std::vector<platform::Display>& displays, int id);

// The local events of the action, in order; coordinates are moved by the
// origin of the screenshot's display when there is one.
std::vector<AssistantInput> actionInputs(const RelayAction& a, const platform::Display* shot,
                                         const std::map<std::string, std::string>& secrets);

enum class GateAnswer { kNone, kApprove, kReject };
GateAnswer gateAnswer(std::string_view control);

// The pause check's reading of one control text.
struct PauseStep {
  bool paused = false;
  bool resumed = false;  // the loop may go on
  std::string status;    // to tell the relay, empty for nothing
};
PauseStep pauseStep(bool paused, std::string_view control);

}  // namespace pontis::ai
