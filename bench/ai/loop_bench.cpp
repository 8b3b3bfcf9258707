// The assistant loop's own overhead per step, against the stand-in's scripted
// relay over loopback HTTP: from the screenshot handed over to the request
// leaving (base64, request record, encoding), and from the answer arriving to
// the last input event handed to the input path (decoding, checks, events).
// The relay's own time on the wire is not ours and is reported apart.
// Memory: the process's resident size after the first 10% of steps and at the end.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ai/autonomous_loop.hpp"
#include "support/devservice.hpp"

using namespace pontis;
using Clock = std::chrono::steady_clock;

namespace {

long rssKiB() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A screenshot-sized JPEG: a valid header for 1920 × 1080, then noise.
std::string screenshot(size_t bytes) {
  std::string j = "\xFF\xD8\xFF\xC0";
  j += std::string("\x00\x0B\x08\x04\x38\x07\x80\x01\x01\x11\x00", 11);
  std::mt19937 rng(7);
  while (j.size() < bytes) j += static_cast<char>(rng());
  return j + "\xFF\xD9";
}

struct Stats {
  double median, p99, max;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {0, 0, 0};
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))]; };
  return {at(0.5), at(0.99), v.back()};
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int steps = argc > 1 ? std::max(10, std::atoi(argv[1])) : 1000;
  testing::DevService svc;
  if (!svc.ok()) {
    std::fprintf(stderr, "ai bench: the stand-in did not start (is node installed?)\n");
    return 1;
  }
  // Each step: a click, a drag and typed keys, as a typical action.
  const core::json::Value action = {
      {"messages", core::json::Value::array({{{"role", "assistant"}, {"content", std::string(2000, 'm')}}})},
      {"text", "clicking the field"},
      {"action",
       {{"description", "fill the field"},
        {"events", core::json::Value::array(
                       {{{"channel", "input.mouse"}, {"type", "click"}, {"x", 300}, {"y", 200}, {"button", "left"}},
                        {{"channel", "input.keyboard"}, {"type", "press"}, {"key", "a"}},
                        {{"channel", "input.keyboard"}, {"type", "press"}, {"key", "b"}},
                        {{"channel", "input.keyboard"}, {"type", "press"}, {"key", "enter"}}})}}}};
  core::json::Value script = core::json::Value::array(
      {{{"repeat", steps}, {"respond", action}}, {{"respond", {{"done", true}, {"text", "finished"}}}}});
  auto opened = svc.json("POST", "/api/ai/sessions",
                         core::json::dump({{"session_id", "bench"}, {"task", "bench"}, {"script", script}}));
  const std::string token = opened.value("ai_token", "");
  if (token.empty()) {
    std::fprintf(stderr, "ai bench: could not open the scripted session\n");
    return 1;
  }

  Clock::time_point frameAt, sentAt, answeredAt;
  std::vector<double> toSend, toInput, wire;
  size_t inputsThisStep = 0;
  long rssEarly = 0;
  int made = 0;

  ai::HttpRelayOptions ro;
  ro.wireProbe = [&](const std::string& path, bool sending) {
    if (path != ai::kStepPath) return;
    const auto now = Clock::now();
    if (sending) {
      sentAt = now;
      toSend.push_back(ms(now - frameAt));
    } else {
      answeredAt = now;
      wire.push_back(ms(now - sentAt));
    }
  };
  ai::HttpRelay relay(svc.url(), token, "bench", ro);
  const std::string jpeg = screenshot(150 * 1024);
  core::Channel<std::string> control(ai::kControlQueueSize);
  ai::LoopDeps deps;
  deps.relay = &relay;
  deps.frames = [&]() -> std::optional<ai::Frame> {
    ai::Frame f{jpeg, 0};
    frameAt = Clock::now();
    return f;
  };
  deps.sendInput = [&](const core::Context&, const ai::AssistantInput&) {
    if (++inputsThisStep == 4) {
      toInput.push_back(ms(Clock::now() - answeredAt));
      inputsThisStep = 0;
      if (++made == steps / 10) rssEarly = rssKiB();
    }
    return true;
  };
  deps.emitStep = [](const ai::StepInfo&) {};
  deps.control = &control;
  deps.settle = std::chrono::microseconds(1);
  deps.displays = {{0, "Display 1", 0, 0, 1920, 1080, true}};
  ai::LoopOptions opts;
  opts.sessionId = "bench";
  opts.task = "bench";
  opts.maxSteps = steps + 1;

  const auto t0 = Clock::now();
  ai::runAutonomousLoop(core::Context::background(), opts, deps);
  const double total = ms(Clock::now() - t0);
  const long rssEnd = rssKiB();

  const Stats a = stats(toSend), b = stats(toInput), w = stats(wire);
  std::printf("ai loop: %d steps in %.0f ms (settle 0), screenshot %zu KiB\n", made, total, jpeg.size() / 1024);
  std::printf("  screenshot -> request sent   median %.3f ms  p99 %.3f ms  max %.3f ms\n", a.median, a.p99, a.max);
  std::printf("  answer -> input handed over  median %.3f ms  p99 %.3f ms  max %.3f ms\n", b.median, b.p99, b.max);
  std::printf("  own overhead per step        median %.3f ms (goal < 5 ms)\n", a.median + b.median);
  std::printf("  relay round trip (not ours)  median %.3f ms  p99 %.3f ms\n", w.median, w.p99);
  std::printf("  resident memory: %ld KiB after %d steps, %ld KiB after %d (growth %ld KiB)\n", rssEarly, steps / 10,
              rssEnd, made, rssEnd - rssEarly);
  return made == steps ? 0 : 1;
}
