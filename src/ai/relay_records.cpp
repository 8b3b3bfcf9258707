/*
 * Turns a RelayRequest into the JSON the relay expects and reads the relay's answers back into a
 * RelayResponse or a RelayAction. Decoding takes the body's first JSON value and counts its
 * nesting with a token reader before it parses the value fully. It then walks the members with
 * ObjectReader, whose error state is checked once at the end. An optional sub-object is set only
 * when it was present and read without error. The messages member is copied from the raw text so
 * that it goes back unchanged.
 */
#include "ai/relay_records.hpp"

#include "core/json.hpp"
#include "core/raw_json.hpp"

namespace pontis::ai {
namespace {

using core::json::ObjectReader;
using core::json::ObjectWriter;
using core::json::Value;

// Builds the array by hand, joining one object per monitor with commas; an empty list gives [].
std::string monitorsJson(const std::vector<RelayMonitor>& ms) {
  std::string out = "[";
  for (size_t i = 0; i < ms.size(); ++i) {
    if (i) out += ',';
    out +=
        ObjectWriter().i64("id", ms[i].id).i64("w", ms[i].w).i64("h", ms[i].h).boolean("primary", ms[i].primary).text();
  }
  return out + "]";
}

// Each opening brace or bracket adds one level and each closing one removes one; with a limit of
// 2, [[[]]] fails at its third opening.
core::Status nestingWithin(std::string_view validJson, size_t limit) {
  core::TokenReader rd(validJson);
  size_t depth = 0;
  for (;;) {
    auto t = rd.next();
    switch (t.kind) {
      case core::TokenReader::Kind::kEnd: return core::ok();
      case core::TokenReader::Kind::kBeginObject:
      case core::TokenReader::Kind::kBeginArray:
        if (++depth > limit) return core::fail("relay answer nested deeper than " + std::to_string(limit) + " levels");
        break;
      case core::TokenReader::Kind::kEndObject:
      case core::TokenReader::Kind::kEndArray: --depth; break;
      default: break;
    }
  }
}

void readEvent(ObjectReader& r, RelayInputEvent& e) {
  r.str("channel", e.channel)
      .str("type", e.type)
      .i32("x", e.x)
      .i32("y", e.y)
      .str("button", e.button)
      .i32("delta", e.delta)
      .str("key", e.key)
      .str("secret", e.secret);
}

void readAction(ObjectReader& r, RelayAction& a) {
  r.str("description", a.description).boolean("gated", a.gated).str("error", a.error);
  const Value* evs = r.member("events");
  if (!evs || evs->is_null()) return;
  if (!evs->is_array()) {
    r.fail("member events: not an array");
    return;
  }
  a.events.reserve(evs->size());
  for (const Value& v : *evs) {
    RelayInputEvent e;
    // A null element still adds an empty event, so the positions in events match the elements of
    // the array.
    if (!v.is_null()) {
      ObjectReader er(v);
      if (er.ok()) readEvent(er, e);
      if (!er.ok()) {
        r.fail("member events: " + er.error());
        return;
      }
    }
    a.events.push_back(std::move(e));
  }
}

// Sets out only when key is present and the reader is still ok after reading it; any error
// surfaces at the caller's final check.
template <typename T>
void optionalObject(ObjectReader& r, std::string_view key, std::optional<T>& out, void (*read)(ObjectReader&, T&)) {
  if (!r.has(key)) return;
  T v{};
  r.object(key, [&](ObjectReader& inner) { read(inner, v); });
  if (r.ok()) out = std::move(v);
}

void readExec(ObjectReader& r, RelayExec& e) {
  r.str("command", e.command).str("shell", e.shell).str("gate", e.gate).boolean("elevated", e.elevated);
}

void readAsk(ObjectReader& r, RelayAsk& a) {
  r.str("kind", a.kind)
      .str("question", a.question)
      .strings("options", a.options)
      .str("default", a.defaultValue)
      .str("secret_name", a.secretName);
}

void readResult(ObjectReader& r, RelayResult& x) {
  r.str("status", x.status).str("summary", x.summary).strings("changes", x.changes).strings("next_steps", x.nextSteps);
}

core::Result<Value> parseBounded(std::string_view text) {
  if (auto st = nestingWithin(text, kMaxRelayNesting); !st) return std::unexpected(st.error());
  return core::json::parse(text);
}

}  // namespace

AskInfo info(const RelayAsk& a) { return {a.kind, a.question, a.options, a.defaultValue, a.secretName}; }

RunResult runResult(const RelayResult& r) { return {r.status, r.summary, r.changes, r.nextSteps}; }

std::string encodeRelayRequest(const RelayRequest& q) {
  ObjectWriter w;
  w.str("session_id", q.sessionId)
      .str("task", q.task)
      .raw("display", ObjectWriter().i64("w", q.display.w).i64("h", q.display.h).text())
      .rawOpt("messages", q.messages)
      .strOpt("screenshot", q.screenshot)
      .strOpt("reject", q.reject)
      .strOpt("safety", q.safety)
      .strOpt("provider", q.provider)
      .strOpt("tier", q.tier);
  // An empty monitor list is left out rather than sent as [].
  if (!q.monitors.empty()) w.raw("monitors", monitorsJson(q.monitors));
  w.i64Opt("monitor", q.monitor)
      .strOpt("exec_result", q.execResult)
      .stringsOpt("secret_names", q.secretNames)
      .boolOpt("ask_user", q.askUser)
      .strOpt("user_reply", q.userReply)
      .boolOpt("can_elevate", q.canElevate);
  return std::move(w).finish();
}

core::Result<RelayResponse> decodeRelayResponse(std::string_view body) {
  auto first = core::firstValue(body);
  if (!first) return std::unexpected(first.error());
  auto v = parseBounded(*first);
  if (!v) return std::unexpected(v.error());
  RelayResponse out;
  // A null answer decodes as an empty response, with done false and no action.
  if (v->is_null()) return out;
  ObjectReader r(*v);
  if (!r.ok()) return core::fail("relay answer: " + r.error());
  // The conversation state goes back byte for byte, so take it from the text.
  if (r.has("messages")) {
    // The member is taken from the raw first value, so the relay's spacing and key order survive;
    // when nothing comes back, messages stays empty.
    if (auto m = core::objectMember(*first, "messages")) out.messages = std::string(*m);
  }
  r.boolean("done", out.done).str("text", out.text);
  if (r.has("switch_monitor")) {
    int id = 0;
    r.i32("switch_monitor", id);
    // switch_monitor is set only after a successful read, so a value of the wrong type leaves it
    // unset and fails the answer at the final check.
    if (r.ok()) out.switchMonitor = id;
  }
  if (r.has("action")) {
    RelayAction a;
    r.object("action", [&](ObjectReader& inner) { readAction(inner, a); });
    if (r.ok()) out.action = std::move(a);
  }
  optionalObject<RelayExec>(r, "exec", out.exec, readExec);
  optionalObject<RelayAsk>(r, "ask", out.ask, readAsk);
  optionalObject<RelayResult>(r, "result", out.result, readResult);
  if (!r.ok()) return core::fail("relay answer: " + r.error());
  return out;
}

core::Result<RelayAction> decodeRelayAction(std::string_view json) {
  auto first = core::firstValue(json);
  if (!first) return std::unexpected(first.error());
  auto v = parseBounded(*first);
  if (!v) return std::unexpected(v.error());
  RelayAction a;
  // As with whole answers, null gives an empty action.
  if (v->is_null()) return a;
  ObjectReader r(*v);
  if (r.ok()) readAction(r, a);
  if (!r.ok()) return core::fail("relay action: " + r.error());
  return a;
}

}  // namespace pontis::ai
