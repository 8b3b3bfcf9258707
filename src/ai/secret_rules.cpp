/*
 * Filters the caller's secrets down to the names the assistant may be told, and splits a secret's
 * value into one key name per character for typing. A name must be an upper-case identifier of at
 * most 32 characters and must not be in a reserved list of environment names. Values are split
 * with a strict UTF-8 check, so each malformed byte becomes one replacement character instead of
 * being dropped.
 */
#include "ai/secret_rules.hpp"

#include <algorithm>
#include <array>

namespace pontis::ai {
namespace {

constexpr std::array<std::string_view, 27> kReserved = {"PATH",
                                                        "PATHEXT",
                                                        "COMSPEC",
                                                        "TEMP",
                                                        "TMP",
                                                        "HOME",
                                                        "USER",
                                                        "USERNAME",
                                                        "USERPROFILE",
                                                        "SYSTEMROOT",
                                                        "WINDIR",
                                                        "PSMODULEPATH",
                                                        "APPDATA",
                                                        "LOCALAPPDATA",
                                                        "PROGRAMDATA",
                                                        "PROGRAMFILES",
                                                        "SHELL",
                                                        "PWD",
                                                        "IFS",
                                                        "LD_PRELOAD",
                                                        "LD_LIBRARY_PATH",
                                                        "DYLD_INSERT_LIBRARIES",
                                                        "DYLD_LIBRARY_PATH",
                                                        "HOMEDRIVE",
                                                        "HOMEPATH",
                                                        "OS",
                                                        "PROMPT"};

bool validName(std::string_view n) {
  // "API_KEY2" passes, while "2KEY", "api_key" and any name of 33 characters fail; a name in
  // kReserved, such as "PATH", is refused too.
  if (n.empty() || n.size() > 32 || n[0] < 'A' || n[0] > 'Z') return false;
  for (char c : n) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return std::find(kReserved.begin(), kReserved.end(), n) == kReserved.end();
}

// Length of the UTF-8 sequence at s[0], or 0 when it is not a valid one.
size_t utf8Len(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  // C2 to DF start two bytes, E0 to EF start three and F0 to F4 start four, while lead bytes from
  // 80 to C1 give 0.
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
  }
  if (n == 3) {
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
  }
  if (n == 4) {
    // After F0, a second byte below 90 would encode a code point short enough for three bytes;
    // after F4, one of 90 or above would go past U+10FFFF.
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) >= 0x90) return 0;
  }
  return n;
}

}  // namespace

std::vector<std::string> secretNames(const std::map<std::string, std::string>& secrets) {
  std::vector<std::string> out;
  for (const auto& [name, value] : secrets) {  // a std::map is already in byte order
    if (!value.empty() && validName(name)) out.push_back(name);
    // The cap counts accepted names only, so when more than 20 names are usable, the ones later in
    // byte order are left out.
    if (out.size() == kMaxSecretNames) break;
  }
  return out;
}

std::vector<std::string> secretKeyPresses(std::string_view value) {
  std::vector<std::string> keys;
  keys.reserve(value.size());
  while (!value.empty()) {
    size_t n = utf8Len(value);
    // An invalid sequence consumes only one byte, so the next byte gets its own check: FF 41 gives
    // the replacement character and then "A".
    std::string_view ch = value.substr(0, n == 0 ? 1 : n);
    value.remove_prefix(ch.size());
    if (n == 0) {
      keys.emplace_back("\xEF\xBF\xBD");
    } else if (ch == "\t") {
      keys.emplace_back("tab");
    } else if (ch == "\n") {
      keys.emplace_back("enter");
    } else if (ch != "\r") {
      keys.emplace_back(ch);
    }
  }
  return keys;
}

}  // namespace pontis::ai
