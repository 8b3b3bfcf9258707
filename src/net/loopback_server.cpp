// Each connection runs on its own thread with an io_context of its own, so a
// handler may block; reads and writes of HTTP exchanges carry a deadline.
#include "net/loopback_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "core/text.hpp"
#include "net/detail/beast_ws.hpp"

namespace pontis::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = asio::ip::tcp;

// Largest request body the parser accepts. A bigger body makes the read fail, and exchange then
// drops the connection without sending an answer.
constexpr size_t kBodyLimit = 16 * 1024 * 1024;

// Copies a parsed request into the form handlers see. Header names keep the case the peer sent
// them in, which is why HttpRequest::header lower-cases both sides before comparing.
HttpRequest toRequest(const http::request<http::string_body>& req) {
  HttpRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  for (const auto& f : req) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = req.body();
  return out;
}

}  // namespace

// Scans the headers in order with both names lower-cased, so "content-type" finds "Content-Type".
// When a header repeats, the first one wins. An absent header gives an empty string, the same
// result as a header sent with an empty value.
std::string HttpRequest::header(std::string_view name) const {
  const std::string want = core::asciiLower(name);
  for (const auto& [k, v] : headers) {
    if (core::asciiLower(k) == want) return v;
  }
  return "";
}

class LoopbackServer::Impl {
 public:
  explicit Impl(Handlers h) : h_(std::move(h)) {}

  // Parses the address, opens a close-on-exec acceptor, then binds and listens, and starts the
  // accept thread only after all of that works. Any failing step returns "listen: <message>" with
  // no thread started. port_ is read back from the bound socket, so a requested port of 0 reports
  // the port the system chose.
  core::Status listen() {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(h_.address, ec);
    if (ec) return core::fail("listen: " + ec.message());
    Tcp::endpoint ep(addr, h_.port);
    // Kept so that serve can assign each accepted fd with the same address family as the listener.
    protocol_ = ep.protocol();
    ec = detail::openCloexec(acceptor_, protocol_);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return core::fail("listen: " + ec.message());
    port_ = acceptor_.local_endpoint().port();
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return core::ok();
  }

