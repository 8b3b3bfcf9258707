// Command-line flags with the usual Go syntax: -name, --name, -name=value or
// -name value, booleans alone or =true/false, parsing stops at the first
// non-flag argument or at "--"; -h and -help ask for the usage list.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace pontis::core {

inline constexpr Sentinel kFlagHelp{"flag: help requested"};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Each registration writes the default into the target at once.
  void stringVar(std::string* target, std::string name, std::string def, std::string help);
  void boolVar(bool* target, std::string name, bool def, std::string help);
  void intVar(int* target, std::string name, int def, std::string help);
  void int64Var(int64_t* target, std::string name, int64_t def, std::string help);
  void durationVar(std::chrono::nanoseconds* target, std::string name, std::chrono::nanoseconds def, std::string help);

  // Parses the arguments (without the program path). On failure the error
  // message and the usage list go to the error output; values parsed before
  // the failure stay set. A help request fails with kFlagHelp.
  Status parse(const std::vector<std::string>& args);

  const std::vector<std::string>& args() const { return rest_; }
  bool wasSet(const std::string& name) const;
  const std::string& name() const { return name_; }
  // "Usage of NAME:" and each flag in registration order with help and default.
  std::string usage() const;
  // Where messages and usage go (standard error unless replaced).
  void setOutput(std::function<void(const std::string&)> out) { out_ = std::move(out); }

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::string defText;
    std::string typeName;  // "" for booleans
    bool isBool = false;
    std::function<Status(const std::string&)> set;
  };
  Flag* find(const std::string& name);
  void add(Flag f);
  Status failf(std::string msg);
  void emit(const std::string& text) const;

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  std::vector<std::string> setNames_;
  std::function<void(const std::string&)> out_;
};

// Go's strconv.ParseBool.
std::optional<bool> parseGoBool(std::string_view s);

}  // namespace pontis::core
