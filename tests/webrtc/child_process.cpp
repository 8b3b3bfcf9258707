#include "webrtc/child_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace pontis::testing {

LineChild::LineChild(const std::vector<std::string>& argv) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    setpgid(0, 0);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
  ::signal(SIGPIPE, SIG_IGN);  // a peer that died must not take us with it
  reader_ = std::thread([this] {
    std::string buf;
    char chunk[65536];
    for (;;) {
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        lines_.trySend(buf.substr(0, nl));
        buf.erase(0, nl + 1);
      }
    }
    lines_.close();
  });
}

void LineChild::signal(int sig) const {
  if (pid_ > 0) kill(pid_, sig);
}

bool LineChild::writeLine(const std::string& line) {
  std::lock_guard lock(writeMu_);
  if (in_ < 0) return false;
  std::string s = line + "\n";
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(in_, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

int LineChild::finish(int graceMs) {
  if (status_) return *status_;
  if (pid_ <= 0) return -1;
  {
    std::lock_guard lock(writeMu_);
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  int st = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
  pid_t r = 0;
  while ((r = waitpid(pid_, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
    usleep(20000);
  }
  if (r == 0) {
    for (pid_t d : descendants(pid_)) kill(d, SIGKILL);
    kill(-pid_, SIGCONT);
    kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
  }
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) close(out_);
  out_ = -1;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return *status_;
}

LineChild::~LineChild() { finish(2000); }

std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      long pid = strtol(e->d_name, &end, 10);
      if (*end != '\0' || pid <= 0) continue;
      std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
      std::string stat;
      std::getline(f, stat);
      auto closeParen = stat.rfind(')');
      if (closeParen == std::string::npos) continue;
      std::istringstream rest(stat.substr(closeParen + 2));
      char state;
      long ppid = 0;
      rest >> state >> ppid;
      children.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(pid));
    }
    closedir(d);
  }
  std::vector<pid_t> out, todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto [a, b] = children.equal_range(p);
    for (auto it = a; it != b; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

}  // namespace pontis::testing
