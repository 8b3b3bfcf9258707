#include "core/raw_json.hpp"

#include <cctype>
#include <string>

#include "core/json.hpp"
#include "core/text.hpp"

namespace pontis::core {
namespace {

constexpr size_t kMaxDepth = 10000;

bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
    static const char* hex = "0123456789abcdef";
    std::string out = "'\\x";
    out += hex[(static_cast<unsigned char>(c) >> 4) & 0xf];
    out += hex[static_cast<unsigned char>(c) & 0xf];
    return out + "'";
  }
  return std::string("'") + c + "'";
}

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  void skipWs() {
    while (i_ < s_.size() && isWs(s_[i_])) ++i_;
  }
  size_t pos() const { return i_; }
  bool atEnd() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  void advance() { ++i_; }

  core::Error unexpected(std::string_view context) const {
    if (atEnd()) return core::Error("unexpected end of JSON input");
    return core::Error("invalid character " + quoteChar(s_[i_]) + " " + std::string(context));
  }

  // Skips one value starting at the current position (after white space).
  core::Status value() {
    std::vector<char> stack;  // '[' or '{'
    for (;;) {
      skipWs();
      if (atEnd()) return core::fail(unexpected(""));
      const char c = peek();
      bool scalarDone = false;
      if (c == '{' || c == '[') {
        if (stack.size() >= kMaxDepth) return core::fail("exceeded max depth");
        advance();
        skipWs();
        const char close = c == '{' ? '}' : ']';
        if (!atEnd() && peek() == close) {
          advance();
          scalarDone = true;
        } else {
          stack.push_back(c);
          if (c == '{') {
            if (auto st = key(); !st) return st;
          }
          continue;
        }
      } else if (c == '"') {
        if (auto st = string(); !st) return st;
        scalarDone = true;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (auto st = number(); !st) return st;
        scalarDone = true;
      } else if (c == 't' || c == 'f' || c == 'n') {
        if (auto st = literal(); !st) return st;
        scalarDone = true;
      } else {
        return core::fail(unexpected("looking for beginning of value"));
      }
      (void)scalarDone;
      // After a complete value: close containers or go to the next element.
      for (;;) {
        if (stack.empty()) return core::ok();
        skipWs();
        if (atEnd()) return core::fail(unexpected(""));
        const char top = stack.back();
        const char d = peek();
        if (d == ',') {
          advance();
          if (top == '{') {
            if (auto st = key(); !st) return st;
          }
          break;
        }
        if ((top == '[' && d == ']') || (top == '{' && d == '}')) {
          advance();
          stack.pop_back();
          continue;
        }
        return core::fail(unexpected(top == '[' ? "after array element" : "after object key:value pair"));
      }
    }
  }

  core::Status string() {
    advance();  // opening quote
    while (!atEnd()) {
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        advance();
        return core::ok();
      }
      if (c < 0x20) return core::fail(unexpected("in string literal"));
      if (c == '\\') {
        advance();
        if (atEnd()) break;
        const char e = peek();
        if (e == 'u') {
          advance();
          for (int k = 0; k < 4; ++k) {
            if (atEnd()) return core::fail(unexpected(""));
            if (!std::isxdigit(static_cast<unsigned char>(peek()))) {
              return core::fail(unexpected("in \\u hexadecimal character escape"));
            }
            advance();
          }
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return core::fail(unexpected("in string escape code"));
        }
      }
      advance();
    }
    return core::fail(unexpected(""));
  }

 private:
  core::Status key() {
    skipWs();
    if (atEnd()) return core::fail(unexpected(""));
    if (peek() != '"') return core::fail(unexpected("looking for beginning of object key string"));
    if (auto st = string(); !st) return st;
    skipWs();
    if (atEnd()) return core::fail(unexpected(""));
    if (peek() != ':') return core::fail(unexpected("after object key"));
    advance();
    return core::ok();
  }

  core::Status number() {
    auto digit = [&] { return !atEnd() && peek() >= '0' && peek() <= '9'; };
    if (peek() == '-') {
      advance();
      if (!digit()) return core::fail(unexpected("in numeric literal"));
    }
    if (peek() == '0') {
      advance();
    } else {
      while (digit()) advance();
    }
    if (!atEnd() && peek() == '.') {
      advance();
      if (!digit()) return core::fail(unexpected("after decimal point in numeric literal"));
      while (digit()) advance();
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      advance();
      if (!atEnd() && (peek() == '+' || peek() == '-')) advance();
      if (!digit()) return core::fail(unexpected("in exponent of numeric literal"));
      while (digit()) advance();
    }
    return core::ok();
  }

  core::Status literal() {
    std::string_view word = peek() == 't' ? "true" : peek() == 'f' ? "false" : "null";
    for (char w : word) {
      if (atEnd()) return core::fail(unexpected(""));
      if (peek() != w)
        return core::fail(
            unexpected(std::string("in literal ") + std::string(word) + " (expecting " + quoteChar(w) + ")"));
      advance();
    }
    return core::ok();
  }

  std::string_view s_;
  size_t i_ = 0;
};

const char* kindName(char c) {
  switch (c) {
    case '{': return "object";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

}  // namespace

core::Status validate(std::string_view text) {
  Scanner sc(text);
  if (auto st = sc.value(); !st) return st;
  sc.skipWs();
  if (!sc.atEnd()) return core::fail(sc.unexpected("after top-level value"));
  return core::ok();
}

core::Result<std::vector<std::string_view>> splitArray(std::string_view text) {
  if (auto st = validate(text); !st) return std::unexpected(st.error());
  Scanner sc(text);
  sc.skipWs();
  std::vector<std::string_view> out;
  const char first = sc.peek();
  if (first != '[') {
    if (first == 'n') return out;  // null decodes to an empty list
    return core::fail(std::string("json: cannot unmarshal ") + kindName(first) +
                      " into Go value of type []json.RawMessage");
  }
  sc.advance();
  sc.skipWs();
  if (sc.peek() == ']') return out;
  for (;;) {
    sc.skipWs();
    const size_t start = sc.pos();
    (void)sc.value();  // already validated
    out.push_back(text.substr(start, sc.pos() - start));
    sc.skipWs();
    if (sc.peek() == ']') return out;
    sc.advance();  // ','
  }
}

std::optional<std::string_view> objectMember(std::string_view text, std::string_view key) {
  if (!validate(text)) return std::nullopt;
  Scanner sc(text);
  sc.skipWs();
  if (sc.peek() != '{') return std::nullopt;
  sc.advance();
  std::optional<std::string_view> exact, folded;
  for (;;) {
    sc.skipWs();
    if (sc.peek() == '}') break;
    const size_t kstart = sc.pos();
    (void)sc.string();
    auto name = core::json::parse(text.substr(kstart, sc.pos() - kstart));
    sc.skipWs();
    sc.advance();  // ':'
    sc.skipWs();
    const size_t vstart = sc.pos();
    (void)sc.value();
    const std::string_view raw = text.substr(vstart, sc.pos() - vstart);
    if (name && name->is_string()) {
      const auto& k = name->get_ref<const std::string&>();
      if (k == key) {
        exact = raw;
      } else if (!folded && core::asciiLower(k) == core::asciiLower(key)) {
        folded = raw;
      }
    }
    sc.skipWs();
    if (sc.peek() == '}') break;
    sc.advance();  // ','
  }
  return exact ? exact : folded;
}

}  // namespace pontis::core
