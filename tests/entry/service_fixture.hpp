// The built binary's `service` role as a child process against devservice,
// with a fresh state directory holding the stand-in's address and signing keys.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "core/files.hpp"
#include "support/devservice.hpp"
#include "support/prerequisite.hpp"
#include "support/temp_dir.hpp"

namespace pontis::testing {

using Json = core::json::Value;
using namespace std::chrono_literals;

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

// The service as a background child; stopped with SIGTERM.
class ServiceProcess {
 public:
  ServiceProcess(const std::string& stateDir) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::setenv("PONTIS_REMOTE_STATE_DIR", stateDir.c_str(), 1);
      ::unsetenv("DISPLAY");
      ::execl(PONTIS_BINARY, PONTIS_BINARY, "service", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~ServiceProcess() { stop(); }
  pid_t pid() const { return pid_; }
  // The exit status after SIGTERM; -1 when it had to be killed.
  int stop() {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    int st = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(100ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return status_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

class ServiceRole : public ::testing::Test {
 protected:
  void SetUp() override {
    PONTIS_REQUIRE(DevService::nodeAvailable(), "node is not installed");
    svc_ = std::make_unique<DevService>(std::vector<std::string>{"--realm", "apps:pontis:acme"});
    ASSERT_TRUE(svc_->ok()) << "devservice did not start";
    const Json keys = svc_->json("GET", "/api/owner-keys");
    std::string overlay = "serverurl: " + svc_->url() + "\nsecurity:\n  command_keys:\n";
    for (const auto& [id, key] : keys["command_keys"].items()) overlay += "    " + id + ": \"" + key.get<std::string>() + "\"\n";
    ASSERT_TRUE(core::writeFile(dir_.file("pontis-remote.yaml"), overlay, 0600));
  }
  std::string log() const {
    auto v = core::readFile(dir_.file("pontis-remote.log"));
    return v ? *v : "";
  }
  Json device() const {
    const Json all = svc_->json("GET", "/api/devices");
    return all.is_object() && !all["devices"].empty() ? all["devices"][0] : Json::object();
  }
  std::string sessionState() const {
    auto v = core::readFile(dir_.file("session-state.json"));
    return v ? *v : "";
  }
  // The requests the service sent to one API path, oldest first.
  Json requestsTo(const std::string& path) const { return svc_->json("GET", "/api/http-log?path=" + path)["requests"]; }
  std::string connectPath(const std::string& sessionId, const std::string& action) const {
    return "/api/v1/remote-desktop/devices/" + device().value("machine_id", "") + "/connect/" + sessionId + "/" + action;
  }
  bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }
  Json connect(const std::string& body) {
    return svc_->json("POST", "/api/devices/" + device().value("record_id", "") + "/connect", body);
  }

  TempDir dir_;
  std::unique_ptr<DevService> svc_;
};

}  // namespace pontis::testing
