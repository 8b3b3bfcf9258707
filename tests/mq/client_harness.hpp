// Runs one Client's Connect on a thread of its own, with its log captured.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "core/channel.hpp"
#include "core/log.hpp"
#include "mq/client.hpp"

namespace pontis::mq::testing {

struct RunningClient {
  std::shared_ptr<core::MemorySink> sink = std::make_shared<core::MemorySink>();
  std::shared_ptr<Client> client;
  core::OneShot ready;
  core::OneShot done;
  core::Context ctx;
  core::CancelFn cancel;
  std::optional<core::Error> result;
  std::thread thread;
  // Arguments of the "sync" event, which tests use to know earlier frames were handled.
  core::Channel<std::string> synced{1000};

  RunningClient(const std::string& url, const std::string& ns = "/") {
    core::Logger log(std::make_shared<core::TextHandler>(sink, core::Level::kDebug));
    client = Client::newClientNs(url, ns, log);
    client->on("sync", [this](std::string_view raw) { synced.trySend(std::string(raw)); });
    std::tie(ctx, cancel) = core::withCancel(core::Context());
  }
  ~RunningClient() {
    cancel();
    if (thread.joinable()) thread.join();
  }

  void start() {
    thread = std::thread([this] {
      result = client->connect(ctx, ready);
      done.fire();
    });
  }
  bool waitReady(core::Duration d = 5s) { return core::waitFirst({&ready, &done}, d) == 0; }
  // The error Connect ended with; nothing when it still runs after `d`.
  std::optional<std::string> waitDone(core::Duration d = 5s) {
    if (core::waitFirst({&done}, d) != 0) return std::nullopt;
    thread.join();
    return result->message();
  }
  bool waitSync(std::string_view want, core::Duration d = 5s) {
    for (;;) {
      auto r = synced.recv(core::Context(), d);
      if (!r) return false;
      if (*r.value == want) return true;
    }
  }
  std::vector<std::string> lines(std::string_view msg) const { return sink->linesWithMsg(msg); }
};

}  // namespace pontis::mq::testing