  void stop() {
    // The exchange makes a second call return at once; the destructor calls stop even after an
    // explicit stop. Shutting the listening socket wakes the blocking accept4, so the accept
    // thread can be joined. Only then are the live connections walked, so none can be added while
    // stop goes through them.
    if (stopped_.exchange(true)) return;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    if (acceptThread_.joinable()) acceptThread_.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
    // The threads are taken out under the lock and joined outside it, because every serve thread
    // takes mu_ as its last step. finished_ is cleared because all of those threads are joined
    // here.
    std::map<uint64_t, std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, c] : conns_) {
        if (c.ws) {
          // A WebSocket connection is ended by its own abort, which closes the socket on its io
          // thread. A plain HTTP connection still blocked in its read or write is woken by
          // shutting its fd down.
          c.ws->abort();
        } else if (c.fd >= 0) {
          ::shutdown(c.fd, SHUT_RDWR);
        }
      }
      threads.swap(threads_);
      finished_.clear();
    }
    for (auto& [id, t] : threads) t.join();
  }

  uint16_t port() const { return port_; }

  size_t connectionThreads() {
    // Joins ended threads first, so only threads still held are counted.
    reap();
    std::lock_guard lock(mu_);
    return threads_.size();
  }

 private:
  // An open connection: its socket until a WebSocket takes it over.
  struct Conn {
    int fd = -1;
    WebSocket* ws = nullptr;
  };

  void acceptLoop() {
    for (;;) {
      // A blocking accept4 on this thread; the acceptor's io_context is never run. stopped_ is
      // checked after every return, so a connection accepted during stop is closed at once. EBADF
      // or EINVAL mean the listening socket was shut down or closed. Any other error is retried.
      const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (stopped_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) {
        if (errno == EBADF || errno == EINVAL) return;
        continue;
      }
      // Reaping before each new connection keeps ended threads from piling up between calls to
      // connectionThreads.
      reap();
      std::lock_guard lock(mu_);
      // The cap counts entries in conns_, and forget removes an entry before its thread ends.
      // Example: with maxConnections 32 and 32 connections open, the 33rd is closed without any
      // reply.
      if (conns_.size() >= h_.maxConnections) {
        ::close(fd);
        continue;
      }
      // Ids start at 1 and are never reused, so an entry in finished_ cannot point at a newer
      // connection's thread.
      const uint64_t id = ++nextId_;
      conns_[id] = Conn{fd, nullptr};
      threads_.emplace(id, std::thread([this, id, fd] { serve(id, fd); }));
    }
  }

  // Joins the threads of connections that have ended.
  void reap() {
    // Threads are moved out under the lock and joined after it is released, because the serve
    // thread pushes its id under mu_ as its very last step. Ids whose threads stop already took
    // are not found in threads_ and are skipped.
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu_);
      for (uint64_t id : finished_) {
        if (auto it = threads_.find(id); it != threads_.end()) {
          done.push_back(std::move(it->second));
          threads_.erase(it);
        }
      }
      finished_.clear();
    }
    for (auto& t : done) t.join();
  }

  // Runs one operation on the connection's own io_context until it completes.
  template <class Start>
  static boost::system::error_code runOne(asio::io_context& ioc, Start start) {
    boost::system::error_code result;
    start([&result](boost::system::error_code ec, size_t) { result = ec; });
    // run returns once the context runs out of work and leaves it stopped. Without restart, the
    // second operation on a connection (the write after the read) would never run. The byte count
    // is dropped; only the error code is returned.
    ioc.restart();
    ioc.run();
    return result;
  }

  void serve(uint64_t id, int fd) {
    asio::io_context ioc{1};
    beast::tcp_stream stream(ioc);
    boost::system::error_code ec;
    // If assign fails, no socket owns the fd, so it is closed here and exchange is skipped.
    stream.socket().assign(protocol_, fd, ec);
    if (ec) ::close(fd);
    try {
      // Exceptions from exchange, the handler's included, are swallowed here.
      if (!ec) exchange(id, stream, ioc);
    } catch (const std::exception&) {
      // A failing handler only loses its own connection.
    }
    // The slot is free before the peer sees the socket close.
    forget(id);
    // After a WebSocket upgrade the stream no longer holds the fd. Errors from these calls land in
    // ec and are ignored.
    stream.socket().shutdown(Tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
    std::lock_guard lock(mu_);
    // The id goes into finished_ last, when nothing else is left to do, so a later reap or stop
    // only joins a thread that is returning.
    finished_.push_back(id);
  }

  // One request and one response per connection. The deadline covers reading the headers and the
  // body together.
  void exchange(uint64_t id, beast::tcp_stream& stream, asio::io_context& ioc) {
    beast::flat_buffer buf;
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    stream.expires_after(h_.requestTimeout);
    // A peer that goes away, idles or sends garbage only loses its own connection.
    if (runOne(ioc, [&](auto done) { http::async_read(stream, buf, parser, std::move(done)); })) return;
    auto req = parser.release();
    // An upgrade request with no WebSocket handler set falls through to the HTTP path like any
    // other request.
    if (beast::websocket::is_upgrade(req) && h_.websocket) {
      // Bytes buffered after the upgrade request would belong to the WebSocket, but only the bare
      // socket is handed over. Such a connection is dropped instead.
      if (buf.size() != 0) return;  // data after the upgrade request
      // Clears the read deadline before the socket leaves the stream. The WebSocket handshake is
      // bounded by WsOptions' handshakeTimeout instead.
      stream.expires_never();
      boost::system::error_code ec;
      const int fd = stream.release_socket().release(ec);
      if (!ec) serveWebsocket(id, fd, req);
      return;
    }
    // With no HTTP handler set, the answer is a plain-text 404.
    HttpResponse res =
        h_.http ? h_.http(toRequest(req)) : HttpResponse{404, "text/plain; charset=utf-8", "not found\n", {}};
    http::response<http::string_body> out{static_cast<http::status>(res.status), req.version()};
    out.set(http::field::content_type, res.contentType);
    out.set(http::field::cache_control, "no-store");
    // Handler headers are set after the defaults, and set replaces rather than appends, so a
    // handler can override Content-Type or Cache-Control.
    for (const auto& [k, v] : res.headers) out.set(k, v);
    out.body() = std::move(res.body);
    // keep_alive(false) marks the answer Connection: close. prepare_payload sets Content-Length
    // from the body.
    out.keep_alive(false);
    out.prepare_payload();
    // The write gets a fresh deadline of its own. Its result is ignored because the connection
    // ends either way.
    stream.expires_after(h_.requestTimeout);
    runOne(ioc, [&](auto done) { http::async_write(stream, out, std::move(done)); });
  }

  void serveWebsocket(uint64_t id, int fd, const http::request<http::string_body>& req) {
    {
      std::lock_guard lock(mu_);
      // Clearing the fd keeps stop from shutting down a socket that the handshake now owns.
      conns_[id] = Conn{};  // the handshake is bounded by its own limit
    }
    auto ws = detail::acceptWebsocket(fd, req, h_.wsOptions);
    if (!ws) return;
    {
      std::lock_guard lock(mu_);
      // If stop ran during the handshake, its walk found an empty entry and could not abort this
      // socket, so the handler is not started.
      if (stopped_) return;
      // From here on, stop can reach this socket through abort.
      conns_[id] = Conn{-1, ws->get()};
    }
    h_.websocket(**ws, toRequest(req));
    // The entry is removed before abort, and before ws goes out of scope, so stop cannot call
    // abort on a WebSocket that is being destroyed.
    forget(id);
    (*ws)->abort();
  }

  void forget(uint64_t id) {
    std::lock_guard lock(mu_);
    conns_.erase(id);
  }

  Handlers h_;
  // Only backs the acceptor; it is never run.
  asio::io_context ioc_;
  Tcp::acceptor acceptor_{ioc_};
  Tcp protocol_ = Tcp::v4();
  uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
  std::thread acceptThread_;
  std::mutex mu_;
  uint64_t nextId_ = 0;
  // Connections counted against maxConnections and walked by stop.
  std::map<uint64_t, Conn> conns_;
  // One thread per connection, held until reap or stop joins it.
  std::map<uint64_t, std::thread> threads_;
  std::vector<uint64_t> finished_;  // ended connections whose threads are not yet joined
};

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Stopping here joins every handler thread before the Impl is freed.
LoopbackServer::~LoopbackServer() { stop(); }

core::Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(Handlers handlers) {
  // listen runs before any LoopbackServer exists. On failure the error is returned and the Impl is
  // dropped, with no thread started.
  auto impl = std::make_unique<Impl>(std::move(handlers));
  if (auto st = impl->listen(); !st) return std::unexpected(st.error());
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
}

uint16_t LoopbackServer::port() const { return impl_->port(); }
std::string LoopbackServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port()); }
void LoopbackServer::stop() { impl_->stop(); }
size_t LoopbackServer::connectionThreads() const { return impl_->connectionThreads(); }

}  // namespace pontis::net
