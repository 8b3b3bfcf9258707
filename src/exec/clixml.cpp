// PowerShell writes progress as CLIXML blocks on standard error; drop them,
// and turn blocks that carry strings back into text.
#include "exec/clixml.hpp"

#include <re2/re2.h>

#include "core/text.hpp"

namespace pontis::exec {
namespace detail {

// The block is dropped only when it holds a progress object and no string element, and the 9
// characters after every object-type marker read progress"; any other object kind keeps the block.
bool progressOnlyCLIXML(std::string_view block) {
  static constexpr std::string_view kObj = "<Obj S=\"";
  if (block.find("<Obj S=\"progress\"") == std::string_view::npos) return false;
  if (block.find("<S S=\"") != std::string_view::npos) return false;
  for (size_t at = block.find(kObj); at != std::string_view::npos; at = block.find(kObj, at + 1)) {
    if (block.substr(at + kObj.size(), 9) != "progress\"") return false;
  }
  return true;
}

// Two passes: first each _xHHHH_ escape becomes UTF-8, so "_x000A_" gives a newline and a
// surrogate half gives the replacement rune; then the five XML entities are decoded.
std::string decodeCLIXMLString(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string escaped;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '_' && i + 6 < s.size() && s[i + 1] == 'x' && s[i + 6] == '_') {
      int v = 0;
      bool ok = true;
      for (size_t k = 2; k < 6; ++k) {
        const int h = hex(s[i + k]);
        ok = ok && h >= 0;
        v = v * 16 + (h < 0 ? 0 : h);
      }
      // A malformed escape such as "_x00G1_" fails ok and is copied one character at a time
      // instead.
      if (ok) {
        core::appendUtf8(escaped, (v >= 0xD800 && v <= 0xDFFF) ? core::kRuneError : char32_t(v));
        i += 7;
        continue;
      }
    }
    escaped.push_back(s[i++]);
  }
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
  std::string out;
  for (size_t i = 0; i < escaped.size();) {
    bool done = false;
    // Entities are decoded in a single left-to-right pass, so "&amp;lt;" yields "&lt;", not "<".
    if (escaped[i] == '&') {
      for (const auto& [ent, c] : kEntities) {
        if (std::string_view(escaped).substr(i, ent.size()) == ent) {
          out.push_back(c);
          i += ent.size();
          done = true;
          break;
        }
      }
    }
    if (!done) out.push_back(escaped[i++]);
  }
  return out;
}

// Joins the text of every string element, prefixing WARNING: for the warning stream; a block with
// none comes back unchanged, and otherwise "\r\n" is added unless the text already ends in "\n".
std::string clixmlText(std::string_view block) {
  static const RE2 kStr(R"re((?s)<S S="([^"]*)">(.*?)</S>)re");
  std::string out;
  bool any = false;
  re2::StringPiece in(block.data(), block.size());
  re2::StringPiece stream, text;
  while (RE2::FindAndConsume(&in, kStr, &stream, &text)) {
    any = true;
    if (core::asciiLower(std::string_view(stream.data(), stream.size())) == "warning") out += "WARNING: ";
    out += decodeCLIXMLString(std::string_view(text.data(), text.size()));
  }
  if (!any) return std::string(block);
  if (!out.ends_with('\n')) out += "\r\n";
  return out;
}

}  // namespace detail

// A block runs from each CLIXML header to the next "</Objs>"; text between blocks is kept and line
// breaks right after a block are dropped, while an unterminated block is left as is, with
// everything after it.
std::string stripProgressCLIXML(std::string_view output) {
  static constexpr std::string_view kStart = "#< CLIXML", kEnd = "</Objs>";
  std::string out;
  std::string_view rest = output;
  while (true) {
    const size_t start = rest.find(kStart);
    if (start == std::string_view::npos) break;
    const size_t end = rest.find(kEnd, start);
    if (end == std::string_view::npos) break;
    const auto block = rest.substr(start, end + kEnd.size() - start);
    out.append(rest.substr(0, start));
    if (!detail::progressOnlyCLIXML(block)) out += detail::clixmlText(block);
    rest.remove_prefix(end + kEnd.size());
    while (!rest.empty() && (rest.front() == '\r' || rest.front() == '\n')) rest.remove_prefix(1);
  }
  out.append(rest);
  return out;
}

}  // namespace pontis::exec
