// A feature in a real session spawns many short tasks, the way a command
// runner serves one request after another over a long session. Prints the
// process's threads, resident and virtual size before, along the way and
// after, and the time per task; fails when threads or memory grow with the
// number of tasks.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "mq/fake_mq_server.hpp"
#include "support/feature/test_feature.hpp"
#include "support/platform/fake_os_layer.hpp"
#include "worker/session.hpp"

using namespace std::chrono_literals;
using namespace pontis;

namespace {

struct Figures {
  int threads;
  int64_t rssKib, vmKib;
};

Figures now() { return {testing::processThreads(), testing::processRssKib(), testing::processVmKib()}; }

void print(const char* label, int tasks, const Figures& f) {
  std::printf("%-8s tasks=%-6d threads=%-3d rss_kib=%-7lld vm_kib=%lld\n", label, tasks, f.threads,
              static_cast<long long>(f.rssKib), static_cast<long long>(f.vmKib));
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 10000;
  mq::testing::FakeMqServer srv;
  auto os = std::make_shared<platform::FakeOsLayer>();
  os->unchanged = true;
  worker::SessionEnv env;
  env.desktop = std::make_shared<platform::Desktop>(os);
  auto feature = std::make_shared<testing::TestFeature>(testing::TestFeature::Options{});
  worker::SessionPlugins plugins;
  plugins.features.push_back(feature);
  worker::Opts opts;
  opts.mqServer = srv.url();
  opts.sessionId = "bench";
  opts.ticket = "T";
  opts.log =
      core::Logger(std::make_shared<core::TextHandler>(std::make_shared<core::MemorySink>(), core::Level::kWarn));

  auto [ctx, cancel] = core::withCancel(core::Context::background());
  auto result = std::async(std::launch::async, [&, c = ctx] { return worker::run(c, opts, env, plugins); });
  for (int i = 0; i < 100; ++i) {
    if (srv.next(5s).find("\"auth\"") != std::string::npos) break;
  }
  srv.send(R"(42/remote,["auth_ok",{}])");
  feature::FeatureHost* host = feature->waitStarted(10s);
  if (!host) {
    std::fprintf(stderr, "feature: the session did not start\n");
    return 1;
  }

  std::atomic<int> ran{0};
  auto burst = [&](int count) {
    const int target = ran + count;
    for (int i = 0; i < count; ++i) host->spawn([&](const core::Context&) { ran++; });
    while (ran < target) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // the last one's join
  };
  burst(100);  // warm: the allocator's arenas and the stack cache
  const Figures before = now();
  print("before", 0, before);
  const auto t0 = std::chrono::steady_clock::now();
  const int step = total >= 10 ? total / 10 : total;
  Figures peak = before;
  for (int done = 0; done < total; done += step) {
    burst(std::min(step, total - done));
    const Figures f = now();
    peak.threads = std::max(peak.threads, f.threads);
    peak.rssKib = std::max(peak.rssKib, f.rssKib);
    peak.vmKib = std::max(peak.vmKib, f.vmKib);
    print("during", done + std::min(step, total - done), f);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const Figures after = now();
  print("after", total, after);
  std::printf(
      "feature tasks: %d in %.2f s (%.1f us per task); threads %+d, rss %+lld KiB, vm %+lld KiB (peak rss %+lld KiB)\n",
      total, secs, secs * 1e6 / total, after.threads - before.threads,
      static_cast<long long>(after.rssKib - before.rssKib), static_cast<long long>(after.vmKib - before.vmKib),
      static_cast<long long>(peak.rssKib - before.rssKib));
  cancel();
  (void)result.get();
  // Flat: a few threads and a few MiB at most, whatever the number of tasks.
  const bool flat = after.threads <= before.threads + 2 && after.rssKib - before.rssKib < 16 * 1024;
  if (!flat) std::printf("feature tasks: NOT flat\n");
  return flat ? 0 : 1;
}
