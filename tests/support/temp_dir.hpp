// A temporary directory removed at the end of the test.
#pragma once

#include <filesystem>
#include <string>

#include "core/files.hpp"

namespace pontis::testing {

class TempDir {
 public:
  // Eight random hex characters give each test its own directory under the system temp path.
  TempDir() : path_(std::filesystem::temp_directory_path() / ("pontis-test-" + core::randomHex(8))) {
    std::filesystem::create_directories(path_);
  }
  // Errors go to ec instead of being thrown, and are ignored.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string path() const { return path_.string(); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace pontis::testing
