// The command records on the wire: "exec.run", "exec.result", "exec.caps"
// and "input.secret".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "exec/seal.hpp"

namespace pontis::exec {

struct ExecRun {
  std::string sessionId;
  std::string id;
  std::string command;
  std::string shell;
  std::map<std::string, std::string> env;  // accepted, never passed to the command
  std::optional<Sealed> envSealed;         // absent differs from present-but-empty
};

struct ExecResult {
  std::string sessionId;
  std::string id;
  std::string stdoutText;
  std::string stderrText;
  int64_t exitCode = 0;
  int64_t durationMs = 0;
  bool truncated = false;
  std::string error;
  bool denied = false;
  bool blocked = false;
};

struct ExecCaps {
  std::string sessionId;
  bool supported = true;
  std::string consent;  // "granted" or "ask"
  std::string os;
  std::vector<std::string> shells;
  std::string key;
  std::string user;
  std::optional<std::string> browser;  // the detected browser's name
};

struct InputSecret {
  std::string sessionId;
  std::optional<Sealed> sealed;
};

core::Result<ExecRun> decodeExecRun(std::string_view json);
core::Result<InputSecret> decodeInputSecret(std::string_view json);
core::Result<ExecResult> decodeExecResult(std::string_view json);
std::string encodeExecResult(const ExecResult& r);
std::string encodeExecCaps(const ExecCaps& c);
std::string encodeSealed(const Sealed& s);
core::Result<Sealed> decodeSealed(std::string_view json);

// A decrypted environment: exactly a JSON object whose members are strings.
core::Result<std::map<std::string, std::string>> parseEnvObject(std::string_view json);

}  // namespace pontis::exec
