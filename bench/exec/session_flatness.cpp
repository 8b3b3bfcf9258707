// Many "exec.run" through one real session, each awaited, then the same sent
// eight at a time (the busy lock answers the overlap). The session's threads
// and resident memory must stay flat: prints both along the way and exits 1
// when threads grow by more than 2 or RSS by more than 4 MiB in either phase.
// Usage: exec_session_flatness [requests per phase, 2000] [settle seconds, 0]
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "exec/exec_feature.hpp"
#include "mq/fake_mq_server.hpp"
#include "support/feature/test_feature.hpp"
#include "support/platform/fake_os_layer.hpp"
#include "worker/session.hpp"

using namespace std::chrono_literals;
using namespace pontis;

namespace {

struct Figures {
  int threads;
  int64_t rssKib;
  int64_t heapKib;  // allocated and not freed: tells a leak from fragmentation
};

Figures now() {
  return {testing::processThreads(), testing::processRssKib(), static_cast<int64_t>(mallinfo2().uordblks / 1024)};
}

void print(const char* phase, const char* label, int runs, const Figures& f) {
  std::printf("%-7s %-6s runs=%-5d threads=%-3d rss_kib=%-6lld heap_kib=%lld\n", phase, label, runs, f.threads,
              static_cast<long long>(f.rssKib), static_cast<long long>(f.heapKib));
  std::fflush(stdout);
}

// The argument of a relay event message `42/remote,["name",{...}]`.
nlohmann::json argument(const std::string& msg) {
  const auto comma = msg.find(',');
  if (comma == std::string::npos) return {};
  auto v = core::json::parse(msg.substr(comma + 1));
  return v && v->is_array() && v->size() == 2 ? (*v)[1] : nlohmann::json();
}

struct Tally {
  int ok = 0, busy = 0, failed = 0;
};

class Bench {
 public:
  explicit Bench(mq::testing::FakeMqServer& srv) : srv_(srv) {}

  // Skips other traffic until a message starting with prefix; empty when none comes.
  std::string expect(const std::string& prefix) {
    for (int i = 0; i < 10000; ++i) {
      auto m = srv_.next(10s);
      if (m.empty()) return {};
      if (m.starts_with(prefix)) return m;
    }
    return {};
  }

  void send(int id) {
    nlohmann::json req = {{"session_id", "bench"},
                          {"id", std::to_string(id)},
                          {"command", "echo " + std::to_string(id)},
                          {"shell", "sh"}};
    srv_.send(R"(42/remote,["exec.run",)" + req.dump() + "]");
  }

  // Waits for `count` results and sorts each into ran, busy or failed.
  // False when a result does not come at all.
  bool collect(int count, Tally& t) {
    for (int i = 0; i < count; ++i) {
      const auto msg = expect(R"(42/remote,["exec.result")");
      if (msg.empty()) return false;
      const auto res = argument(msg);
      const std::string id = res.value("id", "");
      const std::string error = res.value("error", "");
      if (error == "busy") {
        t.busy++;
      } else if (error.empty() && res.value("stdout", "") == id + "\n" && res.value("exit_code", -1) == 0) {
        t.ok++;
      } else {
        if (t.failed++ < 5) std::fprintf(stderr, "exec: unexpected result %s\n", res.dump().c_str());
      }
    }
    return true;
  }

