// JSON: our own byte-exact encoder (member order, "omitted when empty", Go's
// string escaping) and lenient, never-throwing decoding on top of nlohmann.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace pontis::core::json {

using Value = nlohmann::json;

// Appends s as a JSON string the way Go's encoding/json does: invalid UTF-8
// bytes become \ufffd, U+2028/U+2029 are escaped, and with `escapeHtml`
// (Go's default) so are <, > and &.
void appendString(std::string& out, std::string_view s, bool escapeHtml = true);
std::string quote(std::string_view s, bool escapeHtml = true);
// Go's float64 encoding (shortest form, exponent only for very small or large).
std::string number(double v);

// Writes one object, members in call order.
class ObjectWriter {
 public:
  explicit ObjectWriter(bool escapeHtml = true) : html_(escapeHtml) {}

  ObjectWriter& str(std::string_view key, std::string_view v);
  ObjectWriter& i64(std::string_view key, int64_t v);
  ObjectWriter& u64(std::string_view key, uint64_t v);
  ObjectWriter& f64(std::string_view key, double v);
  ObjectWriter& boolean(std::string_view key, bool v);
  // `json` must already be valid JSON text.
  ObjectWriter& raw(std::string_view key, std::string_view json);
  ObjectWriter& strings(std::string_view key, const std::vector<std::string>& v);
  ObjectWriter& null(std::string_view key) { return raw(key, "null"); }

  // The same, left out when the value is empty, zero or false.
  ObjectWriter& strOpt(std::string_view key, std::string_view v) { return v.empty() ? *this : str(key, v); }
  ObjectWriter& i64Opt(std::string_view key, int64_t v) { return v == 0 ? *this : i64(key, v); }
  ObjectWriter& f64Opt(std::string_view key, double v) { return v == 0 ? *this : f64(key, v); }
  ObjectWriter& boolOpt(std::string_view key, bool v) { return v ? boolean(key, v) : *this; }
  ObjectWriter& rawOpt(std::string_view key, std::string_view json) { return json.empty() ? *this : raw(key, json); }
  ObjectWriter& stringsOpt(std::string_view key, const std::vector<std::string>& v) {
    return v.empty() ? *this : strings(key, v);
  }

  bool escapeHtml() const { return html_; }
  std::string finish() &&;
  std::string text() const { return buf_ + "}"; }

 private:
  void key(std::string_view k);
  std::string buf_ = "{";
  bool first_ = true;
  bool html_;
};

// A map from text to text with keys in ascending order, as Go encodes maps.
std::string stringMap(const std::map<std::string, std::string>& m, bool escapeHtml = true);

// Parses without throwing. Invalid UTF-8 inside strings is accepted and replaced.
Result<Value> parse(std::string_view text);
// Compact text of a value, invalid UTF-8 replaced (never throws).
std::string dump(const Value& v);

// Reads members of one object leniently: unknown members are ignored, missing
// or null ones leave the target as it was, a member of the wrong kind makes
// the whole record fail (ok() false). Keys match exactly, else ignoring ASCII case.
class ObjectReader {
 public:
  explicit ObjectReader(const Value& v);

  ObjectReader& str(std::string_view key, std::string& out);
  ObjectReader& i64(std::string_view key, int64_t& out);
  ObjectReader& i32(std::string_view key, int& out);
  ObjectReader& f64(std::string_view key, double& out);
  ObjectReader& boolean(std::string_view key, bool& out);
  // The member's JSON text (compact); left as is when absent.
  ObjectReader& raw(std::string_view key, std::string& out);
  ObjectReader& strings(std::string_view key, std::vector<std::string>& out);
  ObjectReader& stringMap(std::string_view key, std::map<std::string, std::string>& out);
  // A nested object; `fn` reads it.
  ObjectReader& object(std::string_view key, const std::function<void(ObjectReader&)>& fn);
  // Present and not null.
  bool has(std::string_view key) const;
  const Value* member(std::string_view key) const;

  bool ok() const { return ok_; }
  const std::string& error() const { return err_; }
  void fail(std::string why);

 private:
  const Value* v_;
  bool ok_ = true;
  std::string err_;
};

// Decodes a record: `read` fills it from an ObjectReader; fails on bad JSON,
// a non-object or a member of the wrong kind. JSON null gives the zero record.
template <typename T>
Result<T> decode(std::string_view text, const std::function<void(ObjectReader&, T&)>& read) {
  auto v = parse(text);
  if (!v) return std::unexpected(v.error());
  T out{};
  if (v->is_null()) return out;
  ObjectReader r(*v);
  read(r, out);
  if (!r.ok()) return fail(r.error());
  return out;
}

}  // namespace pontis::core::json
