// Bad deliveries reach the connect handling of the service: each is logged
// and ignored or refused, and only a trusted request is ever accepted. A
// superseded session's late clean-up leaves the newer session live.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <thread>

#include "api/relay_client.hpp"
#include "core/files.hpp"
#include "core/task.hpp"
#include "host/connect/connect_handler.hpp"
#include "host/connect/connect_request.hpp"
#include "mq/protocol_records.hpp"
#include "support/devservice.hpp"
#include "support/eventually.hpp"
#include "support/prerequisite.hpp"
#include "support/temp_dir.hpp"

namespace pontis::host {
namespace {

using pontis::testing::DevService;
using pontis::testing::eventually;
using Json = core::json::Value;
using namespace std::chrono_literals;

// Each test gets its own dev service, a debug-level logger that writes into sink_ so tests can
// look up what was logged, and session files in a fresh temp dir. env_ points its record, API base
// and MQ server at that service.
class ConnectHandling : public ::testing::Test {
 protected:
  void SetUp() override {
    // The node check runs before any DevService is built, so a machine without node never tries to
    // start the service.
    PONTIS_REQUIRE(DevService::nodeAvailable(), "node is not installed");
    svc_ = std::make_unique<DevService>();
    ASSERT_TRUE(svc_->ok()) << "devservice did not start";
    // Debug level lets every line the handler logs reach sink_, where the tests look up lines by
    // their message text.
    env_.log = core::Logger(std::make_shared<core::TextHandler>(sink_, core::Level::kDebug));
    env_.ui = &ui_;
    // machineUuid "hw-1" matches the target_id that request() writes, so those deliveries address
    // this device; the "hw-2" case does not.
    env_.record = {.machineUuid = "hw-1", .realm = "apps:pontis:dev", .mqServer = svc_->url()};
    env_.deviceToken = "device-key";
    env_.workers = WorkerSessions{};
    env_.apiBase = svc_->url();
    // Both paths lie inside dir_, so every test starts with no session state and no end request on
    // disk.
    env_.sessionStatePath = dir_.file("session-state.json");
    env_.endRequestPath = dir_.file("session-end-request");
    // The password hash and the rest of the machine state: this test's own.
    ::setenv("PONTIS_REMOTE_STATE_DIR", dir_.path().c_str(), 1);
  }

  // Unsetting here stops later tests from seeing a state directory that belonged to this test's
  // temp dir.
  void TearDown() override { ::unsetenv("PONTIS_REMOTE_STATE_DIR"); }

  // A delivery as presence hands it over.
  static std::string delivery(const std::string& message) {
    // message is spliced in as raw JSON text, not as a quoted string. A payload of the wrong kind
    // such as {"type":5} still gives a well-formed envelope, so only the payload step can fail.
    return R"({"event":"remote-desktop","message":)" + message + R"(,"from":"svc","msgId":"1"})";
  }
  static std::string request(const std::string& extra) {
    // extra must start with a comma, because it goes just before the closing brace. For example,
    // request(R"(,"owner":true)") gives
    // {"type":"connect","session_id":"S1","target_id":"hw-1","owner":true}.
    return R"({"type":"connect","session_id":"S1","target_id":"hw-1")" + extra + "}";
  }
  // Returns the paths the service recorded, in the order it recorded them; an entry without a path
  // counts as "".
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    const Json log = svc_->json("GET", "/api/http-log");
    for (const auto& r : log["requests"]) out.push_back(r.value("path", ""));
    return out;
  }

