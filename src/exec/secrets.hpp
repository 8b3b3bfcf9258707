// Secret and environment names, which secrets a command refers to, and the
// redaction of secret values from everything that leaves the runner.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace pontis::exec {

using SecretMap = std::map<std::string, std::string>;
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr size_t kMaxExecEnv = 20;

// Names that would change how the shell or the loader behaves, or what a
// command finds (PATH, HOME, BASH_ENV, LD_*, …).
bool execEnvReserved(std::string_view name);
// Upper case letter, then at most 31 upper case letters, digits or "_".
bool validExecEnvName(std::string_view name);

// Accepted pairs (valid, not reserved, non-empty value), in byte order, at most 20.
EnvPairs filterExecEnv(const SecretMap& env);
// Why a variable cannot be handed to a command; empty when it can. Every
// entry is checked, so nothing a command relies on is dropped quietly.
std::string execEnvProblem(const SecretMap& env);

std::vector<std::string> secretNames(const SecretMap& secrets);
// The first name not among secretNames(secrets), or empty.
std::string unknownSecret(const std::vector<std::string>& names, const SecretMap& secrets);
// The names (in list order, each once) the command refers to as %NAME%,
// $env:NAME / ${env:NAME} (any case) or $NAME / ${NAME} (exact case).
std::vector<std::string> secretsUsedByCommand(std::string_view command, const std::vector<std::string>& names);
// filterExecEnv of the secrets with these names.
EnvPairs secretEnvPairs(const std::vector<std::string>& names, const SecretMap& secrets);

using Redactor = std::function<std::string(std::string_view)>;
// Replaces every value longer than 3 bytes (and its CR LF form) with
// "[secret NAME]" ("[secret]" for a value without a name), longest values first.
Redactor execRedactor(const EnvPairs& pairs);

// Every secret value opened in one session, so that each runner's output,
// errors and log lines hide all of them, not only the current request's.
class SecretStore {
 public:
  // A value seen again keeps its first name.
  void add(std::string name, std::string value);
  void addAll(const EnvPairs& pairs);
  std::string redact(std::string_view text) const;
  // The longest value (in any of its forms), for cutting output safely.
  size_t longestValue() const;
  size_t size() const;
  // The values that redaction hides (longer than 3 bytes), for other redactors of the session.
  std::vector<std::string> values() const;

 private:
  mutable std::mutex mu_;
  EnvPairs pairs_;
};

}  // namespace pontis::exec
