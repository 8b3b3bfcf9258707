#include "config/overlay_decoder.hpp"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <functional>
#include <set>

namespace pontis::config {

namespace {

using core::Status;

std::string where(const YAML::Node& n) {
  auto m = n.Mark();
  if (m.line < 0) return "";
  return "line " + std::to_string(m.line + 1) + ": ";
}

Status type_error(const YAML::Node& n, const std::string& want) {
  std::string got = n.IsScalar() ? "`" + n.Scalar() + "`" : (n.IsSequence() ? "a sequence" : "a mapping");
  return core::fail(where(n) + "cannot unmarshal " + got + " into " + want);
}

bool is_null(const YAML::Node& n) {
  if (n.IsNull()) return true;
  if (!n.IsScalar() || n.Tag() == "!") return false;  // quoted scalars are never null
  const std::string& s = n.Scalar();
  return s == "~" || s == "null" || s == "Null" || s == "NULL";
}

Status read_string(const YAML::Node& n, std::string& out) {
  if (is_null(n)) {
    out.clear();
    return core::ok();
  }
  if (!n.IsScalar()) return type_error(n, "string");
  out = n.Scalar();
  return core::ok();
}

Status read_bool(const YAML::Node& n, bool& out) {
  if (is_null(n)) {
    out = false;
    return core::ok();
  }
  if (!n.IsScalar() || n.Tag() == "!") return type_error(n, "bool");
  static const std::set<std::string> yes = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
  static const std::set<std::string> no = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
  if (yes.count(n.Scalar())) {
    out = true;
  } else if (no.count(n.Scalar())) {
    out = false;
  } else {
    return type_error(n, "bool");
  }
  return core::ok();
}

Status read_int(const YAML::Node& n, int& out) {
  if (is_null(n)) {
    out = 0;
    return core::ok();
  }
  if (!n.IsScalar() || n.Tag() == "!") return type_error(n, "int");
  std::string s = n.Scalar();
  std::string digits;
  for (char c : s) {
    if (c != '_') digits.push_back(c);
  }
  bool neg = false;
  std::string_view v = digits;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    base = 16;
    v.remove_prefix(2);
  } else if (v.size() > 2 && v[0] == '0' && (v[1] == 'o' || v[1] == 'O')) {
    base = 8;
    v.remove_prefix(2);
  } else if (v.size() > 2 && v[0] == '0' && (v[1] == 'b' || v[1] == 'B')) {
    base = 2;
    v.remove_prefix(2);
  }
  long long value = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), value, base);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return type_error(n, "int");
  if (neg) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return type_error(n, "int");
  out = static_cast<int>(value);
  return core::ok();
}

Status read_strings(const YAML::Node& n, std::vector<std::string>& out) {
  if (is_null(n)) {
    out.clear();
    return core::ok();
  }
  if (!n.IsSequence()) return type_error(n, "[]string");
  std::vector<std::string> v;
  for (const auto& e : n) {
    std::string s;
    if (auto st = read_string(e, s); !st) return st;
    v.push_back(std::move(s));
  }
  out = std::move(v);
  return core::ok();
}

using FieldReader = std::function<Status(const YAML::Node&)>;
using Fields = std::vector<std::pair<const char*, FieldReader>>;

// Walks one mapping: each known key is read once; unknown keys are ignored;
// a key given twice is an error, as a strict YAML decoder reports it.
Status read_mapping(const YAML::Node& n, const Fields& fields, const std::string& what) {
  if (is_null(n)) return core::ok();
  if (!n.IsMap()) return type_error(n, what);
  std::set<std::string> seen;
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) continue;
    const std::string key = kv.first.Scalar();
    if (!seen.insert(key).second) return core::fail(where(kv.first) + "mapping key \"" + key + "\" already defined");
    for (const auto& [name, reader] : fields) {
      if (key == name) {
        if (auto st = reader(kv.second); !st) return st;
        break;
      }
    }
  }
  return core::ok();
}

FieldReader str(std::string& f) { return [&f](const YAML::Node& n) { return read_string(n, f); }; }
FieldReader boolean(bool& f) { return [&f](const YAML::Node& n) { return read_bool(n, f); }; }
FieldReader integer(int& f) { return [&f](const YAML::Node& n) { return read_int(n, f); }; }
FieldReader strings(std::vector<std::string>& f) { return [&f](const YAML::Node& n) { return read_strings(n, f); }; }