  std::unique_ptr<DevService> svc_;
  std::shared_ptr<core::MemorySink> sink_ = std::make_shared<core::MemorySink>();
  ServiceConsentUi ui_{core::Logger()};
  ConnectEnv env_;
  pontis::testing::TempDir dir_;
};

TEST_F(ConnectHandling, BadDeliveriesAreLoggedAndNothingIsAccepted) {
  // The only service call a case may cause: refusing session S1 for hw-1. The cases listed first
  // must stop before any call is made.
  const std::string reject = "/api/v1/remote-desktop/devices/hw-1/connect/S1/reject";
  struct Case {
    const char* name;
    std::string raw;
    const char* logged;
    // An empty list means the handler made no HTTP request to the service at all.
    std::vector<std::string> calls;  // what the service is told
  } cases[] = {
      {"not JSON", "{not json", "remote-desktop connect-request: unmarshal envelope", {}},
      {"payload of the wrong kind", delivery(R"({"type":5})"), "remote-desktop connect-request: unmarshal payload", {}},
      {"another device",
       delivery(R"({"type":"connect","session_id":"S1","target_id":"hw-2"})"),
       "remote-desktop connect-request ignored",
       {}},
      {"another type",
       delivery(R"({"type":"disconnect","session_id":"S1","target_id":"hw-1"})"),
       "remote-desktop connect-request ignored",
       {}},
      {"a session id that is a path",
       delivery(R"({"type":"connect","session_id":"../../x","target_id":"hw-1"})"),
       "remote-desktop connect-request: invalid session id",
       {}},
      {"a giant payload",
       delivery(request(R"(,"from":")" + std::string(4 << 20, 'a') + "\"")),
       "remote-desktop connect-request accepted for handling",
       {reject}},
      {"a forged owner signature",
       delivery(request(
           R"(,"owner":true,"alg":"ed25519","key_id":"dev-ed25519","nonce":"n1","issued_at":1765880000000,"sig":"AAAA")")),
       "remote-desktop owner connect is not operator-signed — prompting instead of auto-accepting",
       {reject}},
      {"an unsigned owner on an unowned device",
       delivery(request(R"(,"owner":true)")),
       "remote-desktop owner connect is not operator-signed — prompting instead of auto-accepting",
       {reject}},
  };
  // The cases share one handler environment and one sink, and each case runs to completion before
  // the next one starts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The service's request log is cleared before each case, so calls() shows only what this case
    // caused.
    svc_->http("DELETE", "/api/http-log");
    // Each case gets a plain Context, so nothing cancels the handling while the case runs.
    handleConnectRequest(core::Context(), env_, c.raw);
    EXPECT_FALSE(sink_->linesWithMsg(c.logged).empty()) << c.logged;
    EXPECT_EQ(calls(), c.calls);
  }
}

}  // namespace
}  // namespace pontis::host

namespace pontis::host {
namespace {

// Worker processes that exist only as pids: each stays "running" until the
// test lets it exit, however long after it was killed.
struct HeldWorkers {
  // mu guards every field below, because the handler calls in from its own threads while the test
  // thread waits and inspects.
  std::mutex mu;
  std::condition_variable cv;
  // waitExit reads exited[pid] with operator[], so a pid never launched is inserted as false and
  // waits until releaseAll.
  std::map<int, bool> exited;
  std::vector<int> killed;
  // Launch pre-increments next, so the first worker gets pid 4001. newest() > 4000 therefore means
  // at least one launch happened.
  static constexpr int kNoneLaunched = 4000;
  int next = kNoneLaunched;
  bool released = false;  // every worker exits at once from now on

