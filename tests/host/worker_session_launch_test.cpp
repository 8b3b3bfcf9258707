// A root host's worker launch through a session pin: the worker runs as the
// session's person, its one-time ticket travels in the environment and not on
// the command line, and no session means no worker and a reason.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "core/files.hpp"
#include "host/worker_process/worker_args.hpp"
#include "host/worker_process/worker_launch.hpp"
#include "support/prerequisite.hpp"

namespace pontis::host {
namespace {

using namespace std::chrono_literals;

// Scripted session discovery: set replaces what activeSession returns, and the mutex keeps the two
// consistent across threads.
class Sessions : public platform::SessionDiscovery {
 public:
  void set(core::Result<platform::GraphicalSession> s) {
    std::lock_guard lock(mu_);
    now_ = std::move(s);
  }
  core::Result<platform::GraphicalSession> activeSession() override {
    std::lock_guard lock(mu_);
    return now_;
  }

 private:
  std::mutex mu_;
  // The starting state is no session, so the first launch fails with kNoGraphicalSession.
  core::Result<platform::GraphicalSession> now_ = core::fail(platform::kNoGraphicalSession);
};

// Splits a /proc NUL-separated block, and a trailing NUL adds no empty entry. For example,
// "a\0b\0" has size 4: the first pass gives "a" with at moved to 2, the second gives "b" with at
// moved to 4, and the loop stops. A last entry without a NUL is cut at size by the min.
std::vector<std::string> nulSplit(const std::string& block) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < block.size()) {
    const size_t end = std::min(block.find('\0', at), block.size());
    out.push_back(block.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Switching the worker to another user needs root, so the test is skipped otherwise.
TEST(WorkerSessionLaunchTest, TheWorkerRunsAsThePersonWithItsTicketInTheEnvironment) {
  PONTIS_REQUIRE(::geteuid() == 0, "root");
  auto sessions = std::make_shared<Sessions>();
  platform::SessionLauncher launcher(sessions);
  // "sleep 30" keeps the child alive long enough to read its /proc entries, and the ticket pair is
  // what must move off the command line.
  const std::vector<std::string> argv = {"/bin/sh", "-c", "sleep 30", "--ticket", "one-time-ticket"};

  auto pin = launcher.pin();
  // The pin's launch serves as the session launcher, the privileged launcher always fails, and
  // secure is false.
  auto launch = [&pin](const auto& a, const auto& o) { return pin->launch(a, o); };
  auto privileged = [](const auto&, const auto&) -> core::Result<int> { return core::fail("not supported"); };
  auto none = launchWorker(false, argv, privileged, launch, core::Logger(), "s1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), platform::kNoGraphicalSession);

  platform::GraphicalSession s;
  s.id = "c4";
  s.uid = 65534;
  s.type = "x11";
  s.display = ":77";
  s.xauthority = "/run/user/65534/Xauthority";
  sessions->set(s);
  auto launched = launchWorker(false, argv, privileged, launch, core::Logger(), "s1");
  ASSERT_TRUE(launched) << launched.error().message();
  const std::string proc = "/proc/" + std::to_string(launched->pid);
  const auto env = nulSplit(core::readFile(proc + "/environ").value_or(""));
  const auto cmdline = nulSplit(core::readFile(proc + "/cmdline").value_or(""));
  // Only the three script texts remain, so the ticket flag and its value have left the command
  // line.
  EXPECT_EQ(cmdline, (std::vector<std::string>{"/bin/sh", "-c", "sleep 30"}));
  EXPECT_NE(std::find(env.begin(), env.end(), std::string(kEnvTicket) + "=one-time-ticket"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "DISPLAY=:77"), env.end());
  auto status = core::readFile(proc + "/status").value_or("");
  // The Uid line lists the real, effective, saved and filesystem ids, and all four must be the
  // session's uid.
  EXPECT_NE(status.find("Uid:\t65534\t65534\t65534\t65534"), std::string::npos) << status;

  (void)platform::killProcessGroup(launched->pid);
  auto [ctx, cancel] = core::withTimeout(core::Context::background(), 10s);
  EXPECT_TRUE(platform::waitForProcessExit(ctx, launched->pid));
}

}  // namespace
}  // namespace pontis::host
