// The unattended password: its salted PBKDF2 hash text ("salt$iterations$key"),
// the hash file, and the pieces of the set-password command that are not I/O.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace pontis::device {

inline constexpr int kPasswordIterations = 200000;
inline constexpr size_t kPasswordSaltBytes = 16;
inline constexpr size_t kPasswordKeyBytes = 32;

// A hash text taken apart; only texts within the limits of validPasswordHash.
struct PasswordHash {
  std::string salt;  // raw bytes
  int iterations = 0;
  std::string key;  // raw bytes
};
std::optional<PasswordHash> parsePasswordHash(std::string_view text);

// A fresh salt and 200000 iterations; fails when no random salt is available.
core::Result<std::string> hashUnattendedPassword(std::string_view password);

// Constant-time check of a password against a hash text. A text that is not a
// well-formed hash within limits never verifies: a file cut off mid-write must
// not admit every password, and a planted iteration count must not pin the CPU.
bool verifyUnattendedPassword(std::string_view hashText, std::string_view password);

// At most 256 bytes; salt 16–64 bytes, 100000–10000000 iterations, 32-byte key.
bool validPasswordHash(std::string_view text);

std::string passwordHashPath();  // "password.hash" in the machine state directory

// The file's content unchanged, or nullopt when the state-file trust check
// refuses it or it cannot be read.
std::optional<std::string> loadPasswordHash(const std::string& path);

struct PasswordPlan {
  bool clear = false;
  std::string hash;  // the hash text to write when not clearing
};
// What set-password does with the text it read; the text is ignored when clearing.
core::Result<PasswordPlan> setPasswordPlan(std::string_view text, bool clear);

// Fills `buf` with up to `len` bytes; 0 at the end of input.
using ByteReader = std::function<core::Result<size_t>(char* buf, size_t len)>;
ByteReader fdReader(int fd);

// One line (through a 4096-byte buffer) without its trailing CR and LF
// characters; the end of input ends the line.
core::Result<std::string> readLine(const ByteReader& reader);

}  // namespace pontis::device
