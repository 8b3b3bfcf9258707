/*
 * Validates, splits and walks JSON text without decoding its numbers, giving error messages worded
 * like Go's encoding/json. Each public function runs an internal Scanner, a cursor over the text:
 * validate checks the whole text, and splitArray and objectMember call it first, so their second
 * pass can ignore the scanner's statuses and read past commas and colons blindly. firstValue scans
 * only the first value and reports end-of-input failures the way a streaming decoder does.
 * decodeString turns a string literal into UTF-8 text, and TokenReader steps through text that has
 * already been validated.
 */
#include "core/raw_json.hpp"

#include <cctype>
#include <cstdint>
#include <string>

#include "core/detail/valid_rune.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace pontis::core {
namespace {

// Caps the nesting depth of arrays and objects that value accepts; the container that would be one
// level deeper is rejected.
constexpr size_t kMaxDepth = 10000;

bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A byte as Go's scanner names it in errors: read as a Latin-1 rune and
// quoted as %q quotes it, between single quotes.
std::string quoteChar(char c) {
  // A single quote must be escaped inside single quotes, and a double quote must not be, which is
  // the reverse of what goQuote's double-quoted form does.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  // The byte value is taken as a code point, so 0xE9 is written as the two-byte UTF-8 form of
  // U+00E9, not as the invalid byte itself.
  appendUtf8(rune, static_cast<unsigned char>(c));
  const std::string quoted = goQuote(rune);
  // Strips goQuote's surrounding double quotes and keeps its escaping of the inside.
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

// A cursor over one text. Every method starts at the current byte and moves past what it accepts.
// On failure the position is left at the offending byte, and unexpected builds its message from
// that byte.
class Scanner {
 public:
  explicit Scanner(std::string_view s, size_t pos = 0) : s_(s), i_(pos) {}

  void skipWs() {
    while (i_ < s_.size() && isWs(s_[i_])) ++i_;
  }
  size_t pos() const { return i_; }
  bool atEnd() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  void advance() { ++i_; }

  // At the end of the text the context is dropped and the message is always "unexpected end of
  // JSON input".
  core::Error unexpected(std::string_view context) const {
    if (atEnd()) return core::Error("unexpected end of JSON input");
    return core::Error("invalid character " + quoteChar(s_[i_]) + " " + std::string(context));
  }

  // Skips one value starting at the current position (after white space).
  core::Status value() {
    // Open containers, innermost last. Iterating with this stack instead of recursing keeps deep
    // nesting from using the call stack.
    std::vector<char> stack;  // '[' or '{'
    for (;;) {
      skipWs();
      if (atEnd()) return core::fail(unexpected(""));
      const char c = peek();
      bool scalarDone = false;
      if (c == '{' || c == '[') {
        if (stack.size() >= kMaxDepth) return core::fail(unexpected("exceeded max depth"));
        advance();
        skipWs();
        const char close = c == '{' ? '}' : ']';
        // An empty container counts as a finished value at once. Nothing is pushed, and it is not
        // followed by a key.
        if (!atEnd() && peek() == close) {
          advance();
          scalarDone = true;
        } else {
          stack.push_back(c);
          if (c == '{') {
            // An object's first key and its colon are read here, so the next pass of the loop
            // reads that member's value.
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
            // After a comma inside an object, the next key is required before the loop reads
            // another value.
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

  // Called with the cursor on the opening quote, and stops just past the closing quote. Bytes of
  // 0x80 and above are passed through here without any UTF-8 check.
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
        // A backslash as the last byte ends the loop and fails as an unexpected end.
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
        // The escape letter is one of these; the shared advance below steps past it.
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return core::fail(unexpected("in string escape code"));
        }
      }
      advance();
    }
    return core::fail(unexpected(""));
  }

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

  // Called only on '-' or a digit. A leading 0 ends the integer part, so in "01" the '1' is left
  // for the caller, which then rejects it as the wrong character after a value.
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
      // The exponent may carry one sign, and at least one digit must follow it.
      if (!atEnd() && (peek() == '+' || peek() == '-')) advance();
      if (!digit()) return core::fail(unexpected("in exponent of numeric literal"));
      while (digit()) advance();
    }
    return core::ok();
  }

  core::Status literal() {
    // The first byte picks the word. A mismatch names the byte that was expected, for example "in
    // literal true (expecting 'r')" for "tx".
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

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// Names the Go type of a non-array top-level value for splitArray's error, keyed on its first
// byte. Every byte that is not listed, such as '-' or a digit, counts as a number.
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
  // One value followed only by white space, so "1 2" fails at the '2'.
  if (!sc.atEnd()) return core::fail(sc.unexpected("after top-level value"));
  return core::ok();
}

core::Result<std::vector<std::string_view>> splitArray(std::string_view text) {
  if (auto st = validate(text); !st) return std::unexpected(st.error());
  Scanner sc(text);
  sc.skipWs();
  std::vector<std::string_view> out;
  // The text is already known to be valid, so a first byte exists.
  const char first = sc.peek();
  if (first != '[') {
    // A top-level null yields an empty list and not an error, matching how Go decodes null into a
    // slice.
    if (first == 'n') return out;  // null decodes to an empty list
    return core::fail(std::string("json: cannot unmarshal ") + kindName(first) +
                      " into Go value of type []json.RawMessage");
  }
  sc.advance();
  sc.skipWs();
  if (sc.peek() == ']') return out;
  for (;;) {
    sc.skipWs();
    // The start is taken after white space and the end just past the value, so each view holds no
    // surrounding white space.
    const size_t start = sc.pos();
    (void)sc.value();  // already validated
    out.push_back(text.substr(start, sc.pos() - start));
    sc.skipWs();
    if (sc.peek() == ']') return out;
    // Validation guarantees that the byte after an element that is not ']' is a comma.
    sc.advance();  // ','
  }
}

std::optional<std::string_view> objectMember(std::string_view text, std::string_view key) {
  if (!validate(text)) return std::nullopt;
  Scanner sc(text);
  sc.skipWs();
  // A valid value that is not an object has no members.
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
        // Overwritten on each repeat, so the last exact duplicate wins.
        exact = raw;
      } else if (!folded && core::asciiLower(k) == core::asciiLower(key)) {
        folded = raw;
      }
    }
    sc.skipWs();
    if (sc.peek() == '}') break;
    sc.advance();  // ','
  }
  // An exact match takes precedence over a case-insensitive one, whichever came first in the text.
  return exact ? exact : folded;
}

