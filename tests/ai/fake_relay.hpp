// A scripted relay and the recording ends of the loop, for the loop's tests.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "ai/loop_types.hpp"

namespace pontis::ai::fakes {

// The smallest byte string whose header says w × h; nothing after it decodes.
inline std::string fakeJpeg(int w, int h) {
  std::string j = "\xFF\xD8\xFF\xE0";
  j += std::string("\x00\x04\x00\x00", 4);  // an APP0 segment to skip
  j += "\xFF\xC0";
  j += std::string("\x00\x0B\x08", 3);
  j += static_cast<char>(h >> 8);
  j += static_cast<char>(h & 0xFF);
  j += static_cast<char>(w >> 8);
  j += static_cast<char>(w & 0xFF);
  j += std::string("\x01\x01\x11\x00", 4);
  j += "\xFF\xD9";
  return j;
}

class FakeRelay : public RelayClient {
 public:
  // Each step takes the next answer; when they run out, the task is done.
  std::deque<core::Result<RelayResponse>> answers;
  std::deque<std::string> controls;  // takeControl answers; empty means ""
  std::function<void()> onStep;      // runs inside each step
  std::function<void()> onControl;   // runs inside each takeControl

  std::vector<RelayRequest> requests;
  std::vector<std::string> statuses;
  int controlPolls = 0;
  int renewals = 0;

  core::Status renew(const core::Context&) override {
    std::lock_guard l(mu_);
    ++renewals;
    return core::ok();
  }
  core::Status setStatus(const core::Context&, const std::string&, const std::string& s) override {
    std::lock_guard l(mu_);
    statuses.push_back(s);
    return core::ok();
  }
  core::Result<RelayResponse> step(const core::Context&, const RelayRequest& req) override {
    requests.push_back(req);
    if (onStep) onStep();
    if (answers.empty()) return RelayResponse{.done = true, .text = "finished"};
    auto a = std::move(answers.front());
    answers.pop_front();
    return a;
  }
  core::Result<std::string> takeControl(const core::Context&, const std::string&) override {
    std::lock_guard l(mu_);
    ++controlPolls;
    if (onControl) onControl();
    if (controls.empty()) return std::string();
    auto c = controls.front();
    controls.pop_front();
    return c;
  }

 private:
  std::mutex mu_;
};

inline RelayResponse actionAnswer(RelayAction a, std::string text = "") {
  RelayResponse r;
  r.action = std::move(a);
  r.text = std::move(text);
  return r;
}

inline RelayInputEvent click(int x, int y) {
  return {.channel = "input.mouse", .type = "click", .x = x, .y = y, .button = "left"};
}
inline RelayInputEvent typeSecret(std::string name) {
  return {.channel = "input.keyboard", .type = "secret", .secret = std::move(name)};
}

// Everything the loop hands out, recorded; a fixed frame on display `shot`.
struct Harness {
  FakeRelay relay;
  core::Channel<std::string> control{kControlQueueSize};
  std::vector<StepInfo> steps;
  std::vector<AssistantInput> inputs;
  int monitor = 0;
  std::string jpeg = fakeJpeg(1440, 900);
  int shot = 0;
  LoopDeps deps;
  LoopOptions opts;

  Harness() {
    deps.relay = &relay;
    deps.frames = [this]() -> std::optional<Frame> { return Frame{jpeg, shot}; };
    deps.sendInput = [this](const core::Context&, const AssistantInput& in) {
      inputs.push_back(in);
      return true;
    };
    deps.emitStep = [this](const StepInfo& s) { steps.push_back(s); };
    deps.control = &control;
    deps.settle = std::chrono::milliseconds(1);
    deps.getMonitor = [this] { return monitor; };
    deps.setMonitor = [this](int id) { monitor = id; };
    deps.displays = {{0, "Display 1", 0, 0, 1440, 900, true}, {1, "Display 2", 1440, 0, 1920, 1080, false}};
    deps.gateTick = std::chrono::milliseconds(5);
    deps.framePoll = std::chrono::milliseconds(1);
    deps.pausePoll = std::chrono::milliseconds(2);
    opts.sessionId = "s-1";
    opts.task = "open the editor";
  }

  std::vector<std::string> descriptions() const {
    std::vector<std::string> d;
    for (const auto& s : steps) d.push_back(s.description);
    return d;
  }
};

}  // namespace pontis::ai::fakes
