// How the safety rules read a command: the normalised text, its fields, and
// the shell pieces (segments, program words, path targets) of the Linux rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pontis::exec {

// Lower-cased, white space runs joined into single spaces, trimmed.
std::string normalizeCommand(std::string_view command);

// The normalised text split at spaces; each field without trailing ";&|)"
// and then without leading and trailing quotes.
std::vector<std::string> execFields(std::string_view normalized);

// The fixed list of whole-directory targets (home, root, user profile).
bool isWipeTarget(std::string_view field);

// One simple command between shell operators (; & | ( ) { } ` and line
// ends), as words with every quote and backslash removed.
struct Segment {
  std::vector<std::string> words;     // lower case
  std::vector<std::string> original;  // same words, case kept
};
std::vector<Segment> shellSegments(std::string_view command);

// The program a word names: its last path element ("/usr/bin/rm" → "rm").
std::string_view programName(std::string_view word);

// What a path argument would destroy if removed recursively.
enum class Target {
  kNone,
  kBareRoot,  // "/" written exactly so
  kRoot,      // the root in any other spelling: "/*", "//", "/."
  kHome,      // a home directory: "~", "~user", "$HOME", "/home/user", "/root", with "/" or "/*"
  kCwd,       // where commands start (the home directory): ".", "./", "*", "./*"
  kSystem,    // a top-level system directory: /etc, /usr, /boot, /var, /home, /lib*, /bin, /sbin
};
Target classifyTarget(std::string_view word);

// "/dev/sda", "/dev/nvme0n1p1", "/dev/mapper/x", "/dev/disk/by-id/x", …
bool isBlockDevice(std::string_view word);

}  // namespace pontis::exec
