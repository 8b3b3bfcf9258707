// The provisioning handshake against devservice, one fresh service and state
// directory per case: what the host asks, the files it leaves behind (and
// their modes), and the one log line that says how it went.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "core/files.hpp"
#include "core/log.hpp"
#include "device/device_file.hpp"
#include "device/hwid.hpp"
#include "device/provisioning.hpp"
#include "device/token_store.hpp"
#include "support/devservice.hpp"
#include "support/prerequisite.hpp"
#include "support/temp_dir.hpp"

namespace pontis::device {
namespace {

using Json = core::json::Value;
using pontis::testing::DevService;
using pontis::testing::TempDir;

// The mask keeps setuid, setgid and sticky bits as well as the permission bits, so a 0600 check
// also fails if any of those extra bits is set. lstat reports a symlink's own mode.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

std::string readOr(const std::string& path, const std::string& otherwise = "<missing>") {
  auto v = core::readFile(path);
  return v ? *v : otherwise;
}

struct ProvisionCall {
  Json body;
  std::string deviceToken;  // the X-Device-Token header; empty when not sent
};

class Fixture {
 public:
  // The private members are declared above the public ones, so dir_ exists before store is built
  // from tokenPath(), and sink_ exists before the constructor body gives it to the logger.
  Fixture() : svc_({"--realm", "apps:pontis:acme"}), store(tokenPath()) {
    cfg.serverUrl = svc_.url();
    // Logging at debug level into memory lets logged() search for the single outcome line each
    // case expects.
    log = core::Logger(std::make_shared<core::TextHandler>(sink_, core::Level::kDebug));
  }
  bool ok() const { return svc_.ok(); }
  std::string devicePath() const { return dir_.file("device.yaml"); }
  std::string tokenPath() const { return dir_.file("pontis-remote.device-token"); }

  // The lambda captures the token path by value and reports whether the token file is absent. An
  // empty file therefore counts as present, which the empty-token case depends on.
  Provisioned provision() {
    const std::string tokenFile = tokenPath();
    return ensureProvisionedWith(
        core::Context(), log, store, devicePath(), [tokenFile] { return !core::pathExists(tokenFile); }, true, cfg);
  }

  // devservice's HTTP log is filtered to the provision path. A body that does not parse as JSON
  // becomes a null value. Headers are scanned as name/value pairs, and the last X-Device-Token
  // found wins.
  std::vector<ProvisionCall> provisionCalls() const {
    std::vector<ProvisionCall> out;
    const Json log = svc_.json("GET", "/api/http-log?path=/api/v1/remote-desktop/devices/provision");
    for (const auto& r : log["requests"]) {
      ProvisionCall c;
      auto body = core::json::parse(r.value("body", ""));
      c.body = body ? *body : Json();
      for (const auto& h : r["raw_headers"]) {
        if (h[0] == "X-Device-Token") c.deviceToken = h[1];
      }
      out.push_back(c);
    }
    return out;
  }
  // Clearing the log after the arrange step leaves only the requests made by the handshake under
  // test.
  void forgetCalls() { svc_.http("DELETE", "/api/http-log"); }
  // The token devservice holds for this computer.
  std::string serviceToken() const {
    const Json devices = svc_.json("GET", "/api/devices");
    for (const auto& d : devices["devices"]) {
      if (d.value("machine_id", "") == hwid::uuid()) return d.value("token", "");
    }
    return {};
  }
  bool logged(std::string_view msg) const { return !sink_->linesWithMsg(msg).empty(); }
  std::vector<std::string> logLines() const { return sink_->lines(); }
  DevService& svc() { return svc_; }

 private:
  TempDir dir_;
  DevService svc_;
  std::shared_ptr<core::MemorySink> sink_ = std::make_shared<core::MemorySink>();

