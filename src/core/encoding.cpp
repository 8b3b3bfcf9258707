/*
 * Hex and URL percent encoding: the encoders use fixed digit tables and never fail, and the
 * decoders return nullopt on malformed input. The query helpers build on queryEscape and
 * queryUnescape to map between a QueryValues map and "k=v&k=v" text.
 */
#include "core/encoding.hpp"

#include <array>

namespace pontis::core {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Gives the value of one hex digit in either case, or -1 so the caller can reject the pair.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hexEncode(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    // High nibble first: byte 0xAB gives "ab".
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::optional<std::string> hexDecode(std::string_view text) {
  // Text of odd length cannot split into byte pairs.
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hexval(text[i]), lo = hexval(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

namespace {

// Keeps the bytes `keep` allows, writes a space as "+" when asked, and
// percent-escapes everything else.
template <typename Keep>
std::string percentEscape(std::string_view s, Keep keep, bool spaceAsPlus) {
  // These digits are upper case, unlike hexEncode's, so a space escaped by pathEscape becomes
  // "%20".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else if (spaceAsPlus && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool oneOf(unsigned char c, std::string_view set) { return set.find(static_cast<char>(c)) != std::string_view::npos; }

}  // namespace

std::string pathEscape(std::string_view s) {
  return percentEscape(
      s, [](unsigned char c) { return unreserved(c) || oneOf(c, "$&+:=@"); }, false);
}

// Only unreserved bytes survive, so "a b&c" becomes "a+b%26c".
std::string queryEscape(std::string_view s) { return percentEscape(s, unreserved, true); }

std::string userinfoEscape(std::string_view s) {
  // Go keeps these sub-delimiters in user info.
  return percentEscape(
      s, [](unsigned char c) { return unreserved(c) || oneOf(c, "$&+,;=!*'()"); }, false);
}

std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Mirrors queryEscape: a literal "+" always decodes to a space, and only "%2B" yields a plus.
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Two bytes must follow the '%', so a trailing "%" or "%4" fails the whole string.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexval(s[i + 1]), lo = hexval(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Keys come in map order and each value becomes its own pair: {"a": ["1","2"]} gives "a=1&a=2".
std::string encodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [k, vs] : values) {
    for (const auto& v : vs) {
      if (!out.empty()) out.push_back('&');
      out += queryEscape(k);
      out.push_back('=');
      out += queryEscape(v);
    }
  }
  return out;
}

QueryValues parseQuery(std::string_view query) {
  QueryValues out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty parts, parts containing ';', and parts whose key or value does not unescape are all
    // dropped. For example, "a=1&b&c;d=2" yields a:["1"] and b:[""].
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    auto key = queryUnescape(part.substr(0, eq));
    // A part with no '=' is a key with an empty value.
    auto val = eq == std::string_view::npos ? std::optional<std::string>("") : queryUnescape(part.substr(eq + 1));
    if (!key || !val) continue;
    out[*key].push_back(*val);
  }
  return out;
}

}  // namespace pontis::core
