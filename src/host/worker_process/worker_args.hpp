// Reading the worker command line back into the session options.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "host/worker_process/session_compose.hpp"
#include "worker/opts.hpp"

namespace pontis::host {

// Secrets travel from host to worker in these environment entries rather than on
// the command line, which every local user can read.
inline constexpr const char* kEnvTicket = "PONTIS_WORKER_TICKET";
inline constexpr const char* kEnvAiToken = "PONTIS_WORKER_AI_TOKEN";
inline constexpr const char* kEnvIce = "PONTIS_WORKER_ICE";

// The flag whose value each of them carries.
struct SecretFlag {
  const char* flag;  // without dashes
  const char* env;
};
inline constexpr SecretFlag kSecretFlags[] = {{"ticket", kEnvTicket}, {"ai-token", kEnvAiToken}, {"ice", kEnvIce}};

// Test option: shortens the assistant's per-request limit on the AI relay (whole
// seconds, 1 to 90) so that a test can watch a hung relay request end. Read once
// at worker start; never written by the host.
inline constexpr const char* kEnvTestRelayTimeout = "PONTIS_REMOTE_TEST_RELAY_TIMEOUT_SECONDS";

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
std::optional<std::string> processEnv(const std::string& name);

// What the worker's command line asks for: the session, and what its features get.
struct WorkerArgs {
  worker::Opts session;
  FeatureInputs features;
  // From kEnvTestRelayTimeout; none: the relay client's own limit.
  std::optional<core::Duration> testRelayTimeout;
};

// Fills `out` from the arguments after "remote-worker"; an absent --ticket,
// --ai-token or --ice is taken from its environment entry. On failure `out` is
// left empty. A malformed kEnvTestRelayTimeout is an error too.
core::Status parseWorkerArgs(const std::vector<std::string>& args, WorkerArgs& out, const EnvLookup& env = processEnv);

// "[{"URLs":[…],"Username":…,"Credential":…}]", names in any letter case; null is empty.
core::Result<std::vector<config::IceServer>> decodeWorkerIce(std::string_view text);

}  // namespace pontis::host