  // The privileged and session launch paths share one lambda, so both draw pids from the same
  // counter. Both ignore the command line and options they are given.
  SupervisorEnv env() {
    SupervisorEnv e;
    auto launch = [this](const std::vector<std::string>&, const platform::LaunchOptions&) -> core::Result<int> {
      std::lock_guard lock(mu);
      exited[++next] = false;
      return next;
    };
    e.privileged = launch;
    e.session = launch;
    // A kill is only recorded and never marks the pid exited. A killed worker keeps "running"
    // until exit() or releaseAll().
    e.kill = [this](int pid) {
      std::lock_guard lock(mu);
      killed.push_back(pid);
    };
    e.waitExit = [this](int pid) {
      std::unique_lock lock(mu);
      // The wait returns at once for pid 0, for a pid marked exited, or for any pid after
      // releaseAll.
      cv.wait(lock, [&] { return released || pid == 0 || exited[pid]; });
    };
    return e;
  }
  // The flag is set under the lock, and the notify happens after the lock is dropped, so a woken
  // waitExit can take mu at once.
  void exit(int pid) {
    {
      std::lock_guard lock(mu);
      exited[pid] = true;
    }
    cv.notify_all();
  }
  void releaseAll() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
  int newest() {
    std::lock_guard lock(mu);
    return next;
  }
  bool wasKilled(int pid) {
    std::lock_guard lock(mu);
    return std::find(killed.begin(), killed.end(), pid) != killed.end();
  }
};

TEST_F(ConnectHandling, ASupersededSessionsLateCleanUpLeavesTheNewSessionLive) {
  // Registers a device "hw-9" with the dev service using an empty token. The returned id, realm,
  // MQ server and device token replace the fixture's record.
  auto prov = api::RelayClient(svc_->url(), "", net::HttpClient()).provision(core::Context(), {"hw-9", "desk"});
  ASSERT_TRUE(prov) << prov.error().message();
  // A registered computer accepts its owner's connect without asking.
  env_.record = {.machineUuid = prov->deviceId, .label = "desk", .realm = prov->realm, .mqServer = prov->mq};
  env_.record.registered = true;
  env_.deviceToken = prov->deviceToken;
  env_.workers->executable = "/bin/true";
  HeldWorkers workers;
  env_.workers->supervisor = workers.env();
  // Has the service create an owner connect request for session id session, aimed at the
  // provisioned device. The handler then receives that request's message wrapped as a presence
  // delivery.
  auto offer = [&](const std::string& session) {
    const Json r = svc_->json("POST", "/api/connect-requests",
                              R"({"machine_id":"hw-9","session_id":")" + session + R"(","owner":true,"target_id":")" +
                                  prov->deviceId + R"("})");
    return delivery(r["message"].dump());
  };
  // Reads "" while the state file is missing or unreadable, so the eventually checks simply keep
  // polling.
  auto state = [&] { return core::readFile(env_.sessionStatePath).value_or(""); };
  auto live = [](const std::string& id) {
    return R"({"active":true,"label":"Live — remote support in progress","session_id":")" + id + R"("})";
  };

  // Each Task runs handleConnectRequest on its own thread; cancel() cancels its context and join()
  // waits for it to return.
  core::Task first, second;
  // Whatever happens below, no handling is left waiting for a worker.
  struct Release {
    HeldWorkers& w;
    ~Release() { w.releaseAll(); }
  } release{workers};

  first = core::Task(core::Context(), [&](const core::Context& ctx) { handleConnectRequest(ctx, env_, offer("A")); });
  ASSERT_TRUE(eventually([&] { return state() == live("A"); }, 20s)) << state();
  // The session is shown live before its worker is launched: wait for the launch.
  ASSERT_TRUE(eventually([&] { return workers.newest() > HeldWorkers::kNoneLaunched; }, 20s));
  // With no earlier launches in this test, this is 4001.
  const int pidA = workers.newest();

  // A newer request supersedes A; A's worker is slow to exit, so A's
  // clean-up comes after B is live.
  first.cancel();
  ASSERT_TRUE(eventually([&] { return workers.wasKilled(pidA); }, 5s));
  // B starts while A's handling is still waiting for its worker to exit.
  second = core::Task(core::Context(), [&](const core::Context& ctx) { handleConnectRequest(ctx, env_, offer("B")); });
  ASSERT_TRUE(eventually([&] { return state() == live("B"); }, 20s)) << state();
  // B counts as launched only once a pid newer than A's exists.
  ASSERT_TRUE(eventually([&] { return workers.newest() > pidA; }, 20s));
  const int pidB = workers.newest();
  // Only now may A's worker exit, so A's clean-up runs while B is already live.
  workers.exit(pidA);
  first.join();
  EXPECT_EQ(state(), live("B")) << "A's clean-up must not end B";

  // B ends the same way: cancel, then let its worker exit. After that, the state must go back to
  // inactive with an empty label and session id.
  second.cancel();
  workers.exit(pidB);
  second.join();
  EXPECT_TRUE(eventually([&] { return state() == R"({"active":false,"label":"","session_id":""})"; }, 5s)) << state();
}

}  // namespace
}  // namespace pontis::host
