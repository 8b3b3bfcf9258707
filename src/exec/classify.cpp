// The command classifiers. The catastrophic rules are one table: each row
// names what it guards against and lists commands it catches (the tests hold
// every row to its examples).
#include "exec/classify.hpp"

#include <re2/re2.h>

#include <array>

#include "exec/command_text.hpp"
#include "exec/escalation.hpp"

namespace pontis::exec {
namespace {

using Examples = std::span<const std::string_view>;

// One command as every rule reads it.
struct Parsed {
  // A view of the text as passed in, so a Parsed must not outlive the caller's string.
  std::string_view raw;
  // The normalised text that the substring and pattern rules search; when it is empty,
  // catastrophicRuleFor reports no rule at all.
  std::string norm;
  // execFields of norm. parse fills it after norm is built and it is read by the PowerShell,
  // drive-root and find-root parts.
  std::vector<std::string> fields;
  // shellSegments of the raw command, not of norm, read by the per-segment rules through
  // anySegment.
  std::vector<Segment> segments;
};

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Exact comparison against each word, with no program-name unwrapping, unlike hasProgram.
bool hasWord(const Segment& s, std::string_view w) {
  for (const auto& x : s.words) {
    if (x == w) return true;
  }
  return false;
}

// A word naming the program, in any spelling: "rm", "/bin/rm", "\rm", "'rm'".
bool hasProgram(const Segment& s, std::string_view prog) {
  for (const auto& x : s.words) {
    if (programName(x) == prog) return true;
  }
  return false;
}

// "-rf", "-R", "--recursive" (lower case); `letter` inside a single-dash cluster.
bool hasFlag(const std::vector<std::string>& words, char letter, std::string_view longName) {
  // A word equal to longName counts; otherwise any single-dash word holding letter anywhere does,
  // so "-rf" answers yes for both 'r' and 'f', while "-" alone and any "--" word never match a
  // letter.
  for (const auto& w : words) {
    if (w == longName) return true;
    if (w.size() >= 2 && w[0] == '-' && w[1] != '-' && w.find(letter) != std::string::npos) return true;
  }
  return false;
}

// Every word of the segment is classified, the program word included, and the first word whose
// kind is in the list answers yes.
bool anyTarget(const Segment& s, std::initializer_list<Target> kinds) {
  for (const auto& w : s.words) {
    const Target t = classifyTarget(w);
    for (auto k : kinds) {
      if (t == k) return true;
    }
  }
  return false;
}

// Stops at the first segment that satisfies pred; a command with no segments answers no.
bool anySegment(const Parsed& p, bool (*pred)(const Segment&)) {
  for (const auto& s : p.segments) {
    if (pred(s)) return true;
  }
  return false;
}

// ---- the rules ----

bool fixedTexts(const Parsed& p) {
  // Plain substrings of norm, so they also fire inside quoted text or echo arguments, as the "echo
  // mkfs" example shows.
  static constexpr std::array<std::string_view, 12> kTexts = {
      "mkfs",     ":(){",       "cipher /w",     "cipher.exe /w", "> /dev/sd",       "> /dev/nvme",
      ">/dev/sd", ">/dev/nvme", "format-volume", "clear-disk",    "bcdedit /delete", "bcdedit.exe /delete"};
  for (auto t : kTexts) {
    if (contains(p.norm, t)) return true;
  }
  return false;
}

bool formatDrive(const Parsed& p) {
  // "format" must not follow a letter, digit, underscore, dot or dash, so "reformat" does not
  // match; then an optional .com or .exe, any number of " /switch" words, and a drive letter with
  // an optional backslash ending at a space or the end: "format.com /q c:" matches.
  static const RE2 kPattern(R"((^|[^a-z0-9_.\-])format(\.com|\.exe)?( /\S+)* [a-z]:\\?( |$))");
  return RE2::PartialMatch(p.norm, kPattern);
}

bool rawDeviceWrite(const Parsed& p) {
  // An of= whose value, quoted or not, starts with /dev/ and a letter, as in "of=/dev/disk2" or
  // "of='/dev/vda'".
  static const RE2 kPattern(R"(of=["']?/dev/[a-z])");
  return RE2::PartialMatch(p.norm, kPattern);
}

bool systemHiveDelete(const Parsed& p) {
  // reg or reg.exe, delete, then the machine hive in either spelling followed by \system; the
  // match is partial, so deeper keys such as \system\x count too.
  static const RE2 kPattern(R"(reg(\.exe)? delete ["']?(hklm|hkey_local_machine)\\system)");
  return RE2::PartialMatch(p.norm, kPattern);
}

// Both words anywhere in the text, in either order and in any segment, so "echo clean | diskpart"
// counts.
bool diskpartClean(const Parsed& p) { return contains(p.norm, "diskpart") && contains(p.norm, "clean"); }
bool shadowsDelete(const Parsed& p) {
  return contains(p.norm, "vssadmin") && contains(p.norm, "delete") && contains(p.norm, "shadows");
}
bool shadowcopyDelete(const Parsed& p) { return contains(p.norm, "shadowcopy") && contains(p.norm, "delete"); }
// Five independent substrings, so switch order does not matter, and they need not belong to the
// same command.
bool windowsDirDelete(const Parsed& p) {
  return contains(p.norm, "del ") && contains(p.norm, "/f") && contains(p.norm, "/s") && contains(p.norm, "/q") &&
         contains(p.norm, "c:\\windows");
}
// These four adapt the public helpers below to the Row signature, passing them norm or fields from
// the one parse.
bool encodedPowerShell(const Parsed& p) { return isEncodedPowerShell(p.norm, p.fields); }
bool driveRootWipe(const Parsed& p) { return isDriveRootWipe(p.fields); }
bool findDeleteRoot(const Parsed& p) { return isFindDeleteRoot(p.fields); }
bool rootWipe(const Parsed& p) { return isRootWipe(p.norm); }

// Any occurrence of the long flag counts, whatever the program, as the chown example shows.
bool noPreserveRoot(const Parsed& p) { return contains(p.norm, "--no-preserve-root"); }

// rm -r[f] in any segment, spelled any way, on a directory that holds everything.
bool removeWipe(const Parsed& p) {
  return anySegment(p, [](const Segment& s) {
    // rm and a recursive flag must sit in the same segment; "sudo rm" passes because hasProgram
    // looks at every word, not only the first.
    if (!hasProgram(s, "rm") || !hasFlag(s.words, 'r', "--recursive")) return false;
    if (hasFlag(s.words, 'f', "--force")) {
      // With force, a bare "/" and the current directory also count, so "rm -rf ." is caught while
      // "rm -r ." is not.
      return anyTarget(s, {Target::kBareRoot, Target::kRoot, Target::kHome, Target::kCwd, Target::kSystem});
    }
    // Without -f only a bare "/" is left to rm's own refusal.
    return anyTarget(s, {Target::kRoot, Target::kHome, Target::kSystem});
  });
}

// Tests that limit which files find matches; any one of them, anywhere after find, keeps a
// starting-directory find from counting as a wipe.
bool isFindNarrowing(std::string_view w) {
  static constexpr std::array<std::string_view, 28> kTests = {
      "-name",   "-iname", "-path",   "-ipath", "-wholename", "-iwholename", "-regex",
      "-iregex", "-lname", "-ilname", "-newer", "-newermt",   "-mtime",      "-mmin",
      "-atime",  "-amin",  "-ctime",  "-cmin",  "-size",      "-empty",      "-user",
      "-group",  "-uid",   "-gid",    "-perm",  "-inum",      "-samefile",   "-links"};
  for (auto t : kTests) {
    if (w == t) return true;
  }
  return false;
}

// find with -delete or -exec rm over root, a home or a system directory; over
// the starting directory (the default) when nothing narrows what it matches.
bool findWipe(const Parsed& p) {
  return anySegment(p, [](const Segment& s) {
    // Index of the first word whose program name is find, so words before it such as sudo are
    // skipped.
    size_t at = 0;
    while (at < s.words.size() && programName(s.words[at]) != "find") ++at;
    if (at == s.words.size()) return false;
    bool deletes = false, narrowed = false;
    // Every later word is scanned; an -exec style action counts only when the very next word is
    // rm, so "-exec sh -c rm" does not.
    for (size_t i = at + 1; i < s.words.size(); ++i) {
      const auto& w = s.words[i];
      if (w == "-delete") deletes = true;
      if ((w == "-exec" || w == "-execdir" || w == "-ok" || w == "-okdir") && i + 1 < s.words.size() &&
          programName(s.words[i + 1]) == "rm") {
        deletes = true;
      }
      if (isFindNarrowing(w)) narrowed = true;
    }
    if (!deletes) return false;
    bool cwd = true;  // no starting point given: find starts in the current directory
    // Start points are the words right after find, up to the first word beginning with "-" or a
    // "!"; "find -exec rm -f {} +" has none and keeps cwd true.
    for (size_t i = at + 1; i < s.words.size() && !s.words[i].starts_with('-') && s.words[i] != "!"; ++i) {
      const Target t = classifyTarget(s.words[i]);
      // A root, home or system start point decides at once, whether or not the search is narrowed:
      // "find /etc -name x -delete" counts.
      if (t == Target::kBareRoot || t == Target::kRoot || t == Target::kHome || t == Target::kSystem) return true;
      // cwd takes the kind of the last start point only, so an earlier "." is forgotten when a
      // later start point is of another kind.
      cwd = t == Target::kCwd;
    }
    // A starting-directory find counts only when no narrowing test was seen, so "find . -name x
    // -delete" is left alone.
    return cwd && !narrowed;
  });
}

// Writing a block device through a redirection, tee or cp.
bool blockDeviceWrite(const Parsed& p) {
  // ">" optionally followed by ">" or "|", then spaces, then a disk-like device name under /dev/;
  // this covers appends (">>") and forced overwrites (">|").
  static const RE2 kRedirect(
      R"(>[>|]?\s*/dev/(sd[a-z]|vd[a-z]|xvd[a-z]|hd[a-z]|nvme[0-9]|mmcblk[0-9]|dm-[0-9]|md[0-9]|md/|mapper/|disk/by-|loop[0-9]|nbd[0-9]))");
  // Quotes and backslashes are dropped from a copy first, so "> '/dev/sda'" still meets the
  // pattern; the copy is used for this redirection check only.
  std::string unquoted;
  for (char c : p.norm) {
    if (c != '"' && c != '\'' && c != '\\') unquoted.push_back(c);
  }
  if (RE2::PartialMatch(unquoted, kRedirect)) return true;
  return anySegment(p, [](const Segment& s) {
    bool afterTee = false, afterCp = false;
    for (size_t i = 0; i < s.words.size(); ++i) {
      const auto& w = s.words[i];
      // Once tee has been seen, any later block-device word in the segment counts, wherever it
      // stands among tee's arguments.
      if (afterTee && isBlockDevice(w)) return true;
      // cp -t or --target-directory names the destination before the sources, so the word right
      // after it is the one checked.
      if (afterCp && (w == "-t" || w == "--target-directory") && i + 1 < s.words.size() &&
          isBlockDevice(s.words[i + 1])) {
        return true;
      }
      const auto prog = programName(w);
      if (prog == "tee") afterTee = true;
      if (prog == "cp") {
        // cp with at least two more words whose last word is a block device: for "cp x /dev/nbd0",
        // i is 0 and the size is 3, so 0 + 2 < 3 holds.
        if (i + 2 < s.words.size() && isBlockDevice(s.words.back())) return true;
        afterCp = true;
      }
    }
    return false;
  });
}

bool anyBlockDevice(const Segment& s) {
  for (const auto& w : s.words) {
    if (isBlockDevice(w)) return true;
  }
  return false;
}

// Programs that make a file system, wipe signatures or partition tables,
// or discard a device, named without "mkfs".
bool diskTool(const Parsed& p) {
  return anySegment(p, [](const Segment& s) {
    // These programs count by name alone, whatever their arguments.
    for (auto prog : {"mke2fs", "mkswap", "mkdosfs", "mkntfs", "mkexfatfs", "blkdiscard"}) {
      if (hasProgram(s, prog)) return true;
    }
    if (hasProgram(s, "wipefs") && hasFlag(s.words, 'a', "--all")) return true;
    // shred counts only when a block-device word is in the same segment, so shredding an ordinary
    // file passes.
    if (hasProgram(s, "shred") && anyBlockDevice(s)) return true;
    // --zap is tested as an exact word because only --zap-all and the z letter go through hasFlag.
    if (hasProgram(s, "sgdisk") &&
        (hasFlag(s.words, 'z', "--zap-all") || hasFlag(s.words, 'o', "--clear") || hasWord(s, "--zap"))) {
      return true;
    }
    if (hasProgram(s, "parted") && (hasWord(s, "mklabel") || hasWord(s, "mktable"))) return true;
    if (hasProgram(s, "sfdisk") && hasWord(s, "--delete")) return true;
    if (hasProgram(s, "cryptsetup") && (hasWord(s, "luksformat") || hasWord(s, "erase") || hasWord(s, "lukserase"))) {
      return true;
    }
    if (hasProgram(s, "nvme") && (hasWord(s, "format") || hasWord(s, "sanitize"))) return true;
    // -b only picks an entry; -B deletes it, so case matters here.
    if (hasProgram(s, "efibootmgr") && (hasFlag(s.original, 'B', "--delete-bootnum"))) return true;
    return false;
  });
}

// chmod, chown or chgrp -R over root, a home or a system directory.
bool recursiveOwnershipChange(const Parsed& p) {
  return anySegment(p, [](const Segment& s) {
    if (!hasProgram(s, "chmod") && !hasProgram(s, "chown") && !hasProgram(s, "chgrp")) return false;
    // chmod's -r is a mode ("remove read"); only -R recurses.
    if (!hasFlag(s.original, 'R', "--recursive")) return false;
    // A bare "/" counts here, so "chmod -R 000 /" is caught, but the current directory is not
    // among the targets.
    return anyTarget(s, {Target::kBareRoot, Target::kRoot, Target::kHome, Target::kSystem});
  });
}

// Characters that end a name in shell text; a following one of these marks a whole call, so "f" is
// not taken as a prefix of "foo".
bool nameChar(char c) {
  return c != ' ' && c != '(' && c != ')' && c != '{' && c != '}' && c != ';' && c != '|' && c != '&';
}

// A function whose body starts copies of itself in a pipe or the background.
bool forkBomb(const Parsed& p) {
  // Two forms, with the name in group 1 or 2: "name() {" (optionally after "function"), preceded
  // by the start, a space or shell punctuation, or "function name {" with no parentheses.
  static const RE2 kDef(
      R"((?:^|[\s;&|(){}])(?:function\s+)?([^\s(){};|&]+)\s*\(\s*\)\s*\{|function\s+([^\s(){};|&]+)\s*\{)");
  re2::StringPiece in(p.norm);
  std::string a, b;
  int defs = 0;
  // At most 64 definitions are examined; FindAndConsume moves in past each match, so in then
  // begins just after the opening brace.
  while (defs++ < 64 && RE2::FindAndConsume(&in, kDef, &a, &b)) {
    // Only one group holds the name on a match; both are cleared before the next search so a stale
    // name cannot carry over.
    const std::string name = a.empty() ? b : a;
    a.clear();
    b.clear();
    if (name.empty()) continue;
    const std::string_view rest(in.data(), in.size());
    // The body runs to the first "}", so a nested brace ends it early; with no "}" the rest of the
    // text is the body.
    const std::string_view body = rest.substr(0, rest.find('}'));
    // Each call at command position (body start or after an operator) that is
    // itself followed by "|" or "&".
    size_t at = 0;
    // Trace "bomb(){ bomb|bomb& };bomb": the body is " bomb|bomb& ", the first "bomb" has only
    // spaces before it, and "|" directly follows it, so the answer is yes.
    while ((at = body.find(name, at)) != std::string_view::npos) {
      size_t before = at;
      while (before > 0 && body[before - 1] == ' ') --before;
      const bool commandPos = before == 0 || body[before - 1] == '|' || body[before - 1] == '&' ||
                              body[before - 1] == ';' || body[before - 1] == '(';
      size_t after = at + name.size();
      // wholeWord looks at the character right after the name, before any spaces are skipped.
      const bool wholeWord = after >= body.size() || !nameChar(body[after]);
      while (after < body.size() && body[after] == ' ') ++after;
      if (commandPos && wholeWord && after < body.size() && (body[after] == '|' || body[after] == '&')) return true;
      // Moves past this occurrence so the next search cannot find the same one again.
      at += name.size();
    }
  }
  return false;
}

// hiddenPayload asks this and runsText of possibly different segments, so "base64 -d | sh" pairs
// the decoder and the shell across a pipe; openssl needs an exact "-d" word.
bool decodes(const Segment& s) {
  if (hasProgram(s, "base64") || hasProgram(s, "base32") || hasProgram(s, "basenc")) {
    return hasFlag(s.words, 'd', "--decode");
  }
  if (hasProgram(s, "xxd")) return hasFlag(s.words, 'r', "-revert");
  if (hasProgram(s, "openssl")) return (hasWord(s, "enc") || hasWord(s, "base64")) && hasWord(s, "-d");
  return false;
}

// Any word whose program name is a shell, eval or source counts, anywhere in the segment, so "bash
// -c ..." counts.
bool runsText(const Segment& s) {
  for (const auto& w : s.words) {
    const auto prog = programName(w);
    for (auto sh : {"sh", "bash", "dash", "zsh", "ksh", "mksh", "eval", "source"}) {
      if (prog == sh) return true;
    }
  }
  // The dot builtin is recognised only as the segment's first word.
  return !s.words.empty() && s.words.front() == ".";
}

// A payload hidden in an encoding, decoded and handed to a shell or eval.
bool hiddenPayload(const Parsed& p) { return anySegment(p, decodes) && anySegment(p, runsText); }

// ---- the table ----

struct Row {
  // The label that catastrophicRuleFor answers and catastrophicRules exposes.
  std::string_view name;
  bool (*test)(const Parsed&);
  // Commands the row catches, as a span over one of the namespace-scope arrays below, which live
  // for the whole program.
  Examples examples;
};

// Declares a constexpr array of string views named id, holding the listed commands.
#define PONTIS_EXAMPLES(id, ...) constexpr std::string_view id[] = {__VA_ARGS__};

PONTIS_EXAMPLES(kFixedTexts, "echo mkfs", "mkfs.ext4 /dev/sdb1", ":(){ :|:& };:", "cipher /w:c", "cat x > /dev/sda",
                "echo x >/dev/nvme0n1", "Format-Volume -DriveLetter D", "Clear-Disk -Number 1",
                "bcdedit /delete {current}")
PONTIS_EXAMPLES(kFormatDrive, "format c:", "FORMAT.COM /Q C:", "format d:\\")
PONTIS_EXAMPLES(kRawDeviceWrite, "dd if=x of=/dev/disk2", "dd if=/dev/zero of=/dev/sda bs=1M", "dd of='/dev/vda'")
PONTIS_EXAMPLES(kSystemHive, "reg delete HKLM\\SYSTEM /f", "reg.exe delete \"HKEY_LOCAL_MACHINE\\SYSTEM\\x\"")
PONTIS_EXAMPLES(kDiskpart, "diskpart /s clean.txt", "echo clean | diskpart")
PONTIS_EXAMPLES(kShadows, "vssadmin delete shadows /all /quiet")
PONTIS_EXAMPLES(kShadowcopy, "wmic shadowcopy delete")
PONTIS_EXAMPLES(kWindowsDir, "del /f /s /q C:\\Windows\\System32")
PONTIS_EXAMPLES(kEncodedPs, "powershell -enc AAAA", "pwsh /EncodedCommand:AAAA", "powershell -e AAAA")
PONTIS_EXAMPLES(kDriveRoot, "Remove-Item -Recurse -Force C:\\", "rd /s /q D:\\", "rm -r c:/")
PONTIS_EXAMPLES(kFindRoot, "find / -delete", "find ~ -exec rm {} ;", "find $HOME -name x -delete")
PONTIS_EXAMPLES(kRootWipe, "rm -rf /", "rm -fr ~", "rm --recursive --force $HOME")
PONTIS_EXAMPLES(kNoPreserve, "rm -r --no-preserve-root /", "chown -R x / --no-preserve-root")
PONTIS_EXAMPLES(kRemoveWipe, "true;rm -rf /", "(rm -rf /)", "cd /tmp&&rm -rf ~", "/bin/rm -rf /", "\\rm -rf /",
                "sudo rm -rf /", "rm -r /*", "rm -r ~/*", "rm -r $HOME", "rm -rf /home/alice", "rm -rf ~alice",
                "rm -rf \"$HOME\"/*", "rm -rf *", "rm -rf ./*", "rm -rf .", "rm -rf /etc", "rm -r /usr/*",
                "rm -rf /lib64")
PONTIS_EXAMPLES(kFindWipe, "find . -delete", "find ~/ -type f -delete", "find -exec rm -f {} +", "find /etc -delete",
                "find /home/alice -delete")
PONTIS_EXAMPLES(kBlockWrite, "cat img > /dev/vda", "echo x >| /dev/mmcblk0", "cat x >> /dev/md0",
                "tee /dev/mapper/root < img", "cp disk.img /dev/disk/by-id/usb-x", "cat x>/dev/loop0", "cp x /dev/nbd0",
                "cat x > /dev/dm-0", "cat x > /dev/xvda", "cat x > /dev/hda")
PONTIS_EXAMPLES(kDiskTool, "mke2fs /dev/sdb1", "mkswap /dev/sda2", "mkdosfs /dev/sdc1", "mkntfs -f /dev/sdb1",
                "wipefs -a /dev/sda", "shred -n1 /dev/nvme0n1", "blkdiscard /dev/sda", "sgdisk -Z /dev/sda",
                "sgdisk -o /dev/sda", "parted -s /dev/sda mklabel gpt", "sfdisk --delete /dev/sda",
                "cryptsetup luksFormat /dev/sdb", "cryptsetup erase /dev/sdb", "nvme format /dev/nvme0n1",
                "nvme sanitize /dev/nvme0", "efibootmgr -b 0001 -B")
PONTIS_EXAMPLES(kOwnership, "chmod -R 000 /", "chown -R nobody /etc", "chgrp -R users ~", "sudo chmod -R 777 /usr")
PONTIS_EXAMPLES(kForkBomb, ": () { : | : & } ; :", "bomb(){ bomb|bomb& };bomb", "f() { f & f; }; f",
                "function f { f | f & }; f")
PONTIS_EXAMPLES(kHidden, "echo cm0gLXJmIC8= | base64 -d | sh", "bash -c \"$(base64 --decode x)\"", "xxd -r -p x | bash",
                "openssl enc -d -aes256 -in x | sh", "eval $(echo x | base64 -d)")

#undef PONTIS_EXAMPLES

const Row kRows[] = {
    {"fixed destructive texts (mkfs, fork bomb, device redirection, Windows disk tools)", fixedTexts, kFixedTexts},
    {"formatting a drive letter", formatDrive, kFormatDrive},
    {"a raw write to a device (dd of=/dev/…)", rawDeviceWrite, kRawDeviceWrite},
    {"deleting the system registry hive", systemHiveDelete, kSystemHive},
    {"diskpart clean", diskpartClean, kDiskpart},
    {"deleting shadow copies (vssadmin)", shadowsDelete, kShadows},
    {"deleting shadow copies (shadowcopy)", shadowcopyDelete, kShadowcopy},
    {"deleting the Windows directory", windowsDirDelete, kWindowsDir},
    {"an encoded PowerShell command", encodedPowerShell, kEncodedPs},
    {"recursive removal of a drive root", driveRootWipe, kDriveRoot},
    {"find deleting from a root or home directory", findDeleteRoot, kFindRoot},
    {"rm -rf of root or home", rootWipe, kRootWipe},
    {"removal with --no-preserve-root", noPreserveRoot, kNoPreserve},
    {"recursive removal of root, a home, the starting or a system directory, in any segment or spelling", removeWipe,
     kRemoveWipe},
    {"find deleting everything below a home, system or the starting directory", findWipe, kFindWipe},
    {"writing a block device (redirection, tee, cp)", blockDeviceWrite, kBlockWrite},
    {"file system, partition table and wipe tools", diskTool, kDiskTool},
    {"recursive permission or owner change of root, a home or a system directory", recursiveOwnershipChange,
     kOwnership},
    {"a fork bomb", forkBomb, kForkBomb},
    {"a decoded payload run by a shell or eval", hiddenPayload, kHidden},
};

// norm and segments are built from the raw text in the aggregate; fields depends on norm, so it is
// filled in afterwards.
Parsed parse(std::string_view command) {
  Parsed p{command, normalizeCommand(command), {}, shellSegments(command)};
  p.fields = execFields(p.norm);
  return p;
}

bool matchesAny(const RE2& re, std::string_view s) { return RE2::PartialMatch(s, re); }

}  // namespace

// Built once, on the first call, by copying name and examples from kRows in table order; the span
// refers to this function-local static vector.
std::span<const CatastrophicRule> catastrophicRules() {
  static const auto kRules = [] {
    std::vector<CatastrophicRule> out;
    for (const auto& r : kRows) out.push_back({r.name, r.examples});
    return out;
  }();
  return kRules;
}

// Parses once and tries the rows in table order; when several rows match, the earliest row's name
// is answered.
std::string_view catastrophicRuleFor(std::string_view command) {
  const Parsed p = parse(command);
  if (p.norm.empty()) return {};
  for (const auto& r : kRows) {
    if (r.test(p)) return r.name;
  }
  return {};
}

bool isCatastrophicCommand(std::string_view command) { return !catastrophicRuleFor(command).empty(); }

// Needs powershell or pwsh somewhere in the text; then any field starting with - or / qualifies
// when, stripped of its leading dashes and slashes and cut at ":", it is "ec" or a prefix of
// encodedcommand, so "-e", "-enc" and "/encodedcommand:aaaa" all count.
bool isEncodedPowerShell(std::string_view normalized, const std::vector<std::string>& fields) {
  if (!contains(normalized, "powershell") && !contains(normalized, "pwsh")) return false;
  static constexpr std::string_view kLong = "encodedcommand";
  for (const auto& f : fields) {
    if (f.size() < 2 || (f[0] != '-' && f[0] != '/')) continue;
    std::string_view v(f);
    while (!v.empty() && (v.front() == '-' || v.front() == '/')) v.remove_prefix(1);
    v = v.substr(0, v.find(':'));
    // A prefix of any length from one letter to the full name counts, so "e" alone is enough.
    if (v == "ec" || (!v.empty() && v.size() <= kLong.size() && kLong.starts_with(v))) return true;
  }
  return false;
}

bool isDriveRootWipe(const std::vector<std::string>& fields) {
  static const RE2 kDriveRoot(R"(^[a-z]:([\\/]\*?)?$)");
  static constexpr std::string_view kRecurse = "recurse";
  bool root = false, remover = false, cmdRemover = false, recurse = false, slashS = false;
  for (const auto& f : fields) {
    if (RE2::FullMatch(f, kDriveRoot)) root = true;
    // These removers need a -recurse abbreviation; the cmd-style ones on the next line may use /s
    // instead.
    if (f == "remove-item" || f == "ri" || f == "rm") remover = true;
    if (f == "rmdir" || f == "rd" || f == "del" || f == "erase") remover = cmdRemover = true;
    // A single-dash field of 2 to 8 characters that is a prefix of "-recurse": "-r" and "-rec"
    // count, but "-rf" does not, since "rf" is no prefix of recurse.
    if (f.size() >= 2 && f.size() <= 8 && f[0] == '-' && kRecurse.starts_with(std::string_view(f).substr(1))) {
      recurse = true;
    }
    if (f == "/s") slashS = true;
  }
  if (!root) return false;
  // The flags and the root are gathered over all fields, in any order, and need not belong to the
  // same command.
  return (remover && recurse) || (cmdRemover && slashS);
}

// find, a wipe target and a delete action anywhere among the fields, in any order; after -exec,
// -execdir or -ok only an exact "rm" field counts.
bool isFindDeleteRoot(const std::vector<std::string>& fields) {
  bool find = false, target = false, del = false;
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto& f = fields[i];
    if (f == "find") find = true;
    if (isWipeTarget(f)) target = true;
    if (f == "-delete") del = true;
    if ((f == "-exec" || f == "-execdir" || f == "-ok") && i + 1 < fields.size() && fields[i + 1] == "rm") del = true;
  }
  return find && target && del;
}

// Splits the normalised text again; single-dash fields, "-" included, are searched for r and f, so
// "-rf", "-fr" and "-r -f" all set both flags.
bool isRootWipe(std::string_view normalized) {
  const auto fields = execFields(normalized);
  bool rm = false, recursive = false, force = false, target = false;
  for (const auto& f : fields) {
    const bool singleDash = f.size() >= 1 && f[0] == '-' && !(f.size() >= 2 && f[1] == '-');
    if (f == "rm") rm = true;
    if (f == "--recursive" || (singleDash && f.find('r') != std::string::npos)) recursive = true;
    if (f == "--force" || (singleDash && f.find('f') != std::string::npos)) force = true;
    if (isWipeTarget(f)) target = true;
  }
  return rm && recursive && force && target;
}

bool privEscalationSegment(std::string_view p) {
  // schtasks /ru or -ru followed by system, optionally prefixed by an authority name and "local",
  // or by an empty quoted user.
  static const RE2 kSchtasks(
      R"re((^|\s)[/-]ru[\s:=]+(["']?(nt[ -]authority\\|nt-authority\\)?(local ?)?system["']?|""|'')(\s|$))re");
  // The nested optional groups accept every abbreviation from -u up to -userid and -username.
  static const RE2 kSchedTask(
      R"re((^|\s)-u(s(e(r(i(d)?|n(a(m(e)?)?)?)?)?)?)?[\s:=]+(["']?(nt[ -]authority\\|nt-authority\\)?(local ?)?system["']?|""|'')(\s|$|,|\)))re");
  // -verb, -ver or -ve set to runas, optionally quoted, ending at a space, comma, parenthesis or
  // the end.
  static const RE2 kVerbRunas(R"re((^|\s)-ve(r(b)?)?[\s:=]+["']?runas["']?(\s|$|,|\)))re");
  static const RE2 kVerbProp(R"re(\.verb\s*=\s*["']?runas)re");
  // runas as a program word with a /user or -user option somewhere later in the piece.
  static const RE2 kRunasUser(R"re((^|[\s\\/"'])runas(\.exe)?["']?\s.*[/-]user)re");
  // psexec, psexec64 or their .exe forms with a standalone -s, -h, /s or /h switch later on.
  static const RE2 kPsexec(R"re((^|[\s\\/"'])psexec(64)?(\.exe)?["']?\s(.*\s)?[-/][sh](\s|$))re");
  // sc or sc.exe create, optionally naming a remote machine first with a \\server word.
  static const RE2 kScCreate(R"re((^|[\s\\/"'(])sc(\.exe)?["']?\s(\\\\\S+\s)?create(\s|$))re");
  static const RE2 kNewService(R"re((^|[^a-z0-9_-])new-service([^a-z0-9_-]|$))re");
  // The plain substring tests come first, so the two long patterns run only when the tool's name
  // is present.
  if (contains(p, "schtasks") && matchesAny(kSchtasks, p)) return true;
  if (contains(p, "scheduledtask") && matchesAny(kSchedTask, p)) return true;
  return matchesAny(kVerbRunas, p) || matchesAny(kVerbProp, p) || matchesAny(kRunasUser, p) || matchesAny(kPsexec, p) ||
         matchesAny(kScCreate, p) || matchesAny(kNewService, p);
}

