// A child process with line-oriented pipes on stdin/stdout, for scripted peers.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.hpp"

namespace pontis::testing {

class LineChild {
 public:
  // argv[0] is looked up on PATH. Its stderr goes to ours.
  explicit LineChild(const std::vector<std::string>& argv);
  ~LineChild();
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool writeLine(const std::string& line);
  // Every line the child prints; the channel closes when its stdout ends.
  core::Channel<std::string>& lines() { return lines_; }
  void signal(int sig) const;
  // Closes stdin, waits up to `graceMs`, then kills. Answers the exit status.
  int finish(int graceMs = 5000);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::mutex writeMu_;
  core::Channel<std::string> lines_{100000};
  std::thread reader_;
  std::optional<int> status_;
};

// Every descendant of `pid` (not pid itself), read from /proc.
std::vector<pid_t> descendants(pid_t pid);

}  // namespace pontis::testing
