// What a child inherits: descriptors the test leaves open on purpose, and the
// descriptors a child lists with `ls -l /proc/self/fd`.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>

namespace pontis::platform::testing {

// A socket and a file opened the careless way, without close-on-exec, as a
// library in another thread might.
class LeakyDescriptors {
 public:
  LeakyDescriptors() : sock_(::socket(AF_INET, SOCK_STREAM, 0)), file_(::open("/dev/zero", O_RDONLY)) {}
  ~LeakyDescriptors() {
    if (sock_ >= 0) ::close(sock_);
    if (file_ >= 0) ::close(file_);
  }
  LeakyDescriptors(const LeakyDescriptors&) = delete;
  LeakyDescriptors& operator=(const LeakyDescriptors&) = delete;

  bool ok() const {
    return sock_ > 2 && file_ > 2 && !(::fcntl(sock_, F_GETFD) & FD_CLOEXEC) && !(::fcntl(file_, F_GETFD) & FD_CLOEXEC);
  }

 private:
  int sock_;
  int file_;
};

// The descriptor numbers in `ls -l /proc/self/fd` output, without the one ls
// itself holds on the directory it lists.
inline std::set<int> listedDescriptors(const std::string& lsOutput) {
  std::set<int> fds;
  std::istringstream in(lsOutput);
  for (std::string line; std::getline(in, line);) {
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const std::string target = line.substr(arrow + 4);
    if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;
    const size_t space = line.rfind(' ', arrow - 1);
    fds.insert(std::stoi(line.substr(space + 1, arrow - space - 1)));
  }
  return fds;
}

}  // namespace pontis::platform::testing
