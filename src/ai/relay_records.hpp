// The records exchanged with the AI relay, their encoder and the reader of the
// relay's answers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace pontis::ai {

struct RelayDisplay {
  int w = 0, h = 0;
};

struct RelayMonitor {
  int id = 0;
  int w = 0, h = 0;
  bool primary = false;
};

struct RelayRequest {
  std::string sessionId;
  std::string task;
  RelayDisplay display;
  std::string messages;  // raw JSON, sent back as received
  std::string screenshot;
  std::string reject;
  std::string safety;
  std::string provider;
  std::string tier;
  std::vector<RelayMonitor> monitors;
  int monitor = 0;
  std::string execResult;
  std::vector<std::string> secretNames;
  bool askUser = false;
  std::string userReply;
  bool canElevate = false;
};

struct RelayInputEvent {
  std::string channel;
  std::string type;
  int x = 0, y = 0;
  std::string button;
  int delta = 0;
  std::string key;
  std::string secret;
};

struct RelayAction {
  std::string description;
  std::vector<RelayInputEvent> events;
  bool gated = false;
  std::string error;
};

struct RelayExec {
  std::string command;
  std::string shell;
  std::string gate;
  bool elevated = false;
};

struct RelayAsk {
  std::string kind;
  std::string question;
  std::vector<std::string> options;
  std::string defaultValue;
  std::string secretName;
};

struct RelayResult {
  std::string status;
  std::string summary;
  std::vector<std::string> changes;
  std::vector<std::string> nextSteps;
};

struct RelayResponse {
  std::string messages;  // raw JSON; empty when absent or null
  std::optional<RelayAction> action;
  bool done = false;
  std::string text;
  std::optional<int> switchMonitor;
  std::optional<RelayExec> exec;
  std::optional<RelayAsk> ask;
  std::optional<RelayResult> result;
};

// The in-process copies handed to hooks and step reports.
struct AskInfo {
  std::string kind;
  std::string question;
  std::vector<std::string> options;
  std::string defaultValue;
  std::string secretName;
};

struct RunResult {
  std::string status;
  std::string summary;
  std::vector<std::string> changes;
  std::vector<std::string> nextSteps;
};

AskInfo info(const RelayAsk& ask);
RunResult runResult(const RelayResult& r);

// Members in wire order, empty optional members left out, <, > and & escaped.
std::string encodeRelayRequest(const RelayRequest& req);

// Deeper answers are refused before they are parsed: nothing the relay sends
// legitimately nests this far, and a parser must not be walked into the ground.
inline constexpr size_t kMaxRelayNesting = 512;

// Reads the first JSON value of a relay answer the way a lenient decoder does:
// unknown members ignored, keys matched ignoring case, trailing bytes ignored,
// a member of the wrong type an error.
core::Result<RelayResponse> decodeRelayResponse(std::string_view body);
core::Result<RelayAction> decodeRelayAction(std::string_view json);

}  // namespace pontis::ai
