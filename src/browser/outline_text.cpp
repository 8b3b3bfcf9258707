/*
 * Hides secrets in page text and prepares names for the outline. outlineRedactor filters and
 * orders the secrets, then compiles each one through outlineSecretPattern into an RE2 expression
 * that also matches its percent-encoded bytes and any spelling of its white space. A secret whose
 * expression fails to compile is replaced literally instead. The returned closure shares the
 * compiled matchers. outlineCleanText redacts, turns control characters into spaces, collapses
 * white space, redacts again when the text changed, and cuts it to a rune limit; outlineQuote puts
 * that result in escaped quotes.
 */
#include "browser/outline_text.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <memory>

#include "core/text.hpp"

namespace pontis::browser {
namespace {

// One white-space unit: a regex space, a plus sign, or the percent form of space, tab, LF or CR
// (either hex case).
constexpr std::string_view kWs = "(?:\\s|\\+|%20|%09|%0[aAdD])";

// Each byte becomes "%" and two hex digits, and a letter digit becomes a class of both cases, so
// byte 0xAF yields "%[aA][fF]" and matches "%af", "%AF" or "%aF".
void appendPercentForm(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : bytes) {
    out.push_back('%');
    for (char h : {kHex[b >> 4], kHex[b & 15]}) {
      if (h >= 'a') {
        out += '[';
        out += h;
        out += static_cast<char>(h - 'a' + 'A');
        out += ']';
      } else {
        out += h;
      }
    }
  }
}

// Replacements never overlap and run left to right; an empty `what` returns `s` unchanged, since
// find would otherwise match at the same place forever.
std::string replaceAllLiteral(std::string s, std::string_view what) {
  if (what.empty()) return s;
  std::string out;
  size_t pos = 0;
  for (size_t at; (at = s.find(what, pos)) != std::string::npos; pos = at + what.size()) {
    out.append(s, pos, at - pos);
    out += kSecretMark;
  }
  out.append(s, pos);
  return out;
}

}  // namespace

// Outer white space becomes optional only when the trimmed secret has at least 4 bytes; " abc "
// stays whole, so its spaces become required white-space runs.
std::string outlineSecretPattern(std::string_view secret) {
  std::string_view work = secret;
  bool leading = false;
  bool trailing = false;
  const std::string_view trimmed = core::trimSpace(secret);
  if (trimmed.size() >= 4) {
    leading = trimmed.data() != secret.data();
    trailing = trimmed.data() + trimmed.size() != secret.data() + secret.size();
    work = trimmed;
  }
  std::string out;
  if (leading) out.append(kWs).append("*");
  bool inSpace = false;
  for (size_t i = 0; i < work.size();) {
    const auto r = core::decodeRune(work, i);
    const std::string_view ch = work.substr(i, r.size);
    i += r.size;
    if (core::isSpace(r.rune)) {
      // A run of spaces in the secret matches one or more units of any kind, so "a  b" also
      // matches "a+b" or "a%20%0Ab".
      if (!inSpace) out.append(kWs).append("+");
      inSpace = true;
      continue;
    }
    inSpace = false;
    // Each character matches literally or as its percent form, with one %xx per byte of a
    // multi-byte UTF-8 character.
    out.append("(?:").append(RE2::QuoteMeta(re2::StringPiece(ch.data(), ch.size()))).append("|");
    appendPercentForm(out, ch);
    out.append(")");
  }
  if (trailing) out.append(kWs).append("*");
  return out;
}

Redactor outlineRedactor(const std::vector<std::string>& secrets) {
  std::vector<std::string> kept;
  for (const auto& s : secrets) {
    // Secrets of 3 bytes or fewer and secrets that are only white space are ignored; a duplicate
    // is kept only once.
    if (s.size() <= 3 || core::trimSpace(s).empty()) continue;
    if (std::find(kept.begin(), kept.end(), s) != kept.end()) continue;
    kept.push_back(s);
  }
  if (kept.empty()) return [](std::string_view t) { return std::string(t); };
  // Longest first, so a secret that contains a shorter one is replaced whole before the shorter
  // one can split it.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  struct Matcher {
    std::shared_ptr<RE2> re;  // null: match literally
    std::string literal;
  };
  // Shared, so every copy of the returned Redactor uses the same compiled expressions.
  auto matchers = std::make_shared<std::vector<Matcher>>();
  for (const auto& s : kept) {
    RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_shared<RE2>(outlineSecretPattern(s), opts);
    if (re->ok()) {
      matchers->push_back({std::move(re), {}});
    } else {
      matchers->push_back({nullptr, s});
    }
  }
  return [matchers](std::string_view text) {
    std::string out(text);
    for (const auto& m : *matchers) {
      if (m.re) {
        RE2::GlobalReplace(&out, *m.re, kSecretMark);
      } else {
        out = replaceAllLiteral(std::move(out), m.literal);
      }
    }
    return out;
  };
}

std::string outlineCleanText(const Redactor& redact, std::string_view text, size_t limit) {
  const std::string red = redact ? redact(text) : std::string(text);
  std::string spaced = red;
  for (char& c : spaced) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  std::string joined;
  joined.reserve(red.size());
  for (auto piece : core::fields(spaced)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(piece);
  }
  // Cleaning may turn what the redactor did not take for white space (a control
  // character, \v, a no-break space) into a plain space between a secret's words.
  if (redact && joined != red) joined = redact(joined);
  // The limit counts runes, not bytes; a cut result has `limit` runes plus the ellipsis.
  if (core::runeCount(joined) <= limit) return joined;
  std::string cut(core::truncateRunes(joined, limit));
  cut += "…";
  return cut;
}

std::string outlineQuote(const Redactor& redact, std::string_view text) {
  // Escaping comes after cleaning, so the added backslashes do not count toward the 300-rune
  // limit.
  const std::string clean = outlineCleanText(redact, text, kOutlineTextLimit);
  std::string out = "\"";
  for (char c : clean) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace pontis::browser
