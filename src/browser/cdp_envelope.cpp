/*
 * Scans one message's top level by hand: it walks the key/value pairs and skips each value without
 * building it, keeping the text of id, method, result and error. A string is skipped by finding
 * the next quote and counting the backslashes before it. Objects and arrays are skipped by
 * counting brackets while stepping over strings, and scalars by running to the next space, comma
 * or closing bracket. The returned views point into the caller's text, which must outlive them.
 */
#include "browser/cdp_envelope.hpp"

#include <cstring>

namespace pontis::browser {
namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view t, size_t i) {
  while (i < t.size() && space(t[i])) ++i;
  return i;
}

// i at the opening quote; the index after the closing one, or npos.
size_t skipString(std::string_view t, size_t i) {
  // Steps past the opening quote; memchr then jumps from one candidate closing quote to the next,
  // which is fast over a long value.
  ++i;
  while (i < t.size()) {
    const char* p = static_cast<const char*>(std::memchr(t.data() + i, '"', t.size() - i));
    if (p == nullptr) return std::string_view::npos;
    size_t q = static_cast<size_t>(p - t.data());
    size_t backslashes = 0;
    while (q - backslashes > i && t[q - backslashes - 1] == '\\') ++backslashes;
    // An even run of backslashes escapes only itself: in "a\\" the following quote closes the
    // string, in "a\"" it does not and the search resumes after it.
    if (backslashes % 2 == 0) return q + 1;
    i = q + 1;
  }
  return std::string_view::npos;
}

// i at a value's first character; the index after it, or npos.
size_t skipValue(std::string_view t, size_t i) {
  if (i >= t.size()) return std::string_view::npos;
  if (t[i] == '"') return skipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    // Braces and brackets are counted alike; the first character raises depth to 1 and the value
    // ends where it falls back to 0.
    size_t depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = skipString(t, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  // A scalar such as a number, true or null runs up to the next separator; an empty run means no
  // value stood there.
  const size_t start = i;
  while (i < t.size() && !space(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
  return i > start ? i : std::string_view::npos;
}

}  // namespace

std::optional<CdpEnvelope> scanCdpEnvelope(std::string_view t) {
  CdpEnvelope env;
  size_t i = skipSpace(t, 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  i = skipSpace(t, i + 1);
  // An empty object is accepted only when nothing but space follows it.
  if (i < t.size() && t[i] == '}') return skipSpace(t, i + 1) == t.size() ? std::optional(env) : std::nullopt;
  while (true) {
    if (i >= t.size() || t[i] != '"') return std::nullopt;
    const size_t keyEnd = skipString(t, i);
    if (keyEnd == std::string_view::npos) return std::nullopt;
    // The key is taken between its quotes without unescaping.
    const std::string_view key = t.substr(i + 1, keyEnd - i - 2);
    i = skipSpace(t, keyEnd);
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    i = skipSpace(t, i + 1);
    const size_t valueEnd = skipValue(t, i);
    if (valueEnd == std::string_view::npos) return std::nullopt;
    const std::string_view value = t.substr(i, valueEnd - i);
    // The names the protocol uses are plain; one spelled with escapes is not one of them.
    if (key == "id") env.id = value;
    if (key == "method") env.method = value;
    if (key == "result") env.result = value;
    if (key == "error") env.error = value;
    i = skipSpace(t, valueEnd);
    if (i < t.size() && t[i] == ',') {
      i = skipSpace(t, i + 1);
      continue;
    }
    // The object must close with only space after it; any trailing text fails the whole scan.
    if (i < t.size() && t[i] == '}') return skipSpace(t, i + 1) == t.size() ? std::optional(env) : std::nullopt;
    return std::nullopt;
  }
}

}  // namespace pontis::browser
