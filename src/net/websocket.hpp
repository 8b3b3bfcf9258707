// WebSocket connections (client and loopback-server side) on Boost.Beast.
// One thread may read while any number of threads write; each write is one
// whole message. Cancelling and deadlines close the socket, so nothing blocks
// past its limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace pontis::net {

using namespace std::chrono_literals;

// A message larger than the read limit was skipped; the connection stays usable.
inline constexpr core::Sentinel kReadLimitExceeded{"websocket: read limit exceeded"};
// The deadline of a read or write passed; the connection is closed.
inline constexpr core::Sentinel kTimeout{"i/o timeout"};
// The connection was closed on our side.
inline constexpr core::Sentinel kClosedByUs{"use of closed network connection"};

struct WsOptions {
  // Opening handshake limit (TCP connect, TLS and HTTP upgrade together).
  core::Duration handshakeTimeout = 10s;
  // Largest message accepted; 0 means no limit.
  size_t readLimit = 0;
  // Limit of one write; zero means none.
  core::Duration writeTimeout = core::Duration::zero();
  // Extra request headers of the opening handshake (client side).
  std::vector<std::pair<std::string, std::string>> headers;
};

struct WsMessage {
  std::string data;
  bool binary = false;
};

class WebSocket {
 public:
  class Impl;

  // Dials ws:// or wss:// (TLS verified against the system roots), directly,
  // without subprotocol or compression. Cancelling ctx aborts the dial.
  static core::Result<std::unique_ptr<WebSocket>> dial(const core::Context& ctx, std::string_view url,
                                                       const WsOptions& opts = {});

  explicit WebSocket(std::unique_ptr<Impl> impl);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Reads one whole message. One reader at a time. A passed deadline closes
  // the connection and answers kTimeout; a close frame from the peer answers
  // "websocket: close <code> (<reason>)".
  core::Result<WsMessage> read(std::optional<core::TimePoint> deadline = std::nullopt);
  // Thread-safe; messages from concurrent writers never interleave.
  core::Status writeText(std::string_view text);
  core::Status writeBinary(std::string_view data);
  // Sends a close frame with `code` and closes the connection (bounded by the
  // handshake limit). Safe from any thread, also while a read or write waits.
  void close(uint16_t code = 1000);
  // Closes the socket at once; pending and later reads and writes fail.
  // Never blocks; safe from any thread and from context callbacks.
  void abort();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pontis::net
