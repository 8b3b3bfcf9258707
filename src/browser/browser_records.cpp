// Encoding and decoding of the browser records.
#include "browser/browser_records.hpp"

#include <charconv>

#include "core/json.hpp"
#include "exec/exec_records.hpp"

namespace pontis::browser {
namespace {

using core::json::ObjectReader;
using core::json::ObjectWriter;

// Whitespace and double quotes are trimmed, so a ref sent as a quoted string reads like a number.
bool refTrim(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '"'; }

}  // namespace

// Returns 0 for empty or null, and -1 for anything that is not wholly a decimal int64. For
// example, " \"42\" " gives 42, "-3" gives -3, "4.2" gives -1, and a 20-digit number gives -1
// because it is out of range.
int64_t readBrowserRef(std::string_view raw) {
  while (!raw.empty() && refTrim(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && refTrim(raw.back())) raw.remove_suffix(1);
  if (raw.empty() || raw == "null") return 0;
  int64_t n = 0;
  const char* end = raw.data() + raw.size();
  auto [ptr, ec] = std::from_chars(raw.data(), end, n);
  if (ec != std::errc() || ptr != end) return -1;
  return n;
}

core::Result<BrowserRun> decodeBrowserRun(std::string_view json) {
  return core::json::decode<BrowserRun>(json, [](ObjectReader& r, BrowserRun& v) {
    r.str("session_id", v.sessionId).str("id", v.id).str("action", v.action).str("url", v.url);
    // The member's serialized text is parsed, so both 12 and "12" are accepted.
    if (const auto* m = r.member("ref"); m != nullptr) v.ref = readBrowserRef(m->dump());
    r.str("text", v.text);
    // A text_sealed that fails to decode fails the whole record, carrying its message.
    if (r.has("text_sealed")) {
      std::string raw;
      r.raw("text_sealed", raw);
      if (auto s = exec::decodeSealed(raw)) {
        v.textSealed = std::move(*s);
      } else {
        r.fail("text_sealed: " + s.error().message());
      }
    }
    r.str("value", v.value).str("key", v.key);
  });
}

std::string encodeBrowserRun(const BrowserRun& r) {
  ObjectWriter w;
  // session_id, id and action are always written.
  w.str("session_id", r.sessionId).str("id", r.id).str("action", r.action).strOpt("url", r.url);
  w.i64Opt("ref", r.ref).strOpt("text", r.text);
  if (r.textSealed) w.raw("text_sealed", exec::encodeSealed(*r.textSealed));
  w.strOpt("value", r.value).strOpt("key", r.key);
  return std::move(w).finish();
}

core::Result<BrowserResult> decodeBrowserResult(std::string_view json) {
  return core::json::decode<BrowserResult>(json, [](ObjectReader& r, BrowserResult& v) {
    r.str("session_id", v.sessionId).str("id", v.id).boolean("ok", v.ok).str("error", v.error);
    r.boolean("denied", v.denied).str("url", v.url).str("title", v.title).str("outline", v.outline);
    r.boolean("truncated", v.truncated);
  });
}

// ok, url, title, outline and truncated are always written.
std::string encodeBrowserResult(const BrowserResult& r) {
  ObjectWriter w;
  w.str("session_id", r.sessionId).str("id", r.id).boolean("ok", r.ok).strOpt("error", r.error);
  w.boolOpt("denied", r.denied).str("url", r.url).str("title", r.title).str("outline", r.outline);
  w.boolean("truncated", r.truncated);
  return std::move(w).finish();
}

}  // namespace pontis::browser
