#include "device/unattended_password.hpp"

#include <errno.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstring>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/secure_random.hpp"
#include "core/text.hpp"
#include "state/state_dirs.hpp"
#include "state/state_files.hpp"

namespace pontis::device {
namespace {

constexpr size_t kMaxHashText = 256;
constexpr size_t kMaxHashFile = 4096;
constexpr int kMinIterations = 100000;
constexpr int kMaxIterations = 10000000;
constexpr size_t kMinSalt = 16;
constexpr size_t kMaxSalt = 64;
constexpr size_t kLineBuffer = 4096;

int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard alphabet without padding; CR and LF anywhere are skipped.
std::optional<std::string> decodeRawBase64(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t digits = 0;
  for (unsigned char c : text) {
    if (c == '\r' || c == '\n') continue;
    const int v = base64Value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    ++digits;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (digits % 4 == 1) return std::nullopt;
  return out;
}

std::string encodeRawBase64(std::string_view data) {
  std::string s = core::base64Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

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
    if (v > (1ll << 40)) return std::nullopt;
  }
  return negative ? -v : v;
}

std::string_view trimLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

}  // namespace

core::Result<std::string> pbkdf2HmacSha256(std::string_view password, std::string_view salt, int iterations,
                                           size_t keyBytes) {
  if (iterations < 1 || keyBytes == 0 || keyBytes > 1024) return core::fail("pbkdf2: parameters out of range");
  std::string key(keyBytes, '\0');
  static const char kEmpty = 0;
  const char* pw = password.empty() ? &kEmpty : password.data();
  const auto* s = reinterpret_cast<const unsigned char*>(salt.empty() ? &kEmpty : salt.data());
  if (PKCS5_PBKDF2_HMAC(pw, static_cast<int>(password.size()), s, static_cast<int>(salt.size()), iterations,
                        EVP_sha256(), static_cast<int>(keyBytes), reinterpret_cast<unsigned char*>(key.data())) != 1) {
    return core::fail("pbkdf2: derivation failed");
  }
  return key;
}

std::optional<PasswordHash> parsePasswordHash(std::string_view text) {
  if (text.size() > kMaxHashText) return std::nullopt;
  const size_t first = text.find('$');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = text.find('$', first + 1);
  if (second == std::string_view::npos || text.find('$', second + 1) != std::string_view::npos) return std::nullopt;

  auto salt = decodeRawBase64(text.substr(0, first));
  if (!salt || salt->size() < kMinSalt || salt->size() > kMaxSalt) return std::nullopt;
  auto iterations = parseDecimal(text.substr(first + 1, second - first - 1));
  if (!iterations || *iterations < kMinIterations || *iterations > kMaxIterations) return std::nullopt;
  auto key = decodeRawBase64(text.substr(second + 1));
  if (!key || key->size() != kPasswordKeyBytes) return std::nullopt;
  return PasswordHash{std::move(*salt), static_cast<int>(*iterations), std::move(*key)};
}

bool validPasswordHash(std::string_view text) { return parsePasswordHash(text).has_value(); }

core::Result<std::string> hashUnattendedPassword(std::string_view password) {
  auto salt = core::secureRandomBytes(kPasswordSaltBytes);
  if (!salt) return std::unexpected(salt.error());
  auto key = pbkdf2HmacSha256(password, *salt, kPasswordIterations, kPasswordKeyBytes);
  if (!key) return std::unexpected(key.error());
  return encodeRawBase64(*salt) + "$" + std::to_string(kPasswordIterations) + "$" + encodeRawBase64(*key);
}

bool verifyUnattendedPassword(std::string_view hashText, std::string_view password) {
  auto parsed = parsePasswordHash(hashText);
  if (!parsed) return false;
  auto derived = pbkdf2HmacSha256(password, parsed->salt, parsed->iterations, parsed->key.size());
  if (!derived || derived->size() != parsed->key.size()) return false;
  return CRYPTO_memcmp(derived->data(), parsed->key.data(), parsed->key.size()) == 0;
}

std::string passwordHashPath() { return core::pathJoin(state::deviceDir(), "password.hash"); }

std::optional<std::string> loadPasswordHash(const std::string& path) {
  if (!state::stateFileTrusted(path)) return std::nullopt;
  return core::readRegularFile(path, kMaxHashFile);
}

core::Result<PasswordPlan> setPasswordPlan(std::string_view text, bool clear) {
  if (clear) return PasswordPlan{.clear = true};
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
    if (*n == 0) break;
    const std::string_view chunk(buf, *n);
    // Bytes after the line end are dropped: one line is all a caller reads.
    if (const size_t nl = chunk.find('\n'); nl != std::string_view::npos) {
      line.append(chunk.substr(0, nl + 1));
      break;
    }
    line.append(chunk);
  }
  line.resize(trimLineEnd(line).size());
  return line;
}

}  // namespace pontis::device
