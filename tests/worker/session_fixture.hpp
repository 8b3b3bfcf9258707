// The session against a scripted relay on a fake desktop, for the tests of
// the session and of the features that plug into it.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/encoding.hpp"
#include "crypto/base64.hpp"
#include "mq/fake_mq_server.hpp"
#include "support/platform/fake_os_layer.hpp"
#include "worker/session.hpp"

namespace pontis::worker {

using namespace std::chrono_literals;

// What the session asked of the desktop: input only, capture calls left out.
inline std::vector<std::string> inputCalls(const platform::FakeOsLayer& os) {
  std::vector<std::string> out;
  for (auto& c : os.calls()) {
    if (c.starts_with("mouse") || c.starts_with("key") || c.starts_with("scroll")) out.push_back(c);
  }
  return out;
}

// The width of the JPEG in a relay frame message, 0 when there is none.
inline int frameWidth(const std::string& msg) {
  const std::string tag = R"("frame":")";
  const size_t at = msg.find(tag);
  if (at == std::string::npos) return 0;
  const size_t from = at + tag.size();
  auto jpeg = crypto::base64Decode(std::string_view(msg).substr(from, msg.find('"', from) - from));
  if (!jpeg) return 0;
  for (size_t i = 2; i + 8 < jpeg->size(); i++) {
    if (uint8_t((*jpeg)[i]) == 0xff && uint8_t((*jpeg)[i + 1]) == 0xc0) {
      return uint8_t((*jpeg)[i + 7]) << 8 | uint8_t((*jpeg)[i + 8]);
    }
  }
  return 0;
}

struct SessionRunTest : ::testing::Test {
  mq::testing::FakeMqServer srv;
  std::shared_ptr<platform::FakeOsLayer> os = std::make_shared<platform::FakeOsLayer>();
  std::shared_ptr<core::MemorySink> sink = std::make_shared<core::MemorySink>();
  SessionEnv env;
  SessionPlugins plugins;
  Opts opts;
  std::pair<core::Context, core::CancelFn> ctx = core::withCancel(core::Context::background());
  std::future<core::Status> result;

  void SetUp() override {
    os->monitors = {{0, 0, 1920, 1080, true}, {1440, 0, 1440, 900, false}};
    // The layer vouches for an unchanged screen: a frame is encoded only when
    // what is asked of it changes.
    os->unchanged = true;
    env.desktop = std::make_shared<platform::Desktop>(os);
    env.authTimeout = 300ms;
    opts.mqServer = srv.url();
    opts.sessionId = "s1";
    opts.ticket = "T1";
    opts.fps = 30;
    opts.log = core::Logger(std::make_shared<core::TextHandler>(sink, core::Level::kDebug));
  }
  void TearDown() override {
    ctx.second();
    if (result.valid()) result.wait();
  }
  void start() {
    result = std::async(std::launch::async, [this] { return worker::run(ctx.first, opts, env, plugins); });
  }
  core::Status finish(core::Duration limit = 10s) {
    if (result.wait_for(limit) != std::future_status::ready) return core::fail("Run did not return");
    return result.get();
  }
  // Skips frames and other traffic until a message starting with `prefix`.
  std::string expect(const std::string& prefix) {
    for (int i = 0; i < 2000; ++i) {
      auto m = srv.next(3s);
      if (m.empty()) break;
      if (m.starts_with(prefix)) return m;
    }
    ADD_FAILURE() << "no message starting with " << prefix;
    return {};
  }
  void authenticate() {
    expect("40/remote,");
    EXPECT_EQ(expect("42/remote,[\"auth\""), R"(42/remote,["auth",{"ticket":"T1","role":"agent","session_id":"s1"}])");
    srv.send(R"(42/remote,["auth_ok",{}])");
    EXPECT_EQ(expect("42/remote,[\"worker.ready\""), R"(42/remote,["worker.ready",{"session_id":"s1"}])");
  }
  void waitInjected(size_t n) {
    for (int i = 0; i < 300 && inputCalls(*os).size() < n; ++i) std::this_thread::sleep_for(10ms);
  }
};

}  // namespace pontis::worker