  // `total` requests, `batch` sent together and all answered before the next
  // batch. True when the phase stayed flat and every request was answered.
  bool phase(const char* name, int total, int batch) {
    const Figures start = now();
    print(name, "start", 0, start);
    Tally t;
    const auto t0 = std::chrono::steady_clock::now();
    int sent = 0;
    while (sent < total) {
      const int n = std::min(batch, total - sent);
      for (int i = 0; i < n; ++i) send(++next_);
      if (!collect(n, t)) {
        std::printf("%s: no result after %d requests\n", name, sent + n);
        return false;
      }
      const int before = sent;
      sent += n;
      if (sent / 500 != before / 500 && sent < total) print(name, "during", sent, now());
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const Figures end = now();
    print(name, "end", total, end);
    const int dThreads = end.threads - start.threads;
    const int64_t dRss = end.rssKib - start.rssKib;
    std::printf("%s: %d requests in %.1f s (%.2f ms each); ran %d, busy %d, failed %d; threads %+d, rss %+lld KiB\n",
                name, total, secs, secs * 1000 / total, t.ok, t.busy, t.failed, dThreads, static_cast<long long>(dRss));
    const bool flat = dThreads <= 2 && dRss <= 4 * 1024;
    // Serially every request runs; in batches at least the first of each does.
    const bool answered = t.failed == 0 && (batch == 1 ? t.ok == total : t.ok >= (total + batch - 1) / batch);
    if (!flat) std::printf("%s: NOT flat\n", name);
    if (!answered) std::printf("%s: requests went wrong\n", name);
    std::fflush(stdout);
    return flat && answered;
  }

 private:
  mq::testing::FakeMqServer& srv_;
  int next_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 2000;
  // Seconds to wait after both phases before the last figures: a finished
  // command's context stays in the deadline queue until its time limit passes.
  const int settle = argc > 2 ? std::atoi(argv[2]) : 0;
  if (total <= 0 || settle < 0) {
    std::fprintf(stderr, "usage: %s [requests per phase] [settle seconds]\n", argv[0]);
    return 2;
  }
  mq::testing::FakeMqServer srv;
  auto os = std::make_shared<platform::FakeOsLayer>();
  os->unchanged = true;
  worker::SessionEnv env;
  env.desktop = std::make_shared<platform::Desktop>(os);
  worker::SessionPlugins plugins;
  plugins.features.push_back(exec::execFeature(exec::ExecHost{.granted = [] { return true; }}));
  worker::Opts opts;
  opts.mqServer = srv.url();
  opts.sessionId = "bench";
  opts.ticket = "T";
  opts.log =
      core::Logger(std::make_shared<core::TextHandler>(std::make_shared<core::MemorySink>(), core::Level::kWarn));

  auto [ctx, cancel] = core::withCancel(core::Context::background());
  auto result = std::async(std::launch::async, [&, c = ctx] { return worker::run(c, opts, env, plugins); });
  Bench bench(srv);
  if (bench.expect(R"(42/remote,["auth")").empty()) {
    std::fprintf(stderr, "exec: the session did not ask to authenticate\n");
    return 1;
  }
  srv.send(R"(42/remote,["auth_ok",{}])");
  const auto caps = argument(bench.expect(R"(42/remote,["exec.caps")"));
  if (caps.value("consent", "") != "granted") {
    std::fprintf(stderr, "exec: no \"exec.caps\" with consent granted: %s\n", caps.dump().c_str());
    return 1;
  }

  const Figures first = now();
  const bool serial = bench.phase("serial", total, 1);
  const bool batched = bench.phase("batch8", total, 8);
  const Figures last = now();
  const bool overall = last.threads - first.threads <= 2 && last.rssKib - first.rssKib <= 4 * 1024;
  std::printf("both phases: threads %+d, rss %+lld KiB, heap %+lld KiB%s\n", last.threads - first.threads,
              static_cast<long long>(last.rssKib - first.rssKib), static_cast<long long>(last.heapKib - first.heapKib),
              overall ? "" : " (NOT flat)");
  if (settle > 0) {
    // The relay's heartbeat and the viewer's ping meanwhile, or the session
    // ends as one whose viewer left.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(settle);
    while (std::chrono::steady_clock::now() < until) {
      if (result.wait_for(0s) == std::future_status::ready) break;
      srv.send("2");
      srv.send(R"(42/remote,["viewer.ping",{"session_id":"bench"}])");
      while (!srv.next(100ms).empty()) {
      }
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          10s, std::max<std::chrono::steady_clock::duration>(until - std::chrono::steady_clock::now(), 0s)));
    }
    print("settled", "end", 2 * total, now());
    if (result.wait_for(0s) == std::future_status::ready) std::printf("the session ended while settling\n");
  }
  cancel();
  const auto st = result.get();
  if (!st) std::printf("session ended with: %s\n", st.error().message().c_str());
  const bool flat = serial && batched && overall;
  std::printf("%s\n", flat ? "flat" : "NOT FLAT");
  return flat ? 0 : 1;
}
