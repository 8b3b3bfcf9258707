// "browser.run" through one real session (a fake desktop, a scripted relay,
// Debian's Chromium driven by the worker) on the fixture page:
//  1. the median time from "browser.run" to "browser.result" for a snapshot
//     and for a click, beside puppeteer-core doing the same click plus an
//     accessibility snapshot on the same page in the same run;
//  2. N actions (navigate, snapshot, click in turn): the worker's threads and
//     RSS, and the browser's processes, along the way.
// Exits 1 when threads grow by more than 2, RSS by more than 16 MiB, the
// browser's process count changes between checkpoints by more than 4, or an
// action fails.
// Usage: browser_runner_bench <runner_peer.js> [actions, 1000] [rounds, 21]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "browser/browser_feature.hpp"
#include "browser/discovery.hpp"
#include "browser/profile.hpp"
#include "core/json.hpp"
#include "exec/exec_feature.hpp"
#include "mq/fake_mq_server.hpp"
#include "net/loopback_server.hpp"
#include "support/feature/test_feature.hpp"
#include "support/platform/fake_os_layer.hpp"
#include "worker/session.hpp"

using namespace std::chrono_literals;
using namespace pontis;

namespace {

std::string readPage(const std::string& name) {
  std::ifstream f(std::string(PONTIS_SOURCE_DIR) + "/tests/browser/pages/" + name + ".html");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

nlohmann::json argument(const std::string& msg) {
  const auto comma = msg.find(',');
  if (comma == std::string::npos) return {};
  auto v = core::json::parse(msg.substr(comma + 1));
  return v && v->is_array() && v->size() == 2 ? (*v)[1] : nlohmann::json();
}

// The browser processes this account runs on profiles under `base`.
int browserProcesses(const std::string& base) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (cmd.find("--user-data-dir=" + base + "/") != std::string::npos) ++n;
  }
  return n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

class Bench {
 public:
  explicit Bench(mq::testing::FakeMqServer& srv) : srv_(srv) {}

  std::string expect(const std::string& prefix, core::Duration limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto m = srv_.next(5s);
      if (m.starts_with(prefix)) return m;
    }
    return {};
  }

  // One action, awaited; its result and the time it took in milliseconds.
  nlohmann::json act(nlohmann::json req, double* ms = nullptr) {
    req["session_id"] = "bench";
    req["id"] = std::to_string(++next_);
    const auto t0 = std::chrono::steady_clock::now();
    srv_.send(R"(42/remote,["browser.run",)" + req.dump() + "]");
    for (;;) {
      const auto msg = expect(R"(42/remote,["browser.result")");
      if (msg.empty()) return {{"ok", false}, {"error", "no result"}};
      auto res = argument(msg);
      if (res.value("id", "") != req["id"]) continue;
      if (ms) *ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      return res;
    }
  }

 private:
  mq::testing::FakeMqServer& srv_;
  int next_ = 0;
};

