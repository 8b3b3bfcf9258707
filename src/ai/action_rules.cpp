#include "ai/action_rules.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cstdlib>

#include "ai/secret_rules.hpp"

namespace pontis::ai {

std::string normalizeApprovalMode(std::string_view mode) {
  if (mode == "always" || mode == "all") return std::string(mode);
  return "risky";
}

std::vector<std::string> actionSecrets(const RelayAction& a) {
  std::vector<std::string> names;
  for (const auto& e : a.events) {
    if (e.channel != "input.keyboard" || e.type != "secret") continue;
    if (std::find(names.begin(), names.end(), e.secret) == names.end()) names.push_back(e.secret);
  }
  return names;
}

ActionDecision decideAction(const ApprovalInputs& in) {
  ActionDecision d;
  if (!in.secrets.empty()) {
    if (in.mode == "always") {
      d.needsApproval = true;
    } else if (in.mode == "risky") {
      for (const auto& n : in.secrets) {
        if (!in.approved || !in.approved->contains(n)) d.needsApproval = true;
      }
    }
  } else if (in.safety != kSafetyGateRisky && in.hooksPresent) {
    d.needsApproval = in.mode == "always" || (in.mode == "risky" && in.gated);
  }
  if (d.needsApproval) {
    d.path = ActionPath::kAskPerson;
  } else if (!in.secrets.empty()) {
    d.path = ActionPath::kTypeSecrets;
  } else if (in.safety == kSafetyGateRisky && in.gated) {
    d.path = ActionPath::kOperatorGate;
  }
  return d;
}

std::string secretPrompt(const std::string& description, const std::vector<std::string>& names) {
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) joined += (i ? ", " : "") + names[i];
  return description + "\n\nThis types your secret " + joined + " (the AI never sees the value).";
}

const platform::Display* displayById(const std::vector<platform::Display>& displays, int id) {
  for (const auto& d : displays) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

std::string actionFault(const RelayAction& a, const platform::Display* shot,
                        const std::vector<platform::Display>& displays,
                        const std::map<std::string, std::string>& secrets) {
  if (a.events.size() > kMaxActionEvents) {
    return fmt::format("too many input events ({}, at most {})", a.events.size(), kMaxActionEvents);
  }
  for (const auto& e : a.events) {
    if (e.channel == "input.mouse") {
      if (std::abs(static_cast<long long>(e.delta)) > kMaxScrollLines) {
        return fmt::format("scroll amount {} is out of range (at most {} lines)", e.delta, kMaxScrollLines);
      }
      if (displays.empty()) continue;
      const long long x = static_cast<long long>(e.x) + (shot ? shot->x : 0);
      const long long y = static_cast<long long>(e.y) + (shot ? shot->y : 0);
      const bool inside = std::any_of(displays.begin(), displays.end(), [&](const platform::Display& d) {
        return x >= d.x && x < static_cast<long long>(d.x) + d.w && y >= d.y && y < static_cast<long long>(d.y) + d.h;
      });
      if (!inside) return fmt::format("point ({}, {}) is outside every display", e.x, e.y);
    } else if (e.channel == "input.keyboard" && e.type == "secret") {
      auto it = secrets.find(e.secret);
      if (it != secrets.end() && it->second.size() > kMaxSecretKeys) {
        return fmt::format("secret {} is too long to type (more than {} characters)", e.secret, kMaxSecretKeys);
      }
    }
  }
  return {};
}

std::vector<AssistantInput> actionInputs(const RelayAction& a, const platform::Display* shot,
                                         const std::map<std::string, std::string>& secrets) {
  std::vector<AssistantInput> out;
  for (const auto& e : a.events) {
    if (e.channel == "input.keyboard" && e.type == "secret") {
      auto it = secrets.find(e.secret);
      if (it == secrets.end() || it->second.empty()) continue;
      for (auto& k : secretKeyPresses(it->second)) {
        AssistantInput in;
        in.kind = AssistantInput::Kind::kKey;
        in.key.key = std::move(k);
        in.key.type = "press";
        in.secret = true;
        out.push_back(std::move(in));
      }
    } else if (e.channel == "input.mouse") {
      AssistantInput in;
      in.kind = AssistantInput::Kind::kMouse;
      // Saturate: a relay number near the int range must not wrap around.
      const long long x = static_cast<long long>(e.x) + (shot ? shot->x : 0);
      const long long y = static_cast<long long>(e.y) + (shot ? shot->y : 0);
      in.mouse.x = static_cast<int>(std::clamp<long long>(x, INT32_MIN, INT32_MAX));
      in.mouse.y = static_cast<int>(std::clamp<long long>(y, INT32_MIN, INT32_MAX));
      in.mouse.button = e.button;
      in.mouse.type = e.type;
      in.mouse.delta = e.delta;
      out.push_back(std::move(in));
    } else if (e.channel == "input.keyboard") {
      AssistantInput in;
      in.kind = AssistantInput::Kind::kKey;
      in.key.key = e.key;
      in.key.type = e.type;
      out.push_back(std::move(in));
    }
  }
  return out;
}

GateAnswer gateAnswer(std::string_view c) {
  if (c == "approve") return GateAnswer::kApprove;
  if (c == "reject") return GateAnswer::kReject;
  return GateAnswer::kNone;
}

PauseStep pauseStep(bool paused, std::string_view c) {
  PauseStep s{paused, false, {}};
  if (c == "pause") {
    if (!paused) s.status = "paused";
    s.paused = true;
  } else if (c == "resume" && paused) {
    s.paused = false;
    s.resumed = true;
    s.status = "running";
  }
  return s;
}

}  // namespace pontis::ai