Status read_ice_servers(const YAML::Node& n, std::vector<ICEServer>& out) {
  if (is_null(n)) {
    out.clear();
    return core::ok();
  }
  if (!n.IsSequence()) return type_error(n, "[]config.ICEServer");
  std::vector<ICEServer> v;
  for (const auto& e : n) {
    ICEServer s;
    Fields f = {{"urls", strings(s.URLs)}, {"username", str(s.Username)}, {"credential", str(s.Credential)}};
    if (auto st = read_mapping(e, f, "config.ICEServer"); !st) return st;
    v.push_back(std::move(s));
  }
  out = std::move(v);
  return core::ok();
}

Status read_string_map(const YAML::Node& n, std::map<std::string, std::string>& out) {
  if (is_null(n)) {
    out.clear();
    return core::ok();
  }
  if (!n.IsMap()) return type_error(n, "map[string]string");
  std::map<std::string, std::string> m;
  for (const auto& kv : n) {
    std::string k, v;
    if (auto st = read_string(kv.first, k); !st) return st;
    if (auto st = read_string(kv.second, v); !st) return st;
    if (!m.emplace(k, v).second) return core::fail(where(kv.first) + "mapping key \"" + k + "\" already defined");
  }
  out = std::move(m);
  return core::ok();
}

}  // namespace

core::Status decodeOverlay(std::string_view yaml_text, Config& cfg) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml_text));
  } catch (const YAML::Exception& e) {
    return core::fail(std::string("yaml: ") + e.what());
  }
  if (!root.IsDefined() || root.IsNull()) return core::ok();

  auto& r = cfg.Remote;
  Fields remote = {{"secure_desktop", boolean(r.SecureDesktop)},
                   {"webrtc", boolean(r.WebRTC)},
                   {"ice_servers", [&](const YAML::Node& n) { return read_ice_servers(n, r.ICEServers); }},
                   {"audio", boolean(r.Audio)},
                   {"video", boolean(r.Video)}};
  auto& s = cfg.Security;
  Fields security = {{"command_signing", str(s.CommandSigning)},
                     {"command_keys", [&](const YAML::Node& n) { return read_string_map(n, s.CommandKeys); }},
                     {"command_max_age", str(s.CommandMaxAge)},
                     {"trust_log", strings(s.TrustLog)},
                     {"canary_response", str(s.CanaryResponse)},
                     {"honeypot", boolean(s.Honeypot)},
                     {"play_along", boolean(s.PlayAlong)},
                     {"decoy_paths", strings(s.DecoyPaths)},
                     {"require_full_command_hash", boolean(s.RequireFullCommandHash)},
                     {"require_signed_connect", boolean(s.RequireSignedConnect)},
                     {"management_pins", strings(s.ManagementPins)},
                     {"e2ee", str(s.E2EE)}};
  auto& a = cfg.AI;
  Fields ai = {{"allow_dangerous_exec", boolean(a.AllowDangerousExec)},
               {"allow_commands", boolean(a.AllowCommands)},
               {"approval", str(a.Approval)},
               {"tier", str(a.Tier)},
               {"provider", str(a.Provider)}};
  Fields top = {{"serverurl", str(cfg.ServerURL)},
                {"loginurl", str(cfg.LoginURL)},
                {"loopbackport", integer(cfg.LoopbackPort)},
                {"fps", integer(cfg.FPS)},
                {"quality", integer(cfg.Quality)},
                {"updateurl", str(cfg.UpdateURL)},
                {"noupdate", boolean(cfg.NoUpdate)},
                {"mode", str(cfg.Mode)},
                {"remote", [&](const YAML::Node& n) { return read_mapping(n, remote, "config.RemoteConfig"); }},
                {"security", [&](const YAML::Node& n) { return read_mapping(n, security, "config.SecurityConfig"); }},
                {"ai", [&](const YAML::Node& n) { return read_mapping(n, ai, "config.AISection"); }}};
  try {
    return read_mapping(root, top, "config.Config");
  } catch (const YAML::Exception& e) {
    return core::fail(std::string("yaml: ") + e.what());
  }
}

}  // namespace pontis::config
