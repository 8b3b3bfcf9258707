// Secret names, references and redaction.
#include "exec/secrets.hpp"

#include <algorithm>
#include <array>

#include "core/text.hpp"

namespace pontis::exec {
namespace {

constexpr std::array<std::string_view, 35> kReserved = {
    // What every platform's commands find their way by.
    "PATH", "PATHEXT", "COMSPEC", "TEMP", "TMP", "HOME", "USER", "USERNAME", "USERPROFILE", "SYSTEMROOT", "WINDIR",
    "PSMODULEPATH", "APPDATA", "LOCALAPPDATA", "PROGRAMDATA", "PROGRAMFILES", "SHELL", "PWD", "IFS", "LD_PRELOAD",
    "LD_LIBRARY_PATH", "DYLD_INSERT_LIBRARIES", "DYLD_LIBRARY_PATH", "HOMEDRIVE", "HOMEPATH", "OS", "PROMPT",
    // Variables that make sh or bash run or alter code before the command that was shown.
    "BASH_ENV", "ENV", "SHELLOPTS", "BASHOPTS", "PS4", "GLOBIGNORE", "PROMPT_COMMAND", "CDPATH"};

bool nameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Whether `needle` occurs in `hay` (ASCII case folded when `fold`) followed by
// the end or, when `open`, a character that cannot continue a name.
bool occurs(std::string_view hay, std::string_view needle, bool fold, bool open) {
  if (needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    const auto at = hay.substr(i, needle.size());
    if (fold ? !equalFold(at, needle) : at != needle) continue;
    const size_t end = i + needle.size();
    if (!open || end == hay.size() || !nameChar(hay[end])) return true;
  }
  return false;
}

bool refersTo(std::string_view cmd, const std::string& name) {
  return occurs(cmd, "%" + name + "%", true, false) || occurs(cmd, "$env:" + name, true, true) ||
         occurs(cmd, "${env:" + name + "}", true, false) || occurs(cmd, "$" + name, false, true) ||
         occurs(cmd, "${" + name + "}", false, false);
}

}  // namespace

bool execEnvReserved(std::string_view name) {
  if (name.starts_with("LD_")) return true;  // the dynamic loader: LD_AUDIT, LD_PRELOAD, …
  return std::find(kReserved.begin(), kReserved.end(), name) != kReserved.end();
}

bool validExecEnvName(std::string_view name) {
  if (name.empty() || name.size() > 32 || name[0] < 'A' || name[0] > 'Z') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

EnvPairs filterExecEnv(const SecretMap& env) {
  EnvPairs out;
  for (const auto& [name, value] : env) {  // std::map: already in byte order
    if (value.empty() || !validExecEnvName(name) || execEnvReserved(name)) continue;
    out.emplace_back(name, value);
    if (out.size() == kMaxExecEnv) break;
  }
  return out;
}

std::string execEnvProblem(const SecretMap& env) {
  if (env.size() > kMaxExecEnv) return "too many secrets: at most " + std::to_string(kMaxExecEnv) + " can be passed";
  for (const auto& [name, value] : env) {
    const std::string q = core::goQuote(name);
    if (!validExecEnvName(name)) {
      return "secret " + q +
             " cannot be passed: a name is an upper-case letter and up to 31 upper-case letters, "
             "digits or underscores";
    }
    if (execEnvReserved(name)) return "secret " + q + " cannot be passed: reserved name";
    if (value.empty()) return "secret " + q + " cannot be passed: empty value";
    if (value.find('\0') != std::string::npos) return "secret " + q + " cannot be passed: value holds a NUL byte";
  }
  return {};
}

std::vector<std::string> secretNames(const SecretMap& secrets) {
  std::vector<std::string> out;
  for (auto& p : filterExecEnv(secrets)) out.push_back(p.first);
  return out;
}

std::string unknownSecret(const std::vector<std::string>& names, const SecretMap& secrets) {
  const auto known = secretNames(secrets);
  for (const auto& n : names) {
    if (std::find(known.begin(), known.end(), n) == known.end()) return n;
  }
  return {};
}

std::vector<std::string> secretsUsedByCommand(std::string_view command, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (size_t i = 0; i < names.size(); ++i) {
    const auto& n = names[i];
    if (std::find(names.begin(), names.begin() + i, n) != names.begin() + i) continue;
    if (refersTo(command, n)) out.push_back(n);
  }
  return out;
}

EnvPairs secretEnvPairs(const std::vector<std::string>& names, const SecretMap& secrets) {
  SecretMap sub;
  for (const auto& n : names) {
    if (auto it = secrets.find(n); it != secrets.end()) sub.emplace(n, it->second);
  }
  return filterExecEnv(sub);
}

namespace {

std::string crlf(std::string_view v) {
  std::string lf;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\r' && i + 1 < v.size() && v[i + 1] == '\n') continue;
    lf.push_back(v[i]);
  }
  std::string out;
  for (char c : lf) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

EnvPairs redactionList(const EnvPairs& pairs) {
  EnvPairs list;
  for (const auto& [name, value] : pairs) {
    if (value.size() <= 3) continue;
    list.emplace_back(name, value);
    if (value.find('\n') != std::string::npos) {
      if (auto v = crlf(value); v != value) list.emplace_back(name, std::move(v));
    }
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
  return list;
}

std::string replaceAll(std::string text, const EnvPairs& list) {
  for (const auto& [name, value] : list) {
    if (text.find(value) == std::string::npos) continue;
    const std::string marker = name.empty() ? "[secret]" : "[secret " + name + "]";
    std::string out;
    size_t from = 0, at;
    while ((at = text.find(value, from)) != std::string::npos) {
      out.append(text, from, at - from);
      out += marker;
      from = at + value.size();
    }
    out.append(text, from);
    text = std::move(out);
  }
  return text;
}

}  // namespace

Redactor execRedactor(const EnvPairs& pairs) {
  return [list = redactionList(pairs)](std::string_view text) { return replaceAll(std::string(text), list); };
}

void SecretStore::add(std::string name, std::string value) {
  std::lock_guard lock(mu_);
  for (const auto& p : pairs_) {
    if (p.second == value) return;
  }
  pairs_.emplace_back(std::move(name), std::move(value));
}

void SecretStore::addAll(const EnvPairs& pairs) {
  for (const auto& [n, v] : pairs) add(n, v);
}

std::string SecretStore::redact(std::string_view text) const {
  EnvPairs list;
  {
    std::lock_guard lock(mu_);
    list = redactionList(pairs_);
  }
  return replaceAll(std::string(text), list);
}

std::vector<std::string> SecretStore::values() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& p : pairs_) {
    if (p.second.size() > 3) out.push_back(p.second);
  }
  return out;
}

size_t SecretStore::longestValue() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& p : pairs_) n = std::max(n, crlf(p.second).size());
  return n;
}

size_t SecretStore::size() const {
  std::lock_guard lock(mu_);
  return pairs_.size();
}

}  // namespace pontis::exec