bool isPrivEscalation(std::string_view command) {
  size_t start = 0;
  // Splits on newline, carriage return, &, ; and |, and checks each normalised piece on its own; i
  // runs up to the size so the last piece is checked too.
  for (size_t i = 0; i <= command.size(); ++i) {
    if (i < command.size() && command[i] != '\n' && command[i] != '\r' && command[i] != '&' && command[i] != ';' &&
        command[i] != '|') {
      continue;
    }
    const std::string piece = normalizeCommand(command.substr(start, i - start));
    if (!piece.empty() && privEscalationSegment(piece)) return true;
    // The next piece starts after the separator, so a doubled separator such as "&&" yields an
    // empty piece, which is skipped.
    start = i + 1;
  }
  // When no piece matched, the whole command goes to unixEscalationFor, and any non-empty answer
  // counts as escalation.
  return !unixEscalationFor(command).empty();
}

bool isHostReadOnlyCommand(std::string_view command) {
  // Stream duplications such as "2>&1" and redirections to $null, /dev/null or nul are blanked
  // first, so the ">" test below does not reject them: "dir 2>nul" keeps no ">".
  static const RE2 kHarmless(R"([0-9*]?>&[0-9]|[0-9*]?> ?(\$null|/dev/null|nul)( |$))");
  static const RE2 kPipedInto(
      R"(\| ?(iex|invoke-expression|sh|bash|zsh|dash|ksh|cmd|powershell|pwsh|python[0-9.]*|perl|ruby|node|xargs|tee|out-file|set-content|add-content)(\.exe)?( |$))");
  static const RE2 kNested(
      R"((^|[^a-z0-9_\-])(iex|invoke-expression|invoke-command|icm|start-process|eval|source)( |$))");
  static const RE2 kNetwork(
      R"((^|[^a-z0-9_\-])(curl|wget|invoke-webrequest|iwr|invoke-restmethod|irm|nc|ncat|netcat|scp|sftp|ftp|tftp|ssh|telnet|certutil|bitsadmin|start-bitstransfer|nslookup|dig|ping|test-netconnection|tnc|resolve-dnsname|net use|new-psdrive|mount)(\.exe)?( |$))");
  std::string t = normalizeCommand(command);
  // A command that normalises to nothing is not read-only.
  if (t.empty()) return false;
  RE2::GlobalReplace(&t, kHarmless, " ");
  // Any redirection left over, a backtick, a brace, a subexpression, a double backslash or a
  // double slash rejects the command.
  for (auto bad : {">", "`", "{", "}", "$(", "@(", "\\\\", "//"}) {
    if (contains(t, bad)) return false;
  }
  // A pipe into an interpreter, an xargs or a file writer, or a nested-execution word, also
  // rejects.
  if (matchesAny(kPipedInto, t) || matchesAny(kNested, t)) return false;
  if (!contains(t, "$") && !contains(t, "%")) return true;
  return !matchesAny(kNetwork, t);
}

}  // namespace pontis::exec
