// The built binary's `service` role as a child process against devservice,
// with a fresh state directory holding the stand-in's address and signing keys.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "core/files.hpp"
#include "support/agent_process.hpp"
#include "support/devservice.hpp"
#include "support/eventually.hpp"
#include "support/prerequisite.hpp"
#include "support/temp_dir.hpp"

namespace pontis::testing {

using Json = core::json::Value;
using namespace std::chrono_literals;

// `pontis-remote service` with this state directory.
class ServiceProcess : public AgentProcess {
 public:
  // The service runs with the "service" role. PONTIS_REMOTE_STATE_DIR points it at the test's own
  // directory, which the fixture fills with the overlay.
  explicit ServiceProcess(const std::string& stateDir)
      : AgentProcess({"service"}, {{"PONTIS_REMOTE_STATE_DIR", stateDir}}) {}
};

class ServiceRole : public ::testing::Test {
 protected:
  // The test is skipped when node is missing. Otherwise it starts devservice for the realm
  // "apps:pontis:acme", fetches its owner keys and writes them into the overlay, so signed
  // connects made by devservice can be checked.
  void SetUp() override {
    PONTIS_REQUIRE(DevService::nodeAvailable(), "node is not installed");
    svc_ = std::make_unique<DevService>(std::vector<std::string>{"--realm", "apps:pontis:acme"});
    ASSERT_TRUE(svc_->ok()) << "devservice did not start";
    const Json keys = svc_->json("GET", "/api/owner-keys");
    std::string overlay = "serverurl: " + svc_->url() + "\nsecurity:\n  command_keys:\n";
    // Each key becomes a quoted entry indented four spaces under command_keys. For example, id k1
    // yields `    k1: "<key>"`.
    for (const auto& [id, key] : keys["command_keys"].items())
      overlay += "    " + id + ": \"" + key.get<std::string>() + "\"\n";
    ASSERT_TRUE(core::writeFile(dir_.file("pontis-remote.yaml"), overlay, 0600));
  }
  // A missing log reads as an empty string, so find() simply returns npos before the service has
  // written anything.
  std::string log() const {
    auto v = core::readFile(dir_.file("pontis-remote.log"));
    return v ? *v : "";
  }
  // Before provisioning this returns an empty object, so value("presence", false) is false rather
  // than an error.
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
  // machine_id comes from the current device record. Before provisioning it is empty, and the path
  // then has an empty segment.
  std::string connectPath(const std::string& sessionId, const std::string& action) const {
    return "/api/v1/remote-desktop/devices/" + device().value("machine_id", "") + "/connect/" + sessionId + "/" +
           action;
  }
  bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }
  // The body is passed to devservice unchanged, and the answer is its JSON with "outcome" and,
  // when accepted, "session_id".
  Json connect(const std::string& body) {
    return svc_->json("POST", "/api/devices/" + device().value("record_id", "") + "/connect", body);
  }

  // dir_ is declared before svc_, so svc_ is destroyed first and devservice stops before the
  // temporary directory goes away.
  TempDir dir_;
  std::unique_ptr<DevService> svc_;
};

}  // namespace pontis::testing
