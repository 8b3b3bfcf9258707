// Where a token is kept: the device token and the person's sign-in token are
// each one bare-text file, owner-only.
#pragma once

#include <optional>
#include <string>

#include "core/error.hpp"

namespace pontis::device {

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // The token, when one was found (an unreadable or empty file finds none).
  virtual std::optional<std::string> load() const = 0;
  virtual core::Status save(const std::string& token) = 0;
  // A missing file counts as cleared.
  virtual core::Status clear() = 0;
};

class FileTokenStore : public TokenStore {
 public:
  explicit FileTokenStore(std::string path) : path_(std::move(path)) {}
  std::optional<std::string> load() const override;
  core::Status save(const std::string& token) override;
  core::Status clear() override;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// "pontis-remote.token" in the user state directory; a copy left in the
// machine state directory by older versions is adopted first.
std::string tokenPath();

}  // namespace pontis::device
