// Keeps a session's worker process alive: respawns it at once after a long
// run, backs off after fast exits, gives up after five in a row, and kills the
// current worker when the session ends.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/log.hpp"
#include "host/worker_process/worker_argv.hpp"
#include "host/worker_process/worker_launch.hpp"

namespace pontis::host {

struct ServeOptions {
  std::vector<std::string> extraArgs;
  std::string executable;
  std::string mqServer;
  std::string fallbackBaseUrl;
  WorkerParams params;
  bool webRtc = false;
  bool secure = false;
  int firstPid = 0;
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  std::function<core::Result<std::string>()> newTicket;
  std::function<void(int pid, bool secure)> onRespawn;
  std::function<void()> giveUp;
};

// The supervisor's view of time and processes; tests replace each.
struct SupervisorEnv {
  std::function<core::TimePoint()> now = [] { return core::SteadyClock::now(); };
  // False when ctx ended before the delay passed.
  std::function<bool(const core::Context&, core::Duration)> sleep = [](const core::Context& c, core::Duration d) {
    return c.sleepFor(d);
  };
  std::function<void(int pid)> waitExit = [](int pid) { platform::waitForProcessExit(pid); };
  std::function<void(int pid)> kill = [](int pid) { (void)platform::killProcess(pid); };
  LaunchFn privileged = [](const std::vector<std::string>& a, const platform::LaunchOptions& o) {
    return platform::launchAsSystemInConsole(a, o);
  };
  LaunchFn session = [](const std::vector<std::string>& a, const platform::LaunchOptions& o) {
    return platform::launchInActiveSession(a, o);
  };
};

inline constexpr auto kLongRun = std::chrono::seconds(5);
inline constexpr int kMaxFastFailures = 5;

// What to do after a worker exit.
struct RespawnDecision {
  bool giveUp = false;
  core::Duration delay{};  // 0: at once
  int failures = 0;
};
RespawnDecision decideRespawn(core::Duration ran, int failures);

// True when the delay passed, false when ctx ended first.
bool sleepCtx(const core::Context& ctx, core::Duration d, const SupervisorEnv& env = {});

// Supervises until ctx ends or respawning gives up; reports nothing.
void serve(const core::Context& ctx, const core::Logger& log, const ServeOptions& opts, const SupervisorEnv& env = {});

}  // namespace pontis::host
