/*
 * Writes JSON text byte for byte in Go's style and reads it through nlohmann without exceptions.
 * appendString scans the input, copying runs that need no escape in one append and escaping the
 * rest. ObjectWriter builds one object in a buffer that starts as "{" and gets its "}" only at the
 * end. ObjectReader wraps a parsed Value and keeps only the first failure, so a chain of reads is
 * checked once through ok().
 */
#include "core/json.hpp"

#include <charconv>
#include <cmath>

#include "core/text.hpp"

namespace pontis::core::json {

void appendString(std::string& out, std::string_view s, bool escapeHtml) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // start marks the first byte not yet copied; each escape first flushes s[start, i) and then
  // writes its own text.
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool safe = b >= 0x20 && b != '"' && b != '\\' && !(escapeHtml && (b == '<' || b == '>' || b == '&'));
      if (safe) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 15]);
      }
      ++i;
      start = i;
      continue;
    }
    auto d = decodeRune(s, i);
    if (d.rune == kRuneError && d.size == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    // U+2028 and U+2029 are written as escapes; any other multi-byte sequence is left in the
    // pending run and copied raw.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.substr(start, i - start));
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  // Flushes the tail after the last escape, or the whole input when nothing needed escaping.
  out.append(s.substr(start));
  out.push_back('"');
}

std::string quote(std::string_view s, bool escapeHtml) {
  std::string out;
  out.reserve(s.size() + 2);
  appendString(out, s, escapeHtml);
  return out;
}

std::string number(double v) {
  if (!std::isfinite(v)) return "null";  // Go refuses these; null keeps the record valid
  char buf[64];
  double a = std::fabs(v);
  // Exponent form is used outside [1e-6, 1e21), and zero stays fixed; to_chars without a precision
  // gives the shortest round-trip digits, e.g. 0.5 gives "0.5" and 1.5e-7 gives "1.5e-07".
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {
    // Go writes e-7, not e-07.
    size_t n = s.size();
    // Only a two-digit negative exponent starting with 0 is shortened: "e-07" becomes "e-7", while
    // "e-10" and "e+21" stay.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

void ObjectWriter::key(std::string_view k) {
  // first_ puts the comma before every key but the first.
  if (!first_) buf_.push_back(',');
  first_ = false;
  appendString(buf_, k, html_);
  buf_.push_back(':');
}

ObjectWriter& ObjectWriter::str(std::string_view k, std::string_view v) {
  key(k);
  appendString(buf_, v, html_);
  return *this;
}
ObjectWriter& ObjectWriter::i64(std::string_view k, int64_t v) {
  key(k);
  buf_ += std::to_string(v);
  return *this;
}
ObjectWriter& ObjectWriter::u64(std::string_view k, uint64_t v) {
  key(k);
  buf_ += std::to_string(v);
  return *this;
}
ObjectWriter& ObjectWriter::f64(std::string_view k, double v) {
  key(k);
  buf_ += number(v);
  return *this;
}
ObjectWriter& ObjectWriter::boolean(std::string_view k, bool v) {
  key(k);
  buf_ += v ? "true" : "false";
  return *this;
}
ObjectWriter& ObjectWriter::raw(std::string_view k, std::string_view j) {
  key(k);
  buf_.append(j);
  return *this;
}
ObjectWriter& ObjectWriter::strings(std::string_view k, const std::vector<std::string>& v) {
  key(k);
  buf_.push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) buf_.push_back(',');
    appendString(buf_, v[i], html_);
  }
  buf_.push_back(']');
  return *this;
}

// Rvalue-qualified because it moves the buffer out; text() copies instead and can be called at any
// time.
std::string ObjectWriter::finish() && {
  buf_.push_back('}');
  return std::move(buf_);
}

// std::map iterates keys in ascending order, which gives the sorted member order.
std::string stringMap(const std::map<std::string, std::string>& m, bool escapeHtml) {
  ObjectWriter w(escapeHtml);
  for (const auto& [k, v] : m) w.str(k, v);
  return std::move(w).finish();
}

Result<Value> parse(std::string_view text) {
  // nlohmann refuses invalid UTF-8 in strings; Go replaces it, so do the same first.
  std::string fixed;
  if (!validUtf8(text)) {
    fixed = toValidUtf8(text);
    text = fixed;
  }
  // Passing false for allow_exceptions makes nlohmann return a discarded value on bad input
  // instead of throwing.
  Value v = Value::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return fail("invalid JSON");
  return v;
}

