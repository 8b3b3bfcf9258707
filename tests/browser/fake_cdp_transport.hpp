// An in-process stand-in for the browser's end of the DevTools connection:
// records what the client sends and answers through a script.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "browser/cdp_client.hpp"
#include "core/channel.hpp"

namespace pontis::browser::testing {

class FakeCdpTransport : public CdpTransport {
 public:
  // Called for every message the client sends; may push() answers.
  std::function<void(const Json& sent)> onSend;

  core::Status send(std::string_view message, core::Duration) override {
    if (inbox_.closed() || failSends) return core::fail(kTransportClosed);
    auto parsed = core::json::parse(message);
    {
      std::lock_guard lock(mu_);
      sent_.push_back(parsed ? *parsed : Json());
    }
    if (onSend && parsed) onSend(*parsed);
    return core::ok();
  }
  core::Result<std::string> receive() override {
    auto got = inbox_.recv(core::Context::background());
    if (got) {
      if (got.value->starts_with("\x01over")) return core::fail(kTransportOverLimit);
      return std::move(*got.value);
    }
    return core::fail(kTransportClosed);
  }
  void close() override { inbox_.close(); }

  void push(std::string message) { inbox_.trySend(std::move(message)); }
  void push(const Json& message) { push(message.dump()); }
  // The transport refused an oversized message.
  void pushOverLimit() { push(std::string("\x01over")); }

  std::vector<Json> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  bool failSends = false;

 private:
  core::Channel<std::string> inbox_{4096};
  mutable std::mutex mu_;
  std::vector<Json> sent_;
};

}  // namespace pontis::browser::testing
