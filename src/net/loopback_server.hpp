// A small HTTP and WebSocket server on a loopback address: the sign-in
// callback page and test peers (scripted WebSocket servers, fake services).
// Each connection runs its handler on a thread of its own, joined once the
// connection ends. A connection must send its request within a deadline, and
// beyond a cap of open connections new ones are closed at once, so idle local
// peers cannot pile up threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "net/websocket.hpp"

namespace pontis::net {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name (ASCII case ignored), or empty.
  std::string header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class LoopbackServer {
 public:
  using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;
  // Runs for the life of the connection; the socket is closed when it returns.
  using WsHandler = std::function<void(WebSocket&, const HttpRequest&)>;

  struct Handlers {
    HttpHandler http;       // answers 404 when empty
    WsHandler websocket;    // upgrades are refused (404) when empty
    WsOptions wsOptions{};  // read limit, write deadline of accepted sockets
    std::string address = "127.0.0.1";
    uint16_t port = 0;  // 0: any free port
    // The whole request (headers and body) must arrive within this, else the
    // connection is closed unanswered; writing the answer has the same limit.
    core::Duration requestTimeout = 10s;
    // Connections open at once; one more is closed as soon as it is accepted.
    size_t maxConnections = 32;
  };

  static core::Result<std::unique_ptr<LoopbackServer>> start(Handlers handlers);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string url() const;
  // Stops accepting, ends every open connection and waits for the handlers.
  void stop();
  // Threads held for connections: the open ones and any ended but not yet joined.
  size_t connectionThreads() const;

  class Impl;

 private:
  explicit LoopbackServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pontis::net
