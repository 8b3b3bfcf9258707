// The built host against devservice: the first start provisions the computer,
// later starts reuse that identity, and a person's own process on a packaged
// install reads the machine's identity instead of making one of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/files.hpp"
#include "support/devservice.hpp"
#include "support/prerequisite.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace pontis {
namespace {

using testing::DevService;
using testing::TempDir;
using Json = core::json::Value;

// "<missing>" marks an absent file, so comparisons show it instead of an empty value.
std::string readOr(const std::string& path) {
  auto v = core::readFile(path);
  return v ? *v : "<missing>";
}

// lstat reports a symlink's own mode; if the call fails st stays zeroed and the mode is 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 0777;
}

class HostIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    PONTIS_REQUIRE(DevService::nodeAvailable(), "node is not installed");
    svc_ = std::make_unique<DevService>();
    ASSERT_TRUE(svc_->ok()) << "devservice did not start";
  }
  // A prefix runs before the binary, letting a test start it through setpriv; emplace leaves a
  // state directory the caller already set in env.
  testing::ProcessResult host(std::vector<std::string> prefix = {}, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv = std::move(prefix);
    argv.insert(argv.end(), {PONTIS_BINARY, "--server", svc_->url()});
    env.emplace("PONTIS_REMOTE_STATE_DIR", dir_.path());
    return testing::runProcess(argv, env, std::chrono::seconds(30));
  }
  Json provisionCalls() const {
    return svc_->json("GET", "/api/http-log?path=/api/v1/remote-desktop/devices/provision")["requests"];
  }
  // raw_headers holds name and value pairs; an absent header gives an empty string.
  std::string headerOf(const Json& request, const std::string& name) const {
    for (const auto& h : request["raw_headers"]) {
      if (h[0] == name) return h[1];
    }
    return {};
  }

  TempDir dir_;
  std::unique_ptr<DevService> svc_;
};

TEST_F(HostIdentity, ProvisionsOnceThenReusesItsIdentity) {
  auto first = host();
  ASSERT_EQ(first.exitCode, 0) << first.err;
  // The first run must leave a device token and device.yaml, both owner-only.
  const std::string token = readOr(dir_.file("pontis-remote.device-token"));
  const std::string device = readOr(dir_.file("device.yaml"));
  ASSERT_NE(token, "<missing>");
  EXPECT_EQ(modeOf(dir_.file("pontis-remote.device-token")), 0600u);
  EXPECT_EQ(modeOf(dir_.file("device.yaml")), 0600u);
  const Json devices = svc_->json("GET", "/api/devices")["devices"];
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].value("token", ""), token);
  const std::string publicId = devices[0].value("public_id", "");
  ASSERT_EQ(publicId.size(), 9u);
  const std::string formatted = publicId.substr(0, 3) + " " + publicId.substr(3, 3) + " " + publicId.substr(6);
  EXPECT_NE(readOr(dir_.file("pontis-remote.log")).find("msg=\"machine id\" formatted=\"" + formatted + "\""),
            std::string::npos);

  auto second = host();
  ASSERT_EQ(second.exitCode, 0) << second.err;
  const Json calls = provisionCalls();
  // Two provision calls in all: the first carries no token and asks to reprovision, the second
  // sends the saved token and no reprovision field.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(headerOf(calls[0], "X-Device-Token"), "");
  EXPECT_NE(calls[0].value("body", "").find("\"reprovision\":true"), std::string::npos);
  EXPECT_EQ(headerOf(calls[1], "X-Device-Token"), token);
  EXPECT_EQ(calls[1].value("body", "").find("reprovision"), std::string::npos);
  EXPECT_EQ(readOr(dir_.file("pontis-remote.device-token")), token);
  // The second run reuses the identity: token, device.yaml and device count stay as they were.
  EXPECT_EQ(readOr(dir_.file("device.yaml")), device);
  EXPECT_EQ(svc_->json("GET", "/api/devices")["devices"].size(), 1u);
  EXPECT_NE(readOr(dir_.file("pontis-remote.log")).find("device handshake: identity confirmed"), std::string::npos);
}

TEST_F(HostIdentity, APersonsProcessReadsThePackagedIdentityAndWritesNothing) {
  PONTIS_REQUIRE(::access("/usr/bin/setpriv", X_OK) == 0, "setpriv is not installed");
  ASSERT_EQ(host().exitCode, 0);
  // The machine directory becomes readable but not writable for the unprivileged run.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  std::vector<std::string> before;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) before.push_back(e.path().string());
  const std::string token = readOr(dir_.file("pontis-remote.device-token"));
  TempDir home;
  ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);

  // setpriv runs the host as uid and gid 65534 with a home of its own, so any per-user write would
  // land in home.
  auto person = host({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
                     {{"HOME", home.path()}, {"XDG_STATE_HOME", home.file("state")}});
  EXPECT_EQ(person.exitCode, 0) << person.err;
  // Still only the first provision call, so the unprivileged run used the machine's identity.
  EXPECT_EQ(provisionCalls().size(), 1u) << "no rival identity is asked for";
  std::vector<std::string> after;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) after.push_back(e.path().string());
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  // The sorted listings match, so the unprivileged run created and removed nothing in the machine
  // directory.
  EXPECT_EQ(after, before);
  EXPECT_EQ(readOr(dir_.file("pontis-remote.device-token")), token);
  EXPECT_TRUE(std::filesystem::is_empty(home.path())) << "nothing lands in a per-user directory";
}

}  // namespace
}  // namespace pontis
