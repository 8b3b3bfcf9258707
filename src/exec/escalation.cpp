// Unix privilege escalation. A program only counts where the shell would run
// it: "echo sudo" or "man su" name it without running it.
#include "exec/escalation.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <vector>

#include "exec/command_text.hpp"

namespace pontis::exec {
namespace {

using Words = std::vector<std::string>;

bool oneOf(std::string_view w, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

bool startsWithAny(std::string_view w, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes) {
    if (w.starts_with(p)) return true;
  }
  return false;
}

// NAME=value before a command.
bool isAssignment(std::string_view w) {
  const size_t eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (size_t i = 0; i < eq; ++i) {
    const char c = w[i];
    const bool ok = c == '_' || (c >= 'a' && c <= 'z') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool isKeyword(std::string_view w) {
  return oneOf(w, {"if", "then", "else", "elif", "do", "while", "until", "!", "{", "}"});
}

// A program that runs the rest of its words as a command, with the options
// that take a separate value and how many plain words come before the command.
struct Wrapper {
  std::string_view name;
  std::initializer_list<std::string_view> optionsWithValue;
  int positional = 0;
};

const Wrapper* wrapperFor(std::string_view prog) {
  static const std::array<Wrapper, 15> kWrappers = {{
      {"eval", {}, 0},
      {"env", {"-u", "--unset", "-C", "--chdir", "-S", "--split-string"}, 0},
      {"nice", {"-n", "--adjustment"}, 0},
      {"nohup", {}, 0},
      {"setsid", {}, 0},
      {"builtin", {}, 0},
      {"exec", {"-a"}, 0},
      {"time", {"-f", "--format", "-o", "--output"}, 0},
      {"stdbuf", {"-i", "-o", "-e"}, 0},
      {"ionice", {"-c", "-n", "--class", "--classdata"}, 0},
      {"timeout", {"-s", "--signal", "-k", "--kill-after"}, 1},
      {"xargs", {"-I", "-n", "-P", "-d", "-a", "-s", "-L", "-E", "--max-args", "--max-procs", "--delimiter"}, 0},
      {"watch", {"-n", "--interval"}, 0},
      {"busybox", {}, 0},
      {"unbuffer", {}, 0},
  }};
  for (const auto& w : kWrappers) {
    if (w.name == prog) return &w;
  }
  return nullptr;
}

bool isShell(std::string_view prog) { return oneOf(prog, {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash"}); }

// "-c", or a cluster that holds it ("-lc", "-ec").
bool isDashC(std::string_view w) { return w.size() >= 2 && w[0] == '-' && w[1] != '-' && w.find('c') != w.npos; }

// The positions in a simple command where a program is run, following
// wrappers, "sh -c" and find's -exec into the command they run. Each position
// is followed once and find's words are read once, so the walk stays linear.
struct Walk {
  const Segment& s;
  std::vector<size_t> starts;
  std::vector<bool> seen;
  bool findRead = false;  // a find nearer the start already read every later -exec
};

// Follows one command from position i; what it runs in turn goes to `next`.
void commandStarts(Walk& walk, size_t i, std::vector<size_t>& next) {
  const Segment& s = walk.s;
  const Words& w = s.words;
  while (i < w.size()) {
    if (walk.seen[i]) return;
    walk.seen[i] = true;
    if (isAssignment(w[i]) || isKeyword(w[i])) {
      ++i;
      continue;
    }
    walk.starts.push_back(i);
    const std::string_view prog = programName(w[i]);
    if (prog == "command") {
      ++i;
      while (i < w.size() && s.original[i].starts_with('-')) {
        if (s.original[i] == "-v" || s.original[i] == "-V") return;  // only looks the name up
        ++i;
      }
      continue;
    }
    if (const Wrapper* wr = wrapperFor(prog)) {
      ++i;
      while (i < w.size() && s.original[i].starts_with('-') && s.original[i] != "-") {
        const bool takesValue = oneOf(s.original[i], wr->optionsWithValue);
        if (s.original[i] == "--") {
          ++i;
          break;
        }
        i += takesValue ? 2 : 1;
      }
      for (int p = 0; p < wr->positional && i < w.size(); ++p) ++i;
      continue;
    }
    if (isShell(prog)) {
      for (size_t j = i + 1; j < w.size(); ++j) {
        if (isDashC(s.original[j])) {
          next.push_back(j + 1);
          break;
        }
      }
    }
    if (prog == "find" && !walk.findRead) {
      walk.findRead = true;
      for (size_t j = i + 1; j < w.size(); ++j) {
        if (oneOf(w[j], {"-exec", "-execdir", "-ok", "-okdir"})) next.push_back(j + 1);
      }
    }
    return;
  }
}

// Every argument is one that only prints something (and there is one).
bool onlyInfo(const Segment& s, size_t at, size_t end, std::initializer_list<std::string_view> info) {
  if (at + 1 >= end) return false;
  for (size_t i = at + 1; i < end; ++i) {
    if (!oneOf(s.original[i], info)) return false;
  }
  return true;
}

bool anyArg(const Segment& s, size_t at, size_t end, bool (*pred)(std::string_view)) {
  for (size_t i = at + 1; i < end; ++i) {
    if (pred(s.original[i])) return true;
  }
  return false;
}

// setpriv changing ids or groups, or adding capabilities.
bool setprivGains(std::string_view a) {
  if (startsWithAny(a, {"--reuid", "--regid", "--ruid", "--euid", "--rgid", "--egid", "--clear-groups", "--keep-groups",
                        "--init-groups", "--groups"})) {
    return true;
  }
  return startsWithAny(a, {"--inh-caps", "--ambient-caps", "--bounding-set"}) && a.find('+') != a.npos;
}

bool capshGains(std::string_view a) {
  return startsWithAny(
      a, {"--user", "--uid", "--gid", "--groups", "--caps", "--inh", "--addamb", "--iab", "--secbits", "--keep"});
}

// A path of the files that say who may gain rights, in any spelling of the
// directories ("/etc//sudoers", "/etc/./polkit-1").
bool isRightsPath(std::string_view word) {
  std::string p;
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] == '/' && !p.empty() && p.back() == '/') continue;
    if (word[i] == '.' && !p.empty() && p.back() == '/' && (i + 1 == word.size() || word[i + 1] == '/')) {
      ++i;  // "/./"
      continue;
    }
    p.push_back(word[i]);
  }
  return p.starts_with("/etc/sudoers") || p == "/etc/polkit-1" || p.starts_with("/etc/polkit-1/") ||
         p.starts_with("/usr/share/polkit-1/rules.d");
}

bool isEditor(std::string_view prog) {
  return oneOf(prog, {"vi", "vim", "nvim", "nano", "pico", "emacs", "ed", "ex", "joe", "micro", "gedit", "kate",
                      "mousepad", "xed", "gnome-text-editor"});
}

// A program that writes one of its path arguments, told a rights path.
bool writesRightsFile(const Segment& s, size_t at, size_t end) {
  const std::string_view prog = programName(s.words[at]);
  std::vector<std::string_view> plain;
  bool inPlace = false;
  for (size_t i = at + 1; i < end; ++i) {
    const std::string_view a = s.words[i];
    if (a.starts_with("of=") && isRightsPath(a.substr(3)) && prog == "dd") return true;
    if ((a.starts_with("--target-directory=") && isRightsPath(a.substr(19))) ||
        (a == "-t" && i + 1 < end && isRightsPath(s.words[i + 1]))) {
      if (oneOf(prog, {"cp", "mv", "install", "ln"})) return true;
    }
    if (a.starts_with("--in-place") || (a.size() >= 2 && a[0] == '-' && a[1] != '-' && a.find('i') != a.npos)) {
      inPlace = true;
    }
    if (!a.starts_with('-')) plain.push_back(a);
  }
  auto anyPlain = [&] { return std::any_of(plain.begin(), plain.end(), isRightsPath); };
  if (oneOf(prog, {"tee", "truncate", "touch", "chmod", "chown", "chgrp", "rm", "unlink", "mkdir", "shred", "mv"}) ||
      isEditor(prog)) {
    return anyPlain();
  }
  if (oneOf(prog, {"cp", "install", "ln", "rsync"})) return !plain.empty() && isRightsPath(plain.back());
  if (oneOf(prog, {"sed", "perl"})) return inPlace && anyPlain();
  return false;
}

// The command at `at`, its arguments running up to `end`.
std::string_view escalationAt(const Segment& s, size_t at, size_t end) {
  const std::string_view prog = programName(s.words[at]);
  if (prog == "sudo") {
    // Version, help and forgetting the cached password run nothing as root.
    return onlyInfo(s, at, end, {"--version", "-V", "--help", "-h", "-k", "-K"}) ? "" : "sudo";
  }
  if (prog == "sudoedit") return "sudoedit";
  if (prog == "su") return onlyInfo(s, at, end, {"--version", "-V", "--help", "-h"}) ? "" : "su";
  if (prog == "pkexec") return onlyInfo(s, at, end, {"--version", "--help"}) ? "" : "pkexec";
  if (prog == "doas") return "doas";
  if (prog == "run0") return onlyInfo(s, at, end, {"--version", "-h", "--help"}) ? "" : "run0";
  if (prog == "systemd-run") {
    const bool user = anyArg(s, at, end, [](std::string_view a) { return a == "--user"; });
    return user || onlyInfo(s, at, end, {"--version", "-h", "--help"}) ? "" : "systemd-run in the system manager";
  }
  if (prog == "setpriv") return anyArg(s, at, end, setprivGains) ? "setpriv changing ids or adding capabilities" : "";
  if (prog == "capsh") return anyArg(s, at, end, capshGains) ? "capsh changing ids or capabilities" : "";
  if (prog == "chroot") return onlyInfo(s, at, end, {"--version", "--help"}) ? "" : "chroot";
  if (prog == "visudo") {
    const bool check = anyArg(s, at, end, [](std::string_view a) { return a == "-c" || a == "--check"; });
    return check || onlyInfo(s, at, end, {"--version", "-V", "--help", "-h"}) ? "" : "visudo";
  }
  if (writesRightsFile(s, at, end)) return "a write to sudoers or polkit rules";
  return "";
}

// "> /etc/sudoers.d/x", ">>/etc/polkit-1/rules.d/y", "&> …", quotes ignored.
bool redirectsIntoRightsFile(std::string_view command) {
  std::string t;
  for (char c : command) {
    if (c != '"' && c != '\'' && c != '\\') t.push_back(c);
  }
  for (size_t i = t.find('>'); i != std::string::npos; i = t.find('>', i + 1)) {
    size_t j = i + 1;
    while (j < t.size() && (t[j] == '>' || t[j] == '|' || t[j] == ' ' || t[j] == '\t')) ++j;
    size_t end = j;
    while (end < t.size() && t[end] != ' ' && t[end] != '\t' && t[end] != ';' && t[end] != '&' && t[end] != '|' &&
           t[end] != ')' && t[end] != '\n') {
      ++end;
    }
    if (isRightsPath(std::string_view(t).substr(j, end - j))) return true;
  }
  return false;
}

}  // namespace

std::string_view unixEscalationFor(std::string_view command) {
  for (const auto& seg : shellSegments(command)) {
    Walk walk{seg, {}, std::vector<bool>(seg.words.size(), false)};
    std::vector<size_t> pending = {0};
    while (!pending.empty()) {
      const size_t at = pending.back();
      pending.pop_back();
      commandStarts(walk, at, pending);
    }
    // A command's arguments end where the next command it runs begins.
    std::sort(walk.starts.begin(), walk.starts.end());
    for (size_t k = 0; k < walk.starts.size(); ++k) {
      const size_t end = k + 1 < walk.starts.size() ? walk.starts[k + 1] : seg.words.size();
      if (auto why = escalationAt(seg, walk.starts[k], end); !why.empty()) return why;
    }
  }
  if (redirectsIntoRightsFile(command)) return "a write to sudoers or polkit rules";
  return "";
}

}  // namespace pontis::exec
