// What the assistant of an autonomous session is asked to do, and with what.
#pragma once

#include <map>
#include <string>

namespace pontis::ai {

struct AssistantOpts {
  std::string task, safety, provider, tier;
  std::string serverUrl;
  std::string aiToken;
  int maxSteps = 0, maxSeconds = 0, gateTimeoutSeconds = 0;
  bool allowDangerous = false;
  // The host's approval mode for actions; empty: not configured.
  std::string approvalMode;
  std::map<std::string, std::string> secrets;
};

}  // namespace pontis::ai
