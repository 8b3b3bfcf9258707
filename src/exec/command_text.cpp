// Reading commands for the safety rules.
#include "exec/command_text.hpp"

#include <array>

#include "core/text.hpp"

namespace pontis::exec {
namespace {

bool isOperator(char c) {
  switch (c) {
    case ';':
    case '&':
    case '|':
    case '(':
    case ')':
    case '{':
    case '}':
    case '`':
    case '\n':
    case '\r': return true;
    default: return false;
  }
}

std::string withoutQuoting(std::string_view w) {
  std::string out;
  out.reserve(w.size());
  for (char c : w) {
    if (c != '"' && c != '\'' && c != '\\') out.push_back(c);
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::string normalizeCommand(std::string_view command) {
  std::string out;
  for (auto f : core::fields(command)) {
    if (!out.empty()) out.push_back(' ');
    out += core::asciiLower(f);
  }
  return out;
}

std::vector<std::string> execFields(std::string_view normalized) {
  std::vector<std::string> out;
  for (auto f : core::fields(normalized)) {
    while (!f.empty() && (f.back() == ';' || f.back() == '&' || f.back() == '|' || f.back() == ')')) f.remove_suffix(1);
    while (!f.empty() && (f.front() == '"' || f.front() == '\'')) f.remove_prefix(1);
    while (!f.empty() && (f.back() == '"' || f.back() == '\'')) f.remove_suffix(1);
    out.emplace_back(f);
  }
  return out;
}

bool isWipeTarget(std::string_view field) {
  static constexpr std::array<std::string_view, 14> kTargets = {
      "/",      "~",       "/*",      "/.",       "~/",        "~/*",           "$home",
      "$home/", "$home/*", "${home}", "${home}/", "${home}/*", "%userprofile%", "$env:userprofile"};
  if (field.empty() || field.size() > 16) return false;
  for (auto t : kTargets) {
    if (field == t) return true;
  }
  return false;
}

std::vector<Segment> shellSegments(std::string_view command) {
  std::vector<Segment> out;
  Segment cur;
  auto flush = [&] {
    if (!cur.words.empty()) out.push_back(std::move(cur));
    cur = Segment{};
  };
  size_t i = 0;
  bool unclosed = false;
  while (i < command.size()) {
    const char c = command[i];
    if (isOperator(c)) {
      flush();
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\v' || c == '\f') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < command.size() && !isOperator(command[j]) && command[j] != ' ' && command[j] != '\t' &&
           command[j] != '\v' && command[j] != '\f') {
      // ${NAME} is one word, not a group of commands.
      if (!unclosed && command[j] == '$' && j + 1 < command.size() && command[j + 1] == '{') {
        const size_t close = command.find('}', j);
        if (close != std::string_view::npos) {
          j = close + 1;
          continue;
        }
        unclosed = true;  // no later "${" can close either
      }
      ++j;
    }
    std::string word = withoutQuoting(command.substr(i, j - i));
    if (!word.empty()) {
      cur.words.push_back(core::asciiLower(word));
      cur.original.push_back(std::move(word));
    }
    i = j;
  }
  flush();
  return out;
}

std::string_view programName(std::string_view word) {
  const size_t slash = word.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == word.size()) return word;
  return word.substr(slash + 1);
}

Target classifyTarget(std::string_view word) {
  if (word.empty()) return Target::kNone;
  if (word == "/") return Target::kBareRoot;
  if (word == "." || word == "./" || word == "*" || word == "./*" || word == "./." || word == ".//*")
    return Target::kCwd;
  if (word == "%userprofile%" || word == "$env:userprofile") return Target::kHome;

  // Where the path starts, and the rest of it.
  enum class Base { kRoot, kHome } base;
  std::string_view rest;
  if (word.front() == '/') {
    base = Base::kRoot;
    rest = word;
  } else if (word.front() == '~') {
    base = Base::kHome;
    const size_t slash = word.find('/');
    rest = slash == std::string_view::npos ? std::string_view{} : word.substr(slash);
  } else if (startsWith(word, "${home}")) {
    base = Base::kHome;
    rest = word.substr(7);
  } else if (startsWith(word, "$home")) {
    base = Base::kHome;
    rest = word.substr(5);
    if (!rest.empty() && rest.front() != '/') return Target::kNone;  // $HOMEDIR is another variable
  } else {
    return Target::kNone;
  }

  // Path elements, with "." and empty ones dropped and ".." applied; a last
  // "*" stands for everything in the directory, so it changes nothing here.
  std::vector<std::string_view> parts;
  bool aboveHome = false;
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    const auto p = rest.substr(i, j - i);
    if (p == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      } else if (base == Base::kHome) {
        aboveHome = true;
      }
    } else if (!p.empty() && p != ".") {
      parts.push_back(p);
    }
    i = j + 1;
  }
  if (!parts.empty() && parts.back() == "*") parts.pop_back();
  if (parts.size() > 2) return Target::kNone;

  if (base == Base::kHome) {
    if (aboveHome) return parts.empty() ? Target::kSystem : Target::kNone;
    return parts.empty() ? Target::kHome : Target::kNone;
  }
  if (parts.empty()) return Target::kRoot;
  const auto top = parts.front();
  if (parts.size() == 2) return top == "home" ? Target::kHome : Target::kNone;
  if (top == "root") return Target::kHome;
  static constexpr std::array<std::string_view, 7> kSystemDirs = {"etc", "usr", "boot", "var", "home", "bin", "sbin"};
  for (auto d : kSystemDirs) {
    if (top == d) return Target::kSystem;
  }
  if (startsWith(top, "lib")) return Target::kSystem;
  return Target::kNone;
}

bool isBlockDevice(std::string_view word) {
  if (!startsWith(word, "/dev/")) return false;
  const auto d = word.substr(5);
  auto digitAt = [&](size_t n) { return d.size() > n && d[n] >= '0' && d[n] <= '9'; };
  auto letterAt = [&](size_t n) { return d.size() > n && d[n] >= 'a' && d[n] <= 'z'; };
  if (startsWith(d, "sd") || startsWith(d, "vd") || startsWith(d, "hd")) return letterAt(2);
  if (startsWith(d, "xvd")) return letterAt(3);
  if (startsWith(d, "nvme")) return digitAt(4);
  if (startsWith(d, "mmcblk")) return digitAt(6);
  if (startsWith(d, "dm-")) return digitAt(3);
  if (startsWith(d, "md")) return digitAt(2) || (d.size() > 3 && d[2] == '/');
  if (startsWith(d, "loop")) return digitAt(4);
  if (startsWith(d, "nbd")) return digitAt(3);
  return startsWith(d, "mapper/") || startsWith(d, "disk/by-");
}

}  // namespace pontis::exec
