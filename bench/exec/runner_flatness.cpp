// 2,000 requests through one command runner: the thread count and resident
// memory must stay flat. Prints both along the way; exits 1 when they grow.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "core/context.hpp"
#include "exec/exec_runner.hpp"

namespace {

long statusField(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string k = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(k, 0) == 0) return std::stol(line.substr(k.size()));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pontis::exec;
  const int runs = argc > 1 ? std::atoi(argv[1]) : 2000;
  RunnerHost host;
  host.granted = [] { return true; };
  ExecRunner runner(host, "bench-session");
  const auto pub = runner.sealKey()->publicPoint();
  long baseThreads = 0, baseRss = 0;
  int failures = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= runs; ++i) {
    ExecRun req{.sessionId = "bench-session", .id = std::to_string(i), .shell = i % 2 ? "sh" : "bash"};
    switch (i % 4) {
      case 0:
        req.command = "echo \"$TOKEN\" | wc -c";
        req.envSealed = sealTo(pub, R"({"TOKEN":"tok-)" + std::to_string(i) + R"("})", "bench-session").value();
        break;
      case 1: req.command = "head -c 100000 /dev/zero | tr '\\0' x"; break;
      case 2: req.command = "true & echo bg"; break;
      default: req.command = "rm -rf /"; break;  // blocked
    }
    const auto res = runner.handle(pontis::core::Context::background(), req);
    if (i % 4 != 3 && !res.error.empty()) ++failures;
    if (i == 200) {
      baseThreads = statusField("Threads");
      baseRss = statusField("VmRSS");
    }
    if (i % 500 == 0 || i == 200) {
      std::printf("run %5d: threads %ld, rss %ld KiB, background groups %zu\n", i, statusField("Threads"),
                  statusField("VmRSS"), runner.backgroundGroups());
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long threads = statusField("Threads"), rss = statusField("VmRSS");
  std::printf("%d runs in %.1f s (%.2f ms each); failures %d; threads %ld -> %ld; rss %ld -> %ld KiB (%+ld)\n", runs,
              secs, secs * 1000 / runs, failures, baseThreads, threads, baseRss, rss, rss - baseRss);
  const bool flat = threads <= baseThreads + 1 && rss - baseRss < 4096 && failures == 0;
  std::printf("%s\n", flat ? "flat" : "NOT FLAT");
  return flat ? 0 : 1;
}
