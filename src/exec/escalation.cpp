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
// wrappers, "sh -c" and find's -exec into the command they run.
void commandStarts(const Segment& s, size_t i, std::vector<size_t>& starts, int depth) {
  const Words& w = s.words;
  while (i < w.size()) {
    if (isAssignment(w[i]) || isKeyword(w[i])) {
      ++i;
      continue;
    }
    starts.push_back(i);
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
    if (depth < 8) {
      for (size_t j = i + 1; j < w.size(); ++j) {
        if (isShell(prog) && isDashC(s.original[j])) {
          commandStarts(s, j + 1, starts, depth + 1);
          break;
        }
        if (prog == "find" && oneOf(w[j], {"-exec", "-execdir", "-ok", "-okdir"})) {
          commandStarts(s, j + 1, starts, depth + 1);
        }
      }
    }
    return;
  }
}

// Every argument is one that only prints something (and there is one).
bool onlyInfo(const Segment& s, size_t at, std::initializer_list<std::string_view> info) {
  if (at + 1 >= s.original.size()) return false;
  for (size_t i = at + 1; i < s.original.size(); ++i) {
    if (!oneOf(s.original[i], info)) return false;
  }
  return true;
}

bool anyArg(const Segment& s, size_t at, bool (*pred)(std::string_view)) {
  for (size_t i = at + 1; i < s.original.size(); ++i) {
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
bool writesRightsFile(const Segment& s, size_t at) {
  const std::string_view prog = programName(s.words[at]);
  std::vector<std::string_view> plain;
  bool inPlace = false;
  for (size_t i = at + 1; i < s.words.size(); ++i) {
    const std::string_view a = s.words[i];
    if (a.starts_with("of=") && isRightsPath(a.substr(3)) && prog == "dd") return true;
    if ((a.starts_with("--target-directory=") && isRightsPath(a.substr(19))) ||
        (a == "-t" && i + 1 < s.words.size() && isRightsPath(s.words[i + 1]))) {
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

std::string_view escalationAt(const Segment& s, size_t at) {
  const std::string_view prog = programName(s.words[at]);
  if (prog == "sudo") {
    // Version, help and forgetting the cached password run nothing as root.
    return onlyInfo(s, at, {"--version", "-V", "--help", "-h", "-k", "-K"}) ? "" : "sudo";
  }
  if (prog == "sudoedit") return "sudoedit";
  if (prog == "su") return onlyInfo(s, at, {"--version", "-V", "--help", "-h"}) ? "" : "su";
  if (prog == "pkexec") return onlyInfo(s, at, {"--version", "--help"}) ? "" : "pkexec";
  if (prog == "doas") return "doas";
  if (prog == "run0") return onlyInfo(s, at, {"--version", "-h", "--help"}) ? "" : "run0";
  if (prog == "systemd-run") {
    const bool user = anyArg(s, at, [](std::string_view a) { return a == "--user"; });
    return user || onlyInfo(s, at, {"--version", "-h", "--help"}) ? "" : "systemd-run in the system manager";
  }
  if (prog == "setpriv") return anyArg(s, at, setprivGains) ? "setpriv changing ids or adding capabilities" : "";
  if (prog == "capsh") return anyArg(s, at, capshGains) ? "capsh changing ids or capabilities" : "";
  if (prog == "chroot") return onlyInfo(s, at, {"--version", "--help"}) ? "" : "chroot";
  if (prog == "visudo") {
    const bool check = anyArg(s, at, [](std::string_view a) { return a == "-c" || a == "--check"; });
    return check || onlyInfo(s, at, {"--version", "-V", "--help", "-h"}) ? "" : "visudo";
  }
  if (writesRightsFile(s, at)) return "a write to sudoers or polkit rules";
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
    std::vector<size_t> starts;
    commandStarts(seg, 0, starts, 0);
    for (size_t at : starts) {
      if (auto why = escalationAt(seg, at); !why.empty()) return why;
    }
  }
  if (redirectsIntoRightsFile(command)) return "a write to sudoers or polkit rules";
  return "";
}

}  // namespace pontis::exec
