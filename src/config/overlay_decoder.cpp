/*
 * Decodes YAML overlay text onto a Config by walking nested mappings against tables that pair each
 * accepted key with a reader bound by reference to its target field. Scalar readers accept fixed
 * spellings for nulls and booleans and report type mismatches with the node's line. A null scalar
 * resets its field to empty, false or zero. Loader and reader exceptions become a "yaml: "
 * failure, and fields are written as they are read, so a failure can leave cfg partly changed.
 */
#include "config/overlay_decoder.hpp"

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <functional>
#include <set>

#include "core/int_literal.hpp"

namespace pontis::config {

namespace {

using core::Status;

std::string where(const YAML::Node& n) {
  auto m = n.Mark();
  // A node without a position (negative Mark line) gets no prefix; line numbers are shown
  // one-based.
  if (m.line < 0) return "";
  return "line " + std::to_string(m.line + 1) + ": ";
}

Status typeError(const YAML::Node& n, const std::string& want) {
  // A mapping where a bool is wanted gives "cannot unmarshal a mapping into bool"; scalars are
  // quoted in backticks.
  std::string got = n.IsScalar() ? "`" + n.Scalar() + "`" : (n.IsSequence() ? "a sequence" : "a mapping");
  return core::fail(where(n) + "cannot unmarshal " + got + " into " + want);
}

bool isNull(const YAML::Node& n) {
  if (n.IsNull()) return true;
  if (!n.IsScalar() || n.Tag() == "!") return false;  // quoted scalars are never null
  const std::string& s = n.Scalar();
  // Only these four plain spellings read as null, so "none" stays the string "none".
  return s == "~" || s == "null" || s == "Null" || s == "NULL";
}

Status readString(const YAML::Node& n, std::string& out) {
  if (isNull(n)) {
    // Null clears the field rather than keeping its previous value, so `serverurl: ~` empties a
    // default URL.
    out.clear();
    return core::ok();
  }
  if (!n.IsScalar()) return typeError(n, "string");
  out = n.Scalar();
  return core::ok();
}

Status readBool(const YAML::Node& n, bool& out) {
  if (isNull(n)) {
    out = false;
    return core::ok();
  }
  // The same "!" tag test as in isNull refuses a quoted "true" as a bool.
  if (!n.IsScalar() || n.Tag() == "!") return typeError(n, "bool");
  // Case is matched only in these three forms, so "tRue" is an error, not true.
  static const std::set<std::string> kYes = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
  static const std::set<std::string> kNo = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
  if (kYes.count(n.Scalar())) {
    out = true;
  } else if (kNo.count(n.Scalar())) {
    out = false;
  } else {
    return typeError(n, "bool");
  }
  return core::ok();
}

Status readInt(const YAML::Node& n, int& out) {
  if (isNull(n)) {
    out = 0;
    return core::ok();
  }
  if (!n.IsScalar() || n.Tag() == "!") return typeError(n, "int");
  std::string s = n.Scalar();
  std::string digits;
  for (char c : s) {
    // Underscores are dropped as digit separators, so 1_000 reads as 1000; the remaining text goes
    // to parseIntLiteral.
    if (c != '_') digits.push_back(c);
  }
  const auto value = core::parseIntLiteral(digits);
  // A value outside 32-bit range, like 3000000000, fails as a type error rather than wrapping.
  if (!value || *value < INT32_MIN || *value > INT32_MAX) return typeError(n, "int");
  out = static_cast<int>(*value);
  return core::ok();
}

Status readStrings(const YAML::Node& n, std::vector<std::string>& out) {
  if (isNull(n)) {
    out.clear();
    return core::ok();
  }
  if (!n.IsSequence()) return typeError(n, "[]string");
  std::vector<std::string> v;
  for (const auto& e : n) {
    std::string s;
    if (auto st = readString(e, s); !st) return st;
    v.push_back(std::move(s));
  }
  out = std::move(v);
  return core::ok();
}

using FieldReader = std::function<Status(const YAML::Node&)>;
using Fields = std::vector<std::pair<const char*, FieldReader>>;

// Walks one mapping: each known key is read once; unknown keys are ignored;
// a key given twice is an error, as a strict YAML decoder reports it.
Status readMapping(const YAML::Node& n, const Fields& fields, const std::string& what) {
  // A null section changes nothing, unlike a null scalar field, which is reset.
  if (isNull(n)) return core::ok();
  if (!n.IsMap()) return typeError(n, what);
  std::set<std::string> seen;
  for (const auto& kv : n) {
    // Non-scalar keys are skipped without being recorded for duplicate detection.
    if (!kv.first.IsScalar()) continue;
    const std::string key = kv.first.Scalar();
    // Duplicates are detected for every scalar key, known or unknown, so repeating an ignored key
    // still fails.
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

FieldReader str(std::string& f) {
  // The returned reader keeps a reference to f, so the field must outlive the Fields table it is
  // placed in.
  return [&f](const YAML::Node& n) { return readString(n, f); };
}
FieldReader boolean(bool& f) {
  return [&f](const YAML::Node& n) { return readBool(n, f); };
}
FieldReader integer(int& f) {
  return [&f](const YAML::Node& n) { return readInt(n, f); };
}
FieldReader strings(std::vector<std::string>& f) {
  return [&f](const YAML::Node& n) { return readStrings(n, f); };
}

Status readIceServers(const YAML::Node& n, std::vector<IceServer>& out) {
  if (isNull(n)) {
    out.clear();
    return core::ok();
  }
  if (!n.IsSequence()) return typeError(n, "[]config.ICEServer");
  std::vector<IceServer> v;
  for (const auto& e : n) {
    IceServer s;
    // The table is rebuilt for each element so its readers point into this element's IceServer.
    Fields f = {{"urls", strings(s.urls)}, {"username", str(s.username)}, {"credential", str(s.credential)}};
    if (auto st = readMapping(e, f, "config.ICEServer"); !st) return st;
    v.push_back(std::move(s));
  }
  out = std::move(v);
  return core::ok();
}

Status readStringMap(const YAML::Node& n, std::map<std::string, std::string>& out) {
  if (isNull(n)) {
    out.clear();
    return core::ok();
  }
  if (!n.IsMap()) return typeError(n, "map[string]string");
  std::map<std::string, std::string> m;
  for (const auto& kv : n) {
    std::string k, v;
    if (auto st = readString(kv.first, k); !st) return st;
    if (auto st = readString(kv.second, v); !st) return st;
    // `~` and `null` used as keys both decode to an empty key and so count as duplicates.
    if (!m.emplace(k, v).second) return core::fail(where(kv.first) + "mapping key \"" + k + "\" already defined");
  }
  out = std::move(m);
  return core::ok();
}

}  // namespace

core::Status decodeOverlay(std::string_view yamlText, Config& cfg) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yamlText));
  } catch (const YAML::Exception& e) {
    return core::fail(std::string("yaml: ") + e.what());
  }
  // An empty document or a top-level null leaves cfg untouched.
  if (!root.IsDefined() || root.IsNull()) return core::ok();

  auto& r = cfg.remote;
  // Section tables bind to subobjects of cfg, so a present section merges key by key and absent
  // keys keep their current values.
  Fields remote = {{"secure_desktop", boolean(r.secureDesktop)},
                   {"webrtc", boolean(r.webRtc)},
                   {"ice_servers", [&](const YAML::Node& n) { return readIceServers(n, r.iceServers); }},
                   {"audio", boolean(r.audio)},
                   {"video", boolean(r.video)}};
  auto& s = cfg.security;
  Fields security = {{"command_signing", str(s.commandSigning)},
                     {"command_keys", [&](const YAML::Node& n) { return readStringMap(n, s.commandKeys); }},
                     {"command_max_age", str(s.commandMaxAge)},
                     {"trust_log", strings(s.trustLog)},
                     {"canary_response", str(s.canaryResponse)},
                     {"honeypot", boolean(s.honeypot)},
                     {"play_along", boolean(s.playAlong)},
                     {"decoy_paths", strings(s.decoyPaths)},
                     {"require_full_command_hash", boolean(s.requireFullCommandHash)},
                     {"require_signed_connect", boolean(s.requireSignedConnect)},
                     {"management_pins", strings(s.managementPins)},
                     {"e2ee", str(s.e2Ee)}};
  auto& a = cfg.ai;
  Fields ai = {{"allow_dangerous_exec", boolean(a.allowDangerousExec)},
               {"allow_commands", boolean(a.allowCommands)},
               {"approval", str(a.approval)},
               {"tier", str(a.tier)},
               {"provider", str(a.provider)}};
  // Top-level keys are lower case without separators, while nested keys use snake_case; matching
  // is exact and case-sensitive.
  Fields top = {{"serverurl", str(cfg.serverUrl)},
                {"loginurl", str(cfg.loginUrl)},
                {"loopbackport", integer(cfg.loopbackPort)},
                {"fps", integer(cfg.fps)},
                {"quality", integer(cfg.quality)},
                {"updateurl", str(cfg.updateUrl)},
                {"noupdate", boolean(cfg.noUpdate)},
                {"mode", str(cfg.mode)},
                {"remote", [&](const YAML::Node& n) { return readMapping(n, remote, "config.RemoteConfig"); }},
                {"security", [&](const YAML::Node& n) { return readMapping(n, security, "config.SecurityConfig"); }},
                {"ai", [&](const YAML::Node& n) { return readMapping(n, ai, "config.AISection"); }}};
  // Reading nodes can also throw YAML::Exception, which is reported the same way as a load error.
  try {
    return readMapping(root, top, "config.Config");
  } catch (const YAML::Exception& e) {
    return core::fail(std::string("yaml: ") + e.what());
  }
}

}  // namespace pontis::config
