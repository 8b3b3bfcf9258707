// The host role (the console host) as a child process against devservice:
// without requests it provisions, shows its identity and phase 0 and ends;
// with -stay it keeps presence, and a connect that needs the person's consent
// is asked in a dialog (scripted on the search path) naming the requester,
// refused on a no and when no dialog program exists.
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "support/agent_process.hpp"
#include "support/devservice.hpp"
#include "support/eventually.hpp"
#include "support/prerequisite.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace pontis {
namespace {

using testing::DevService;
using testing::eventually;
using testing::TempDir;
using Json = core::json::Value;
using namespace std::chrono_literals;

// The console host with -stay in the background.
class ConsoleProcess : public pontis::testing::AgentProcess {
 public:
  // PATH decides whether the scripted zenity can be found; the state directory holds the overlay
  // written in SetUp.
  ConsoleProcess(const std::string& stateDir, const std::string& path, std::vector<std::string> args = {})
      : AgentProcess(withStay(std::move(args)), {{"PONTIS_REMOTE_STATE_DIR", stateDir}, {"PATH", path}}) {}

 private:
  static std::vector<std::string> withStay(std::vector<std::string> args) {
    // -stay and -webrtc=false go before any caller arguments.
    args.insert(args.begin(), {"-stay", "-webrtc=false"});
    return args;
  }
};

class ConsoleRole : public ::testing::Test {
 protected:
  void SetUp() override {
    PONTIS_REQUIRE(DevService::nodeAvailable(), "node is not installed");
    svc_ = std::make_unique<DevService>();
    ASSERT_TRUE(svc_->ok()) << "devservice did not start";
    // Every run in this fixture reads this overlay, so the host talks to this devservice instance.
    ASSERT_TRUE(core::writeFile(dir_.file("pontis-remote.yaml"), "serverurl: " + svc_->url() + "\n", 0600));
  }
  std::string log() const {
    auto v = core::readFile(dir_.file("pontis-remote.log"));
    return v ? *v : "";
  }
  // The first device, or an empty object when there is none, so value() calls fall back to their
  // defaults.
  Json device() const {
    const Json all = svc_->json("GET", "/api/devices");
    return all.is_object() && !all["devices"].empty() ? all["devices"][0] : Json::object();
  }
  // A zenity that records its arguments and answers with `status`.
  void dialog(int status) {
    // The script writes each argument on its own line to "asked" in the state directory and exits
    // with status; the test treats 1 as a no and 0 as a yes.
    ASSERT_TRUE(core::writeFile(
        bin_.file("zenity"),
        "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + dir_.file("asked") + "\"\nexit " + std::to_string(status) + "\n",
        0755));
  }

