// The stand-in service over HTTPS with its release routes, and helpers to
// publish a release and read what the agent left behind.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "support/devservice.hpp"
#include "support/prerequisite.hpp"
#include "support/temp_dir.hpp"

namespace pontis::update::testing {

using Json = core::json::Value;

class ReleaseServer {
 public:
  ReleaseServer() : svc_({"--tls"}) {}
  bool ok() const { return svc_.ok() && !svc_.caFile().empty(); }
  std::string url() const { return svc_.url(); }
  std::string caFile() const { return svc_.caFile(); }
  std::string manifestUrl() const { return svc_.url() + "/releases/update.json"; }
  std::string publicKey() const { return svc_.json("GET", "/api/releases/key").value("public_key", ""); }
  int binaryRequests() const { return svc_.json("GET", "/api/releases/stats").value("binary_requests", -1); }

  // Publishes `body` (see devservice/releases.js); answers the service's reply.
  Json publish(const Json& body) const { return svc_.json("POST", "/api/releases", body.dump()); }
  Json publishGitHub(const std::string& repo, const Json& release) const {
    return svc_.json("POST", "/api/releases/github", Json{{"repo", repo}, {"release", release}}.dump());
  }

 private:
  pontis::testing::DevService svc_;
};

// A logger whose lines a test can read.
struct CapturedLog {
  std::shared_ptr<core::MemorySink> sink = std::make_shared<core::MemorySink>();
  core::Logger log{std::make_shared<core::TextHandler>(sink, core::Level::kDebug)};

  // The lines without their time stamp, each ending in a newline.
  std::string all() const {
    std::string out;
    for (const auto& l : sink->lines()) {
      const auto space = l.find(' ');
      out += (l.starts_with("time=") && space != std::string::npos ? l.substr(space + 1) : l) + "\n";
    }
    return out;
  }
};

// The stand-in with its release routes, a directory with a release binary,
// and release entries pointing at it.
class ReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PONTIS_REQUIRE(pontis::testing::DevService::nodeAvailable(), "node");
    PONTIS_REQUIRE(server.ok(), "devservice --tls (node, openssl)");
    ASSERT_TRUE(core::writeFile(dir.file("release-bin"), "the new agent", 0644));
  }

  Json entry(const std::string& version, Json extra = Json::object()) const {
    Json e = {{"version", version}, {"binary_path", dir.file("release-bin")}};
    e.update(extra);
    return e;
  }

  ReleaseServer server;
  pontis::testing::TempDir dir;
};

}  // namespace pontis::update::testing
