// A scripted Engine.IO/Socket.IO peer on the loopback WebSocket server: sends
// the handshake frames it is given, then lets the test send any frame and read
// what the client sent.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "core/channel.hpp"
#include "net/loopback_server.hpp"

namespace pontis::mq::testing {

using namespace std::chrono_literals;

struct FakeScript {
  std::string open = R"(0{"sid":"s","upgrades":[],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000})";
  std::string connectReply = R"(40{"sid":"n"})";  // sent after the client's CONNECT; empty: none
};

class FakeMqServer {
 public:
  using Script = FakeScript;

  explicit FakeMqServer(Script script = {}) : script_(std::move(script)) {
    net::LoopbackServer::Handlers h;
    h.websocket = [this](net::WebSocket& ws, const net::HttpRequest& req) { serve(ws, req); };
    auto s = net::LoopbackServer::start(std::move(h));
    if (s) server_ = std::move(*s);
  }
  ~FakeMqServer() { stop(); }

  std::string url() const { return server_ ? server_->url() : "http://127.0.0.1:1"; }
  void stop() {
    if (server_) server_->stop();
  }

  // A frame to the connected client.
  bool send(std::string_view text) {
    std::lock_guard lock(mu_);
    return ws_ && ws_->writeText(text).has_value();
  }
  bool sendBinary(std::string_view data) {
    std::lock_guard lock(mu_);
    return ws_ && ws_->writeBinary(data).has_value();
  }
  // Drops the connection without a close frame.
  void drop() {
    std::lock_guard lock(mu_);
    if (ws_) ws_->abort();
  }

  // The next message the client sent ("B:" in front of binary ones); empty on timeout.
  std::string next(core::Duration timeout = 5s) {
    auto r = received_.recv(core::Context(), timeout);
    return r ? *r.value : std::string();
  }
  std::string lastTarget() const {
    std::lock_guard lock(mu_);
    return target_;
  }

 private:
  void serve(net::WebSocket& ws, const net::HttpRequest& req) {
    {
      std::lock_guard lock(mu_);
      target_ = req.target;
    }
    if (!ws.writeText(script_.open)) return;
    {
      std::lock_guard lock(mu_);
      ws_ = &ws;
    }
    for (;;) {
      auto m = ws.read();
      if (!m) break;
      if (!m->binary && m->data.starts_with("40") && !script_.connectReply.empty() && !connected_) {
        connected_ = true;
        received_.trySend(m->data);
        if (!ws.writeText(script_.connectReply)) break;
        continue;
      }
      received_.trySend(m->binary ? "B:" + m->data : m->data);
    }
    std::lock_guard lock(mu_);
    ws_ = nullptr;
  }

  Script script_;
  std::unique_ptr<net::LoopbackServer> server_;
  mutable std::mutex mu_;
  net::WebSocket* ws_ = nullptr;
  std::string target_;
  std::atomic<bool> connected_{false};
  core::Channel<std::string> received_{100000};
};

}  // namespace pontis::mq::testing
