// The log form of a command.
#include "exec/log_form.hpp"

#include <re2/re2.h>

#include <fmt/format.h>

#include "core/text.hpp"

namespace pontis::exec {
namespace {

// keyword (=|:|space) value; a value that is itself an option ("sshpass -p
// hunter2") hides the word after it too.
std::string maskKeywordValues(const std::string& in) {
  static const RE2 kKeyword(
      R"re((?i)(pass(word|wd)?|pwd|secret|token|api[_-]?key|apikey|authorization|credential|key)(["']?\s*[=:]\s*|\s+)("[^"]*"|'[^']*'|\S+))re");
  static const RE2 kNext(R"re(^\s+("[^"]*"|'[^']*'|\S+))re");
  std::string out;
  re2::StringPiece rest(in);
  re2::StringPiece m[5];
  // Each match keeps the text before it and the keyword, then replaces separator and value with
  // "=[redacted]": "token: abc" becomes "token=[redacted]".
  while (!rest.empty() && kKeyword.Match(rest, 0, rest.size(), RE2::UNANCHORED, m, 5)) {
    out.append(rest.data(), size_t(m[0].data() - rest.data()));
    out.append(m[1].data(), m[1].size());
    out += "=[redacted]";
    rest.remove_prefix(size_t(m[0].data() + m[0].size() - rest.data()));
    // No word boundary is required, so "sshpass -p hunter2" matches "pass" with value "-p". That
    // value starts with '-', so the next word is hidden too, giving "sshpass=[redacted]
    // [redacted]".
    if (!m[4].empty() && m[4][0] == '-') {
      re2::StringPiece n[2];
      if (kNext.Match(rest, 0, rest.size(), RE2::ANCHOR_START, n, 2)) {
        out += " [redacted]";
        rest.remove_prefix(n[0].size());
      }
    }
  }
  out.append(rest.data(), rest.size());
  return out;
}

}  // namespace

std::string execLogCommand(std::string_view command) {
  static const RE2 kUrlCreds(R"(://[^/\s:@]+:[^/\s@]+@)");
  static const RE2 kScheme(R"re((?i)\b(bearer|basic)\s+[^\s"']+)re");
  // curl -u user:pw, --user user:pw, smbclient -U user%pw
  static const RE2 kUserPass(R"re((^|\s)(-u|-U|--user)(\s+|=)([^\s:%]*[:%])\S+)re");
  // mysql -ppw
  static const RE2 kGluedP(R"re((^|\s)-p\S+)re");
  static const RE2 kLongRun(R"([A-Za-z0-9+/_=\-]{32,})");

  std::string s;
  // Runs of whitespace collapse to single spaces, so the patterns below see one form.
  for (auto f : core::fields(command)) {
    if (!s.empty()) s.push_back(' ');
    s.append(f);
  }
  RE2::GlobalReplace(&s, kUrlCreds, "://[redacted]@");
  RE2::GlobalReplace(&s, kScheme, "\\1 [redacted]");
  // The user part is kept: "-u bob:pw" becomes "-u bob:[redacted]".
  RE2::GlobalReplace(&s, kUserPass, "\\1\\2\\3\\4[redacted]");
  RE2::GlobalReplace(&s, kGluedP, "\\1-p[redacted]");
  s = maskKeywordValues(s);
  // Runs last, so a token of 32 or more such characters is hidden even when no keyword came before
  // it.
  RE2::GlobalReplace(&s, kLongRun, "[redacted]");
  // Counted in characters, not bytes: a 200-character line keeps its first 160 and ends with
  // "…(+40 chars)".
  const size_t n = core::runeCount(s);
  if (n > 160) {
    std::string cut(core::truncateRunes(s, 160));
    cut += fmt::format("…(+{} chars)", n - 160);
    return cut;
  }
  return s;
}

}  // namespace pontis::exec
