// The message-queue client: Socket.IO 5 over Engine.IO 4 on a direct
// WebSocket, one namespace per Client. No reconnection, no acknowledgements:
// Connect runs until the connection ends and says why.
#pragma once

#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/wait.hpp"
#include "net/websocket.hpp"

namespace pontis::mq {

using namespace std::chrono_literals;

// Receives an event's argument as raw JSON text ("null" when there is none).
using Handler = std::function<void(std::string_view raw)>;

// Largest message the client accepts; bigger ones are skipped as frame errors.
inline constexpr size_t kReadLimit = 32 * 1024 * 1024;
// Longest a single write may take before the connection is given up.
inline constexpr core::Duration kWriteTimeout = 10s;

// The WebSocket address of a configured server address: ws/wss, path
// "/socket.io/", EIO=4 and transport=websocket added to the query.
core::Result<std::string> buildWsUrl(std::string_view serverUrl);

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Neither touches the network. Without a logger, records go to standard error.
  static std::shared_ptr<Client> newClient(std::string serverUrl, std::optional<core::Logger> log = std::nullopt);
  static std::shared_ptr<Client> newClientNs(std::string serverUrl, std::string ns,
                                             std::optional<core::Logger> log = std::nullopt);

  // Appends a handler for the event; may be called at any time, also from a handler.
  void on(std::string name, Handler handler);

  // Dials, does both handshakes, fires `ready` once the namespace is
  // connected, then receives until the connection ends. Always returns the
  // error that ended it; cancelling ctx closes the socket at once.
  core::Error connect(const core::Context& ctx, core::OneShot& ready);

  // One event whose argument is `json` (must be valid JSON text).
  core::Status emit(std::string_view name, std::string_view json);
  // One event whose argument is a record with an `encode` function.
  template <typename Record>
    requires requires(const Record& r) {
      { encode(r) } -> std::convertible_to<std::string>;
    }
  core::Status emit(std::string_view name, const Record& record) {
    return emit(name, std::string_view(encode(record)));
  }
  // One binary event; the header and its attachment go out as one unit.
  core::Status emitBinary(std::string_view name, std::string_view bytes);
  // Sends a close frame and closes the current connection, if any.
  void close();

  const std::string& ns() const { return namespace_; }

  // The receive path, open for tests and fuzzing. `ends` is set when the
  // frame ends the connection (the server closed it or refused our namespace).
  core::Status handleFrame(std::string_view msg, bool& ends);

 private:
  Client(std::string serverUrl, std::string ns, core::Logger log);

  core::Status handleSio(std::string_view pkt, bool& ends);
  core::Status dispatch(std::string_view data);
  core::Status writeText(net::WebSocket& conn, std::string_view text);
  std::shared_ptr<net::WebSocket> current() const;
  core::Error readLoop(const core::Context& ctx, net::WebSocket& conn);
  // The namespace prefix of frames: "" for "/", else "<ns>,".
  std::string nsPrefix() const;

  const std::string serverUrl_;
  const core::Logger log_;
  mutable std::shared_mutex handlersMu_;
  std::map<std::string, std::vector<Handler>, std::less<>> handlers_;
  const std::string namespace_;
  mutable std::mutex mu_;
  std::shared_ptr<net::WebSocket> conn_;
  std::mutex sendMu_;
  core::Duration pingIntvl_{};
  core::Duration pingTo_{};
};

}  // namespace pontis::mq