// An indent of -1 gives compact text; the replace handler substitutes invalid UTF-8 instead of
// throwing.
std::string dump(const Value& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

ObjectReader::ObjectReader(const Value& v) : v_(&v) {
  // null is accepted: member() then finds nothing, so every read leaves its target untouched.
  if (!v.is_object() && !v.is_null()) fail("not an object");
}

void ObjectReader::fail(std::string why) {
  // Only the first message is kept, so the error names the earliest bad member.
  if (ok_) {
    ok_ = false;
    err_ = std::move(why);
  }
}

const Value* ObjectReader::member(std::string_view key) const {
  if (!v_->is_object()) return nullptr;
  auto it = v_->find(key);
  if (it != v_->end()) return &*it;
  // Falls back to a linear scan with ASCII case folded; among keys differing only in case, the
  // first in iteration order wins.
  for (auto i = v_->begin(); i != v_->end(); ++i) {
    if (asciiLower(i.key()) == asciiLower(key)) return &*i;
  }
  return nullptr;
}

bool ObjectReader::has(std::string_view key) const {
  const Value* m = member(key);
  return m != nullptr && !m->is_null();
}

ObjectReader& ObjectReader::str(std::string_view key, std::string& out) {
  const Value* m = member(key);
  if (!m || m->is_null()) return *this;
  if (!m->is_string()) {
    fail("member " + std::string(key) + ": not a string");
    return *this;
  }
  out = m->get_ref<const std::string&>();
  return *this;
}

ObjectReader& ObjectReader::i64(std::string_view key, int64_t& out) {
  const Value* m = member(key);
  if (!m || m->is_null()) return *this;
  // nlohmann stores non-negative integers as unsigned, so those go through the range test below;
  // without it 2^63 and above would wrap negative.
  if (m->is_number_integer() && !m->is_number_unsigned()) {
    out = m->get<int64_t>();
  } else if (m->is_number_unsigned()) {
    auto u = m->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) {
      fail("member " + std::string(key) + ": number out of range");
    } else {
      out = static_cast<int64_t>(u);
    }
  } else {
    // Floating values such as 1.0 are refused; only integer JSON numbers count.
    fail("member " + std::string(key) + ": not an integer");
  }
  return *this;
}

ObjectReader& ObjectReader::i32(std::string_view key, int& out) {
  // Starting from out means an absent, null or wrongly typed member leaves v unchanged, so it
  // passes the range test and the old value is written back.
  int64_t v = out;
  i64(key, v);
  if (v < INT32_MIN || v > INT32_MAX) {
    fail("member " + std::string(key) + ": number out of range");
  } else {
    out = static_cast<int>(v);
  }
  return *this;
}

ObjectReader& ObjectReader::f64(std::string_view key, double& out) {
  const Value* m = member(key);
  if (!m || m->is_null()) return *this;
  if (!m->is_number()) {
    fail("member " + std::string(key) + ": not a number");
    return *this;
  }
  out = m->get<double>();
  return *this;
}

ObjectReader& ObjectReader::boolean(std::string_view key, bool& out) {
  const Value* m = member(key);
  if (!m || m->is_null()) return *this;
  if (!m->is_boolean()) {
    fail("member " + std::string(key) + ": not a boolean");
    return *this;
  }
  out = m->get<bool>();
  return *this;
}

ObjectReader& ObjectReader::raw(std::string_view key, std::string& out) {
  const Value* m = member(key);
  // Unlike the other readers, a null member is not skipped: out becomes the text "null".
  if (!m) return *this;
  out = dump(*m);
  return *this;
}

ObjectReader& ObjectReader::strings(std::string_view key, std::vector<std::string>& out) {
  const Value* m = member(key);
  if (!m || m->is_null()) return *this;
  if (!m->is_array()) {
    fail("member " + std::string(key) + ": not an array");
    return *this;
  }
  // Elements go into a temporary so that a bad element leaves out as it was.
  std::vector<std::string> v;
  for (const auto& e : *m) {
    if (!e.is_string()) {
      fail("member " + std::string(key) + ": not a list of strings");
      return *this;
    }
    v.push_back(e.get<std::string>());
  }
  out = std::move(v);
  return *this;
}

ObjectReader& ObjectReader::stringMap(std::string_view key, std::map<std::string, std::string>& out) {
  const Value* m = member(key);
  if (!m || m->is_null()) return *this;
  if (!m->is_object()) {
    fail("member " + std::string(key) + ": not an object");
    return *this;
  }
  std::map<std::string, std::string> v;
  for (auto it = m->begin(); it != m->end(); ++it) {
    if (!it->is_string()) {
      fail("member " + std::string(key) + ": not a map of strings");
      return *this;
    }
    v[it.key()] = it->get<std::string>();
  }
  out = std::move(v);
  return *this;
}

ObjectReader& ObjectReader::object(std::string_view key, const std::function<void(ObjectReader&)>& fn) {
  const Value* m = member(key);
  if (!m || m->is_null()) return *this;
  ObjectReader inner(*m);
  // fn runs only on an object; an inner failure is copied here with the key in front, e.g. "member
  // a: member b: not a string".
  if (inner.ok()) fn(inner);
  if (!inner.ok()) fail("member " + std::string(key) + ": " + inner.error());
  return *this;
}

}  // namespace pontis::core::json
