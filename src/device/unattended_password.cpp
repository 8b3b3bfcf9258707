/*
 * Hashes and verifies the unattended password with PBKDF2-HMAC-SHA256 and keeps it as one text of
 * base64 salt, iteration count and base64 key separated by '$'. parsePasswordHash is the single
 * gate: validPasswordHash and verifyUnattendedPassword both go through it, so its limits apply on
 * every read. setPasswordPlan, fdReader and readLine hold the parts of the set-password command
 * that do not touch the terminal.
 */
#include "device/unattended_password.hpp"

#include <errno.h>
#include <unistd.h>

#include <cstring>

#include "core/files.hpp"
#include "core/text.hpp"
#include "crypto/base64.hpp"
#include "crypto/compare.hpp"
#include "crypto/pbkdf2.hpp"
#include "crypto/random.hpp"
#include "state/state_dirs.hpp"
#include "state/state_files.hpp"

namespace pontis::device {
namespace {

constexpr size_t kMaxHashText = 256;
constexpr size_t kMaxHashFile = 4096;
// Stored hashes outside these ranges are refused by parsePasswordHash.
constexpr int kMinIterations = 100000;
constexpr int kMaxIterations = 10000000;
constexpr size_t kMinSalt = 16;
constexpr size_t kMaxSalt = 64;
constexpr size_t kLineBuffer = 4096;

// A decimal integer with an optional sign; nullopt outside int range.
std::optional<long long> parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Accumulation stops past 2^40, far above kMaxIterations, so the long long cannot overflow;
    // the caller's range check does the real limiting.
    if (v > (1ll << 40)) return std::nullopt;
  }
  return negative ? -v : v;
}

std::string_view trimLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<PasswordHash> parsePasswordHash(std::string_view text) {
  // The length cap comes first, so an oversized text is refused before any decoding.
  if (text.size() > kMaxHashText) return std::nullopt;
  const size_t first = text.find('$');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = text.find('$', first + 1);
  // Exactly two '$' are required: "salt$200000$key" passes, while a third '$' or a missing one
  // fails.
  if (second == std::string_view::npos || text.find('$', second + 1) != std::string_view::npos) return std::nullopt;

  auto salt = crypto::base64Decode(text.substr(0, first), crypto::Base64Form::kRawStd);
  if (!salt || salt->size() < kMinSalt || salt->size() > kMaxSalt) return std::nullopt;
  auto iterations = parseDecimal(text.substr(first + 1, second - first - 1));
  if (!iterations || *iterations < kMinIterations || *iterations > kMaxIterations) return std::nullopt;
  auto key = crypto::base64Decode(text.substr(second + 1), crypto::Base64Form::kRawStd);
  if (!key || key->size() != kPasswordKeyBytes) return std::nullopt;
  return PasswordHash{std::move(*salt), static_cast<int>(*iterations), std::move(*key)};
}

bool validPasswordHash(std::string_view text) { return parsePasswordHash(text).has_value(); }

core::Result<std::string> hashUnattendedPassword(std::string_view password) {
  auto salt = crypto::secureRandomBytes(kPasswordSaltBytes);
  if (!salt) return std::unexpected(salt.error());
  auto key = crypto::pbkdf2HmacSha256(password, *salt, kPasswordIterations, kPasswordKeyBytes);
  if (!key) return std::unexpected(key.error());
  // The output uses the same base64 form that parsePasswordHash decodes, with a 16-byte salt,
  // 200000 iterations and a 32-byte key, all inside its limits.
  return crypto::base64Encode(*salt, crypto::Base64Form::kRawStd) + "$" + std::to_string(kPasswordIterations) + "$" +
         crypto::base64Encode(*key, crypto::Base64Form::kRawStd);
}

bool verifyUnattendedPassword(std::string_view hashText, std::string_view password) {
  auto parsed = parsePasswordHash(hashText);
  if (!parsed) return false;
  // The derived length follows the stored key, which parsing has already fixed at 32 bytes.
  auto derived = crypto::pbkdf2HmacSha256(password, parsed->salt, parsed->iterations, parsed->key.size());
  return derived && crypto::constantTimeEqual(*derived, parsed->key);
}

std::string passwordHashPath() { return core::pathJoin(state::deviceDir(), "password.hash"); }

std::optional<std::string> loadPasswordHash(const std::string& path) {
  // A file that fails the trust check is not read.
  if (!state::stateFileTrusted(path)) return std::nullopt;
  return core::readRegularFile(path, kMaxHashFile);
}

core::Result<PasswordPlan> setPasswordPlan(std::string_view text, bool clear) {
  if (clear) return PasswordPlan{.clear = true};
  // Only trailing CR and LF are removed: "  pw \r\n" is hashed as "  pw ", while a text of only
  // spaces is refused.
  const std::string_view password = trimLineEnd(text);
  if (core::trimSpace(password).empty()) return core::fail("password must not be empty");
  auto hash = hashUnattendedPassword(password);
  if (!hash) return std::unexpected(hash.error());
  return PasswordPlan{.clear = false, .hash = std::move(*hash)};
}

ByteReader fdReader(int fd) {
  return [fd](char* buf, size_t len) -> core::Result<size_t> {
    for (;;) {
      const ssize_t n = ::read(fd, buf, len);
      // Interrupted reads are retried; 0 is passed through as end of input.
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return core::fail(std::string("read: ") + std::strerror(errno));
    }
  };
}

core::Result<std::string> readLine(const ByteReader& reader) {
  std::string line;
  char buf[kLineBuffer];
  for (;;) {
    auto n = reader(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    // End of input ends the line; empty input gives an empty string rather than an error.
    if (*n == 0) break;
    const std::string_view chunk(buf, *n);
    // Bytes after the line end are dropped: one line is all a caller reads.
    if (const size_t nl = chunk.find('\n'); nl != std::string_view::npos) {
      line.append(chunk.substr(0, nl + 1));
      break;
    }
    line.append(chunk);
  }
  // The LF kept from the last chunk, and any CR before it, are trimmed here.
  line.resize(trimLineEnd(line).size());
  return line;
}

}  // namespace pontis::device