Result<std::string_view> firstValue(std::string_view text) {
  Scanner sc(text);
  sc.skipWs();
  if (sc.atEnd()) return core::fail("EOF");  // nothing but white space: no value at all
  const size_t start = sc.pos();
  if (auto st = sc.value(); !st) {
    // A failure that ran into the end of the text is reported as truncation. For example, "[1,"
    // gives "unexpected EOF", while "{]" keeps the scanner's invalid-character message.
    if (sc.atEnd()) return core::fail("unexpected EOF");
    return std::unexpected(st.error());
  }
  // Anything after the value, valid or not, is left unread.
  return text.substr(start, sc.pos() - start);
}

namespace {

// The code unit of a \uXXXX escape at pos, or -1 when there is none there.
int32_t escapedUnit(std::string_view s, size_t pos) {
  if (pos + 6 > s.size() || s[pos] != '\\' || s[pos + 1] != 'u') return -1;
  int32_t v = 0;
  for (size_t k = pos + 2; k < pos + 6; ++k) {
    const char c = s[k];
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool isSurrogate(int32_t u) { return u >= 0xD800 && u <= 0xDFFF; }

}  // namespace

std::string decodeString(std::string_view literal) {
  // Drops the surrounding quotes; the caller must pass a literal that includes them.
  const std::string_view s = literal.substr(1, literal.size() - 2);
  // A literal with no escapes and valid UTF-8 is returned as it is.
  if (s.find('\\') == std::string_view::npos && validUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      if (const int32_t u = escapedUnit(s, i); u >= 0) {
        i += 6;
        char32_t r = static_cast<char32_t>(u);
        if (isSurrogate(u)) {
          const int32_t low = escapedUnit(s, i);
          if (u < 0xDC00 && low >= 0xDC00 && low <= 0xDFFF) {
            r = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
            i += 6;
          } else {
            // The index stays past the first escape only, so a following escape is decoded in the
            // next iteration.
            r = kRuneError;  // an unpaired half; what follows is read on its own
          }
        }
        appendUtf8(out, r);
        continue;
      }
      switch (s[i + 1]) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        default: out.push_back(s[i + 1]);  // " \\ /
      }
      i += 2;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // A multibyte sequence is copied if it is valid; otherwise its first byte becomes U+FFFD and
    // the loop moves on by one byte.
    i += detail::appendValidRune(out, s, i);
  }
  return out;
}

// Relies on earlier validation for structure, since separators are skipped and never checked. The
// token's kind comes from its first byte, and any byte not in the switch is read as a number.
// Structural tokens are one byte long; strings, numbers and literals are measured by the matching
// Scanner method.
TokenReader::Token TokenReader::next() {
  while (pos_ < text_.size() && (isWs(text_[pos_]) || text_[pos_] == ',' || text_[pos_] == ':')) ++pos_;
  // At the end of the text every further call returns kEnd with an empty view.
  if (pos_ >= text_.size()) return {Kind::kEnd, {}};
  const size_t start = pos_;
  const char c = text_[pos_];
  Scanner sc(text_, pos_);
  Kind kind = Kind::kNumber;
  switch (c) {
    case '{': kind = Kind::kBeginObject; break;
    case '}': kind = Kind::kEndObject; break;
    case '[': kind = Kind::kBeginArray; break;
    case ']': kind = Kind::kEndArray; break;
    case '"': kind = Kind::kString; break;
    case 't': kind = Kind::kTrue; break;
    case 'f': kind = Kind::kFalse; break;
    case 'n': kind = Kind::kNull; break;
    default: break;
  }
  switch (kind) {
    case Kind::kString: (void)sc.string(); break;
    case Kind::kNumber: (void)sc.number(); break;
    case Kind::kTrue:
    case Kind::kFalse:
    case Kind::kNull: (void)sc.literal(); break;
    default: sc.advance();
  }
  // The scanner was started at pos_ and measures positions in the same text, so its position is
  // already absolute.
  pos_ = sc.pos();
  return {kind, text_.substr(start, pos_ - start)};
}

}  // namespace pontis::core
