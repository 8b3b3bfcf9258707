// Starts devservice (node devservice/server.js) as a child process on a free
// loopback port, plain or with TLS under a CA it makes, and speaks to its
// control API.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "net/http_client.hpp"

namespace pontis::testing {

class DevService {
 public:
  explicit DevService(std::vector<std::string> extraArgs = {}) {
    std::vector<std::string> args = {"node",    std::string(PONTIS_SOURCE_DIR) + "/devservice/server.js",
                                     "--port",  "0",
                                     "--quiet", "--exit-with-parent"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("node", argv.data());
      _exit(127);
    }
    close(out[1]);
    out_ = fdopen(out[0], "r");
    char line[1024];
    if (out_ && fgets(line, sizeof line, out_)) {
      auto v = core::json::parse(line);
      if (v && v->is_object() && v->contains("port")) {
        port_ = (*v)["port"].get<int>();
        url_ = v->value("url", "");
        caFile_ = v->value("ca_file", "");
      }
    }
    control_ = net::HttpClient({.timeout = std::chrono::seconds(20), .extraCaFile = caFile_});
  }
  ~DevService() { stop(SIGTERM); }
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  static bool nodeAvailable() { return system("node --version >/dev/null 2>&1") == 0; }

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>", or https with --tls.
  std::string url() const { return url_; }
  // The CA of a --tls service; empty otherwise.
  std::string caFile() const { return caFile_; }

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

  // The response body of one control request; empty when it failed.
  std::string http(const std::string& method, const std::string& path, const std::string& body = "") const {
    net::HttpCall req{.method = method, .url = url_ + path, .headers = {{"Content-Type", "application/json"}}};
    if (method != "GET") req.body = body;
    auto reply = control_.send(core::Context(), req);
    return reply ? reply->body : std::string();
  }

  // The same, parsed; null when it failed.
  core::json::Value json(const std::string& method, const std::string& path, const std::string& body = "") const {
    auto v = core::json::parse(http(method, path, body));
    return v ? *v : core::json::Value();
  }

  // Scripts the answer to the next request of a method and path; `members`
  // adds the fault's other JSON members, each after a comma
  // (R"(,"status":500)", R"(,"stall":true)"). False when it was refused.
  bool fault(const std::string& method, const std::string& path, const std::string& members) const {
    const auto v =
        json("POST", "/api/http-faults", R"({"method":")" + method + R"(","path":")" + path + "\"" + members + "}");
    return v.is_object() && v.value("ok", false);
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  int port_ = 0;
  std::string url_;
  std::string caFile_;
  net::HttpClient control_;
};

}  // namespace pontis::testing