  TempDir dir_;
  TempDir bin_;
  std::unique_ptr<DevService> svc_;
};

TEST_F(ConsoleRole, WithoutRequestsItProvisionsShowsItsIdentityAndEnds) {
  // Without -stay the host provisions, logs and ends with status 0 within 30 seconds.
  auto run = testing::runProcess({PONTIS_BINARY}, {{"PONTIS_REMOTE_STATE_DIR", dir_.path()}}, 30s);
  ASSERT_EQ(run.exitCode, 0) << run.err << log();
  EXPECT_TRUE(run.err.empty()) << run.err;
  const std::string text = log();
  const std::string publicId = device().value("public_id", "");
  ASSERT_EQ(publicId.size(), 9u) << device().dump();
  // The nine-character id logged as three groups of three separated by spaces.
  const std::string formatted = publicId.substr(0, 3) + " " + publicId.substr(3, 3) + " " + publicId.substr(6);
  EXPECT_NE(text.find("msg=\"machine id\" formatted=\"" + formatted + "\""), std::string::npos) << text;
  EXPECT_NE(text.find("msg=\"device status\" text=\"Not registered\""), std::string::npos) << text;
  EXPECT_NE(text.find("msg=phase phase=0"), std::string::npos) << text;
  // Phase 1 never appears because nothing asked to connect.
  EXPECT_EQ(text.find("msg=phase phase=1"), std::string::npos) << "no request was made";
}

TEST_F(ConsoleRole, AConnectIsAskedInADialogNamingTheRequesterAndANoOrNoDialogRefuses) {
  // bin_ comes first, so the scripted zenity is found before any installed one; /usr/bin and /bin
  // keep the usual tools.
  const std::string path = bin_.path() + ":/usr/bin:/bin";
  dialog(1);
  {
    ConsoleProcess host(dir_.path(), path);
    // The host must show presence before a connect request can reach it.
    ASSERT_TRUE(eventually([&] { return device().value("presence", false); }, 20s)) << log();
    const std::string id = device().value("record_id", "");
    // With the dialog exiting 1 the service reports the connect as rejected.
    const Json no = svc_->json("POST", "/api/devices/" + id + "/connect", R"({"from":"Dana","wait_s":20})");
    EXPECT_EQ(no.value("outcome", ""), "rejected") << no.dump() << log();
    auto asked = core::readFile(dir_.file("asked"));
    ASSERT_TRUE(asked) << "no dialog was shown\n" << log();
    EXPECT_NE(asked->find("--title=Remote support"), std::string::npos) << *asked;
    EXPECT_NE(asked->find("Dana"), std::string::npos) << *asked;
    EXPECT_NE(asked->find("wants to connect to this computer"), std::string::npos) << *asked;

    // The script is rewritten while the host keeps running; the next request is answered with
    // status 0.
    dialog(0);
    const Json yes = svc_->json("POST", "/api/devices/" + id + "/connect", R"({"from":"Dana","wait_s":20})");
    EXPECT_EQ(yes.value("outcome", ""), "accepted") << yes.dump() << log();
    EXPECT_EQ(host.stop(), 0);
  }
  // Presence must drop after the first host stops, so the second host's presence below is its own.
  ASSERT_TRUE(eventually([&] { return !device().value("presence", true); }, 20s));
  // Nothing on the search path can ask: no.
  ::unlink(bin_.file("zenity").c_str());
  // PATH is now only bin_, which no longer holds zenity, so no dialog program can be run.
  ConsoleProcess host(dir_.path(), bin_.path());
  ASSERT_TRUE(eventually([&] { return device().value("presence", false); }, 20s)) << log();
  const Json none = svc_->json("POST", "/api/devices/" + device().value("record_id", "") + "/connect",
                               R"({"from":"Dana","wait_s":20})");
  EXPECT_EQ(none.value("outcome", ""), "rejected") << none.dump();
  EXPECT_EQ(host.stop(), 0);
}

TEST_F(ConsoleRole, RegisteringMovesPresenceToTheNewTokenAndUnregisteringRemovesIt) {
  const std::string token = svc_->json("POST", "/api/accounts", R"({"email":"owner@pontis.test"})").value("token", "");
  // An account token in the state directory is what -register uses to register the device to that
  // account.
  ASSERT_TRUE(core::writeSecretFile(dir_.file("pontis-remote.token"), token));
  {
    ConsoleProcess host(dir_.path(), "/usr/bin:/bin", {"-register"});
    // Presence counts only with the device's current token: the one registering issued.
    ASSERT_TRUE(
        eventually([&] { return device().value("registered", false) && device().value("presence", false); }, 20s))
        << device().dump() << log();
    EXPECT_EQ(device().value("owner", ""), "owner@pontis.test");
    EXPECT_NE(log().find("msg=\"device status\" text=\"Registered to owner@pontis.test\""), std::string::npos) << log();
    auto saved = core::readFile(dir_.file("pontis-remote.device-token"));
    ASSERT_TRUE(saved);
    // The saved device token equals the service's current one, the one registering issued.
    EXPECT_EQ(*saved, device().value("token", ""));
    EXPECT_EQ(host.stop(), 0);
  }
  // A separate -unregister run must unregister the device, remove the saved device token and log
  // the unregistered status.
  auto run = testing::runProcess({PONTIS_BINARY, "-unregister"}, {{"PONTIS_REMOTE_STATE_DIR", dir_.path()}}, 30s);
  ASSERT_EQ(run.exitCode, 0) << run.err << log();
  EXPECT_FALSE(device().value("registered", true)) << device().dump();
  EXPECT_FALSE(core::pathExists(dir_.file("pontis-remote.device-token")));
  EXPECT_NE(log().find("msg=\"device status\" text=\"Not registered\""), std::string::npos);
}

}  // namespace
}  // namespace pontis
