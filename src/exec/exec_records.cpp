// Encoding and decoding of the command records.
#include "exec/exec_records.hpp"

namespace pontis::exec {
namespace {

using core::json::ObjectReader;
using core::json::ObjectWriter;

void readSealed(ObjectReader& r, Sealed& s) { r.str("epk", s.epk).str("iv", s.iv).str("ct", s.ct); }

// An absent key leaves out unset, so callers can tell "nothing sealed" from a sealed value that is
// present. The value is stored only when the reader is still ok after the nested object, so a
// malformed object leaves out unset.
void readOptionalSealed(ObjectReader& r, std::string_view key, std::optional<Sealed>& out) {
  if (!r.has(key)) return;
  Sealed s;
  r.object(key, [&](ObjectReader& in) { readSealed(in, s); });
  if (r.ok()) out = std::move(s);
}

}  // namespace

core::Result<ExecRun> decodeExecRun(std::string_view json) {
  return core::json::decode<ExecRun>(json, [](ObjectReader& r, ExecRun& v) {
    // An empty shell is allowed here; the runner treats it as "sh".
    r.str("session_id", v.sessionId).str("id", v.id).str("command", v.command).str("shell", v.shell);
    r.stringMap("env", v.env);
    readOptionalSealed(r, "env_sealed", v.envSealed);
  });
}

core::Result<InputSecret> decodeInputSecret(std::string_view json) {
  return core::json::decode<InputSecret>(json, [](ObjectReader& r, InputSecret& v) {
    r.str("session_id", v.sessionId);
    readOptionalSealed(r, "sealed", v.sealed);
  });
}

core::Result<ExecResult> decodeExecResult(std::string_view json) {
  return core::json::decode<ExecResult>(json, [](ObjectReader& r, ExecResult& v) {
    r.str("session_id", v.sessionId).str("id", v.id).str("stdout", v.stdoutText).str("stderr", v.stderrText);
    r.i64("exit_code", v.exitCode).i64("duration_ms", v.durationMs).boolean("truncated", v.truncated);
    r.str("error", v.error).boolean("denied", v.denied).boolean("blocked", v.blocked);
  });
}

std::string encodeExecResult(const ExecResult& r) {
  ObjectWriter w;
  w.str("session_id", r.sessionId).str("id", r.id).str("stdout", r.stdoutText).str("stderr", r.stderrText);
  w.i64("exit_code", r.exitCode).i64("duration_ms", r.durationMs).boolean("truncated", r.truncated);
  w.strOpt("error", r.error).boolOpt("denied", r.denied).boolOpt("blocked", r.blocked);
  return std::move(w).finish();
}

std::string encodeExecCaps(const ExecCaps& c) {
  ObjectWriter w;
  w.str("session_id", c.sessionId).boolean("supported", c.supported).str("consent", c.consent).str("os", c.os);
  w.strings("shells", c.shells).strOpt("key", c.key).strOpt("user", c.user);
  // The browser is nested as an object {"name": ...}, built by a second writer and inserted raw.
  // It is left out entirely when no browser is known.
  if (c.browser) w.raw("browser", ObjectWriter().str("name", *c.browser).text());
  return std::move(w).finish();
}

std::string encodeSealed(const Sealed& s) {
  ObjectWriter w;
  w.str("epk", s.epk).str("iv", s.iv).str("ct", s.ct);
  return std::move(w).finish();
}

core::Result<Sealed> decodeSealed(std::string_view json) {
  return core::json::decode<Sealed>(json, [](ObjectReader& r, Sealed& s) { readSealed(r, s); });
}

// Accepts only an object whose every member is a string: {"A":"1"} gives A→1, while {"A":1}, [] or
// text that does not parse all fail with the same message.
core::Result<std::map<std::string, std::string>> parseEnvObject(std::string_view json) {
  auto v = core::json::parse(json);
  if (!v || !v->is_object()) return core::fail("not a JSON object of strings");
  std::map<std::string, std::string> out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it->is_string()) return core::fail("not a JSON object of strings");
    out[it.key()] = it->get<std::string>();
  }
  return out;
}

}  // namespace pontis::exec
