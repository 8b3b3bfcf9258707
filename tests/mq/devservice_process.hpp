// Starts devservice (node devservice/server.js) as a child process on a free
// loopback port, and speaks plain HTTP to its control API.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace pontis::mq::testing {

// Owns one devservice child process and the read end of its stdout.
class DevService {
 public:
  // Launches node with port 0 and reads the first stdout line, a JSON object whose port field is
  // the bound port. If pipe, fork, exec or parsing fails, port_ stays 0 and ok() reports false.
  explicit DevService(std::vector<std::string> extraArgs = {}) {
    std::vector<std::string> args = {"node", std::string(PONTIS_SOURCE_DIR) + "/devservice/server.js", "--port", "0",
                                     "--quiet"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The child's stdout goes into the pipe, and both original ends are closed so only fd 1
      // keeps it open.
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("node", argv.data());
      // Exit code 127 when node cannot be executed; the parent then reads EOF and never gets a
      // port.
      _exit(127);
    }
    // With its own write end closed, the parent sees EOF once the child exits instead of blocking
    // forever.
    close(out[1]);
    out_ = fdopen(out[0], "r");
    char line[512];
    if (out_ && fgets(line, sizeof line, out_)) {
      auto v = core::json::parse(line);
      if (v && v->is_object() && v->contains("port")) port_ = (*v)["port"].get<int>();
    }
  }
  ~DevService() { stop(SIGTERM); }

  static bool nodeAvailable() { return system("node --version >/dev/null 2>&1") == 0; }

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Sends the signal and reaps the child; pid_ and out_ are reset, so a second call, such as from
  // the destructor, does nothing.
  void stop(int sig) {
    if (pid_ > 0) {
      kill(pid_, sig);
      int status;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (out_) {
      fclose(out_);
      out_ = nullptr;
    }
  }

  // The response body of one request; empty when it failed.
  std::string http(const std::string& method, const std::string& path, const std::string& body = "") const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return "";
    }
    // HTTP/1.0 makes the server close the connection after its response, which ends the read loop
    // below.
    std::string req = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!write(fd, req.data(), req.size());
    std::string res;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) res.append(buf, static_cast<size_t>(n));
    close(fd);
    auto sep = res.find("\r\n\r\n");
    // Only the body is returned, without checking the status; no header terminator gives an empty
    // string.
    return sep == std::string::npos ? "" : res.substr(sep + 4);
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  int port_ = 0;
};

}  // namespace pontis::mq::testing