 public:
  config::Config cfg;
  core::Logger log;
  FileTokenStore store;
};

struct Case {
  std::string name;
  std::function<void(Fixture&)> arrange;  // state before the handshake under test
  std::function<void(Fixture&, const Provisioned&)> check;
};

// kHw is computed once, from the machine the tests run on. It is the base id that every case
// expects to be sent or stored.
const std::string kHw = hwid::uuid();

TEST(Provisioning, EveryBranchAgainstTheService) {
  PONTIS_REQUIRE(DevService::nodeAvailable(), "node is not installed");
  const std::vector<Case> cases = {
      {"first start: a new identity, saved owner-only", [](Fixture&) {},
       [](Fixture& f, const Provisioned& p) {
         // A first start sends no X-Device-Token, asks with reprovision set, and stores both files
         // at 0600. The nine-character publicId comes from the service's answer.
         auto calls = f.provisionCalls();
         ASSERT_EQ(calls.size(), 1u);
         EXPECT_EQ(calls[0].body, Json::parse(R"({"label":")" + hostnameLabel() + R"(","machine_id":")" + kHw +
                                              R"(","reprovision":true})"));
         EXPECT_EQ(calls[0].deviceToken, "");
         EXPECT_EQ(p.token, f.serviceToken());
         EXPECT_EQ(readOr(f.tokenPath()), p.token);
         EXPECT_EQ(modeOf(f.tokenPath()), 0600u);
         EXPECT_EQ(modeOf(f.devicePath()), 0600u);
         auto rec = loadDevice(f.devicePath());
         ASSERT_TRUE(rec);
         EXPECT_EQ(rec->machineUuid, kHw);
         EXPECT_EQ(rec->tokenScope, "machine");
         EXPECT_EQ(rec->label, hostnameLabel());
         EXPECT_EQ(rec->realm, "apps:pontis:acme");
         EXPECT_EQ(rec->mqServer, f.cfg.serverUrl);
         EXPECT_EQ(rec->publicId.size(), 9u);
         EXPECT_TRUE(f.logged("device handshake: identity reconciled"));
       }},
      {"second start: the held token is shown and the identity reused",
       [](Fixture& f) {
         f.provision();
         f.forgetCalls();
       },
       [](Fixture& f, const Provisioned& p) {
         auto calls = f.provisionCalls();
         ASSERT_EQ(calls.size(), 1u);
         // With a token already held, the request shows that token and does not ask for
         // reprovision.
         EXPECT_FALSE(calls[0].body.contains("reprovision"));
         EXPECT_EQ(calls[0].deviceToken, p.token);
         EXPECT_EQ(p.token, f.serviceToken());
         EXPECT_TRUE(f.logged("device handshake: identity confirmed"));
       }},
      {"revoked token: one more request for a new identity; the old registration goes",
       [](Fixture& f) {
         auto first = f.provision();
         DeviceFile rec = *loadDevice(f.devicePath());
         rec.registered = true;
         rec.ownerEmail = "ann@example.com";
         ASSERT_TRUE(saveDevice(f.devicePath(), rec));
         // Revoking at the service makes the token still on disk one the server will refuse.
         f.svc().json("POST", "/api/devices/revoke", R"({"device_token":")" + first.token + R"("})");
         ASSERT_TRUE(f.store.save(first.token));
         f.forgetCalls();
       },
       [](Fixture& f, const Provisioned& p) {
         auto calls = f.provisionCalls();
         // The handshake makes two requests: the first shows the revoked token, and after the
         // refusal the second drops the token and asks for reprovision. The new identity also
         // clears the old registered flag and owner.
         ASSERT_EQ(calls.size(), 2u);
         EXPECT_FALSE(calls[0].deviceToken.empty());
         EXPECT_FALSE(calls[0].body.contains("reprovision"));
         EXPECT_EQ(calls[1].deviceToken, "");
         EXPECT_EQ(calls[1].body.value("reprovision", false), true);
         EXPECT_NE(p.token, calls[0].deviceToken);
         EXPECT_EQ(readOr(f.tokenPath()), p.token);
         auto rec = loadDevice(f.devicePath());
         EXPECT_FALSE(rec->registered);
         EXPECT_EQ(rec->ownerEmail, "");
         EXPECT_TRUE(f.logged(
             "device handshake: server refused the stored device credential; requesting a new device identity"));
       }},
      {"a service-assigned suffix is sent and kept",
       [](Fixture& f) {
         // The stored id carries a "~2" suffix, which is sent as device_id and kept, together with
         // the existing label.
         ASSERT_TRUE(saveDevice(f.devicePath(), {.machineUuid = kHw + "~2", .label = "desk", .tokenScope = "machine"}));
       },
       [](Fixture& f, const Provisioned&) {
         auto calls = f.provisionCalls();
         ASSERT_EQ(calls.size(), 1u);
         EXPECT_EQ(calls[0].body.value("device_id", ""), kHw + "~2");
         EXPECT_EQ(loadDevice(f.devicePath())->machineUuid, kHw + "~2");
         EXPECT_EQ(loadDevice(f.devicePath())->label, "desk");
       }},
      {"a legacy token is migrated to machine scope and keeps the registration",
       [](Fixture& f) {
         auto first = f.provision();
         DeviceFile rec = *loadDevice(f.devicePath());
         rec.tokenScope.clear();
         rec.registered = true;
         rec.ownerEmail = "ann@example.com";
         ASSERT_TRUE(saveDevice(f.devicePath(), rec));
         // Writing the token at 0644 with an empty tokenScope sets up the legacy layout that
         // migrateDeviceTokenAt turns into a 0600 file with machine scope. The registration and
         // owner are kept.
         ASSERT_TRUE(core::writeFile(f.tokenPath(), first.token, 0644));
         migrateDeviceTokenAt(f.log, f.devicePath(), f.tokenPath());
         f.forgetCalls();
       },
       [](Fixture& f, const Provisioned& p) {
         EXPECT_TRUE(f.logged("device token migrated to machine-scope DPAPI"));
         EXPECT_EQ(modeOf(f.tokenPath()), 0600u);
         auto rec = loadDevice(f.devicePath());
         EXPECT_EQ(rec->tokenScope, "machine");
         EXPECT_TRUE(rec->registered);
         EXPECT_EQ(rec->ownerEmail, "ann@example.com");
         EXPECT_EQ(p.token, readOr(f.tokenPath()));
         EXPECT_TRUE(f.logged("device handshake: identity confirmed"));
       }},
      {"a device file the trust check refuses is left exactly as it is",
       [](Fixture& f) {
         ASSERT_TRUE(core::writeFile(f.devicePath(), "machine_uuid: kept\nregistered: true\n", 0666));
         // The chmod sets the exact 0666 mode, whatever mask was applied when the file was
         // created, so the trust check refuses the file.
         ASSERT_EQ(::chmod(f.devicePath().c_str(), 0666), 0);
         migrateDeviceTokenAt(f.log, f.devicePath(), f.tokenPath());
       },
       [](Fixture& f, const Provisioned& p) {
         EXPECT_EQ(readOr(f.devicePath()), "machine_uuid: kept\nregistered: true\n");
         EXPECT_EQ(modeOf(f.devicePath()), 0666u);
         // The refused file is neither rewritten nor chmodded. No token is saved, yet the
         // handshake still makes one request, without reprovision.
         EXPECT_FALSE(core::pathExists(f.tokenPath())) << "no token saved for an identity we could not read";
         EXPECT_EQ(p.token, "");
         auto calls = f.provisionCalls();
         ASSERT_EQ(calls.size(), 1u);
         EXPECT_FALSE(calls[0].body.contains("reprovision"));
         EXPECT_TRUE(f.logged("device handshake: local device state unreadable; leaving it untouched"));
       }},
      {"a corrupt device file is never overwritten",
       [](Fixture& f) { ASSERT_TRUE(core::writeFile(f.devicePath(), "machine_uuid: [broken\n", 0600)); },
       [](Fixture& f, const Provisioned& p) {
         EXPECT_EQ(readOr(f.devicePath()), "machine_uuid: [broken\n");
         EXPECT_FALSE(core::pathExists(f.tokenPath()));
         // The corrupt file blocks writing to disk, but the record returned in memory still
         // carries the service's public id.
         EXPECT_FALSE(p.record.publicId.empty()) << "the answer's public id is used in memory";
         EXPECT_TRUE(f.logged("device handshake: local device state unreadable; leaving it untouched"));
       }},
      {"a token file that exists but holds nothing never asks for a new identity",
       [](Fixture& f) {
         f.provision();
         // Once the token file is emptied it still exists, so no reprovision is asked for. It also
         // holds no token, so none is sent and the server does not confirm.
         ASSERT_TRUE(core::writeFile(f.tokenPath(), "", 0600));
         f.forgetCalls();
       },
       [](Fixture& f, const Provisioned& p) {
         auto calls = f.provisionCalls();
         ASSERT_EQ(calls.size(), 1u);
         EXPECT_FALSE(calls[0].body.contains("reprovision"));
         EXPECT_EQ(calls[0].deviceToken, "");
         EXPECT_EQ(p.token, "");
         EXPECT_EQ(readOr(f.tokenPath()), "");
         EXPECT_TRUE(f.logged("device handshake: server did not confirm the device credential"));
       }},
      {"a failing service leaves the on-disk identity alone",
       [](Fixture& f) {
         // Every failure of the answer, one after the other: each start is its own handshake.
         for (const char* fault : {
                  R"({"status":500,"body":"{\"error\":\"db_down\"}","content_type":"application/json"})",
                  R"({"status":401,"body":"{\"error\":\"unauthorized\"}"})",
                  R"({"status":307,"headers":{"Location":"http://127.0.0.1:1/steal"}})",
                  R"({"status":200,"body":"{\"device_token\":5}"})",
              }) {
           // insert(1, ...) splices the method and path fields in just after the opening brace, so
           // each fault applies only to provision requests. The four faults are a server error, a
           // 401, a redirect to another host, and a 200 whose device_token is a number.
           std::string rule = fault;
           rule.insert(1, R"("method":"POST","path":"/api/v1/remote-desktop/devices/provision",)");
           f.svc().json("POST", "/api/http-faults", rule);
           const Provisioned p = f.provision();
           EXPECT_EQ(p.token, "") << rule;
           EXPECT_FALSE(core::pathExists(f.devicePath())) << rule;
         }
         f.svc().json(
             "POST", "/api/http-faults",
             R"({"method":"POST","path":"/api/v1/remote-desktop/devices/provision","status":502,"body":"<html>"})");
       },
       [](Fixture& f, const Provisioned& p) {
         // Five handshakes made exactly five requests, so none of the failures was retried within
         // a handshake. No device or token file was ever created.
         EXPECT_EQ(f.provisionCalls().size(), 5u);
         EXPECT_TRUE(f.logged("startup handshake failed; using on-disk identity"));
         EXPECT_FALSE(core::pathExists(f.devicePath()));
         EXPECT_FALSE(core::pathExists(f.tokenPath()));
         EXPECT_EQ(p.token, "");
       }},
  };
  // Each case gets its own service and state directory, so nothing carries over from the previous
  // case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(f.ok()) << "devservice did not start";
    c.arrange(f);
    // An ASSERT inside arrange only returns from the lambda, so the fatal-failure check is what
    // stops the handshake from running on a broken setup.
    if (::testing::Test::HasFatalFailure()) continue;
    const Provisioned p = f.provision();
    c.check(f, p);
    if (::testing::Test::HasFailure()) {
      // Every log line is printed as a failure, so a failed case shows its whole handshake.
      for (const auto& l : f.logLines()) ADD_FAILURE() << l;
    }
  }
}

}  // namespace
}  // namespace pontis::device