int refOf(const std::string& outline, const std::string& role, const std::string& name) {
  std::smatch m;
  const std::regex re("\\[(\\d+)\\] " + role + " \"" + name + "\"");
  return std::regex_search(outline, m, re) ? std::stoi(m[1]) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <runner_peer.js> [actions] [rounds]\n", argv[0]);
    return 2;
  }
  const std::string peer = argv[1];
  const int actions = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 21;
  auto install = browser::detectBrowser();
  if (!install) {
    std::fprintf(stderr, "browser_runner: no browser (Chromium on the search path and an X display)\n");
    return 1;
  }

  net::LoopbackServer::Handlers h;
  h.http = [](const net::HttpRequest& req) -> net::HttpResponse {
    const std::string name = req.target.substr(1, req.target.find('?') - 1);
    std::string body = readPage(name.empty() ? "actions" : name);
    if (body.empty()) return {.status = 404};
    return {.status = 200, .contentType = "text/html; charset=utf-8", .body = body};
  };
  auto pages = net::LoopbackServer::start(std::move(h));
  if (!pages) {
    std::fprintf(stderr, "browser_runner: no loopback server\n");
    return 1;
  }
  const std::string actionsUrl = (*pages)->url() + "/actions";

  mq::testing::FakeMqServer srv;
  auto os = std::make_shared<platform::FakeOsLayer>();
  os->unchanged = true;
  worker::SessionEnv env;
  env.desktop = std::make_shared<platform::Desktop>(os);
  worker::SessionPlugins plugins;
  auto exec = exec::execFeature(exec::ExecHost{.granted = [] { return true; }});
  plugins.features.push_back(exec);
  plugins.features.push_back(browser::browserFeature(exec, *install));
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
    std::fprintf(stderr, "browser_runner: the session did not ask to authenticate\n");
    return 1;
  }
  srv.send(R"(42/remote,["auth_ok",{}])");
  const auto caps = argument(bench.expect(R"(42/remote,["exec.caps")"));
  if (!caps.contains("browser")) {
    std::fprintf(stderr, "browser_runner: no browser in \"exec.caps\": %s\n", caps.dump().c_str());
    return 1;
  }
  bool ok = true;

  // 1. Latency.
  auto res = bench.act({{"action", "navigate"}, {"url", actionsUrl}});
  if (!res.value("ok", false)) {
    std::fprintf(stderr, "browser_runner: navigate failed: %s\n", res.dump().c_str());
    return 1;
  }
  std::vector<double> snaps, clicks;
  for (int i = 0; i < rounds; ++i) {
    double ms = 0;
    res = bench.act({{"action", "snapshot"}}, &ms);
    ok = ok && res.value("ok", false);
    snaps.push_back(ms);
  }
  const int press = refOf(res.value("outline", ""), "button", "Press me");
  for (int i = 0; i < rounds; ++i) {
    double ms = 0;
    res = bench.act({{"action", "click"}, {"ref", press}}, &ms);
    ok = ok && res.value("ok", false);
    clicks.push_back(ms);
  }
  const double ourSnap = median(snaps), ourClick = median(clicks);
  std::printf("ours  click_ms=%.1f snapshot_ms=%.1f (median of %d, browser.run to browser.result)\n", ourClick, ourSnap,
              rounds);
  std::fflush(stdout);
  const std::string cmd =
      "node '" + peer + "' '" + actionsUrl + "' '" + install->path + "' " + std::to_string(rounds) + " 2>&1";
  std::string peerOut;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) peerOut += buf;
    ::pclose(p);
  }
  std::smatch m;
  if (std::regex_search(peerOut, m, std::regex(R"(peer click_ms=([\d.]+) snapshot_ms=([\d.]+))"))) {
    const double peerClick = std::stod(m[1]), peerSnap = std::stod(m[2]);
    std::printf("peer  click_ms=%.1f snapshot_ms=%.1f (puppeteer-core: click + accessibility snapshot)\n", peerClick,
                peerSnap);
    std::printf("ratio click %.2fx snapshot %.2fx (goal <= 1.2x)\n", ourClick / peerClick, ourSnap / peerSnap);
    // After an action that does not navigate, the page counts as settled only
    // once 400 ms have passed; the peer waits for nothing.
    std::printf("click less the settle rule's fixed 400 ms: %.1f ms, ratio %.2fx\n", ourClick - 400,
                (ourClick - 400) / peerClick);
  } else {
    std::printf("peer: no figures: %s\n", peerOut.c_str());
  }
  std::fflush(stdout);

  // 2. Flatness.
  const std::string base = browser::profileBaseDir();
  auto sample = [&](const char* label, int done) {
    const int procs = browserProcesses(base);
    std::printf("%-6s actions=%-5d threads=%-3d rss_kib=%-7lld browser_processes=%d\n", label, done,
                testing::processThreads(), static_cast<long long>(testing::processRssKib()), procs);
    std::fflush(stdout);
    return procs;
  };
  int failed = 0;
  auto cycle = [&](int i) {
    nlohmann::json r;
    switch (i % 3) {
      case 0: r = bench.act({{"action", "navigate"}, {"url", actionsUrl + "?n=" + std::to_string(i)}}); break;
      case 1: r = bench.act({{"action", "snapshot"}}); break;
      default: r = bench.act({{"action", "click"}, {"ref", press}}); break;
    }
    if (!r.value("ok", false) && failed++ < 5) std::fprintf(stderr, "action %d failed: %s\n", i, r.dump().c_str());
  };
  for (int i = 0; i < 30; ++i) cycle(i);  // the browser's own caches fill first
  const int t0 = testing::processThreads();
  const int64_t r0 = testing::processRssKib();
  int minProcs = sample("start", 0), maxProcs = minProcs;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < actions; ++i) {
    cycle(i);
    if ((i + 1) % 200 == 0 && i + 1 < actions) {
      const int p = sample("during", i + 1);
      minProcs = std::min(minProcs, p);
      maxProcs = std::max(maxProcs, p);
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const int pEnd = sample("end", actions);
  minProcs = std::min(minProcs, pEnd);
  maxProcs = std::max(maxProcs, pEnd);
  const int dThreads = testing::processThreads() - t0;
  const int64_t dRss = testing::processRssKib() - r0;
  std::printf("%d actions in %.1f s (%.1f ms each), %d failed; threads %+d, rss %+lld KiB, browser processes %d..%d\n",
              actions, secs, secs * 1000 / actions, failed, dThreads, static_cast<long long>(dRss), minProcs, maxProcs);
  const bool flat = dThreads <= 2 && dRss <= 16 * 1024 && maxProcs - minProcs <= 4 && failed == 0;
  ok = ok && flat;
  cancel();
  (void)result.get();
  std::printf("after the session: browser_processes=%d\n", browserProcesses(base));
  std::printf("%s\n", flat ? "flat" : "NOT FLAT");
  return ok ? 0 : 1;
}
