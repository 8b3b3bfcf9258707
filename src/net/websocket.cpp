// Every connection owns an io_context and one thread that runs it; the public
// calls post work there and wait for it. Deadlines and cancellation close the
// socket, which ends every pending operation at once.
#include "net/websocket.hpp"

#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/detail/beast_ws.hpp"
#include "net/url.hpp"

namespace pontis::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using Tcp = asio::ip::tcp;
using beast::error_code;

using PlainWs = websocket::stream<beast::tcp_stream>;
// asio::ssl::stream rather than beast::ssl_stream: clang 16 finds the latter's teardown ambiguous.
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

// Most bytes asked of one async_read_some. A longer message arrives over several reads that are
// appended to rbuf_.
constexpr size_t kReadChunk = 256 * 1024;
constexpr size_t kWriteBuffer = 64 * 1024;
// How long close waits for the peer's closing handshake before killing the socket.
constexpr core::Duration kCloseFallback = 3s;

// Names for well-known close codes. Unknown codes give an empty string, so closeErrorText leaves
// out the parentheses.
std::string closeCodeName(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1015: return "TLS handshake error";
    default: return "";
  }
}

// Code 1008 with reason "bad token" gives "websocket: close 1008 (policy violation): bad token".
// Code 4000 with no reason gives "websocket: close 4000".
std::string closeErrorText(int code, std::string_view reason) {
  std::string out = "websocket: close " + std::to_string(code);
  if (auto name = closeCodeName(code); !name.empty()) out += " (" + name + ")";
  if (!reason.empty()) out += ": " + std::string(reason);
  return out;
}

template <class Ws>
Ws makeStream(asio::io_context& ioc, ssl::context* tls) {
  // Only the TLS stream takes the ssl context; if constexpr keeps the other branch from being
  // compiled for each type.
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    return Ws(ioc, *tls);
  } else {
    (void)tls;
    return Ws(ioc);
  }
}

}  // namespace

// Lets WebSocket hold a plain or a TLS connection behind the same calls.
class WebSocket::Impl {
 public:
  virtual ~Impl() = default;
  virtual core::Result<WsMessage> read(std::optional<core::TimePoint> deadline) = 0;
  virtual core::Status write(std::string_view data, bool binary) = 0;
  virtual void close(uint16_t code) = 0;
  virtual void abort() = 0;
};

namespace {

template <class Ws>
class ConnImpl final : public WebSocket::Impl {
 public:
  // Members are built in declaration order, with thread_ last, so the io thread starts only once
  // every member exists. work_ keeps run from returning while no operation is pending.
  ConnImpl(WsOptions opts, std::unique_ptr<ssl::context> tls)
      : opts_(std::move(opts)),
        tls_(std::move(tls)),
        ws_(makeStream<Ws>(ioc_, tls_.get())),
        thread_([this] { ioc_.run(); }) {}

  ~ConnImpl() override {
    // Beast may keep a handshake timer armed after a failed dial; nobody waits
    // for anything any more, so stop instead of draining.
    asio::post(ioc_, [this] {
      kill(core::Error(kClosedByUs));
      ioc_.stop();
    });
    work_.reset();
    thread_.join();
  }

  core::Status dial(const core::Context& ctx, const std::string& host, const std::string& port,
                    const std::string& hostHeader, const std::string& target) {
    // The calling thread blocks on the future while all socket work runs on the io thread, in this
    // order: resolve, connectFrom, connected (TLS), upgrade, dialDone. The guard armed first
    // bounds the whole chain. p lives on this stack frame, and f.get keeps the frame alive until
    // dialDone sets it.
    std::promise<core::Status> p;
    auto f = p.get_future();
    // The context may run this hook on its own thread after the dial is over
    // and this connection gone; the link is cut before then, under its lock.
    auto link = std::make_shared<DialLink>();
    link->conn = this;
    auto hook = ctx.onDone([link, ctx] {
      std::lock_guard lock(link->mu);
      // cancelDial kills the connection only while the dial has not settled.
      if (auto* self = link->conn) asio::post(self->ioc_, [self, ctx] { self->cancelDial(ctx.err()); });
    });
    host_ = host;
    hostHeader_ = hostHeader;
    target_ = target;
    auto* pp = &p;
    asio::post(ioc_, [this, pp, port] {
      armGuard(opts_.handshakeTimeout);
      resolver_.async_resolve(host_, port, [this, pp](error_code ec, const Tcp::resolver::results_type& results) {
        if (ec) return dialDone(ec, *pp);
        endpoints_ = results;
        connectFrom(endpoints_.begin(), *pp, error_code());
      });
    });
    auto st = f.get();
    {
      std::lock_guard lock(link->mu);
      // Once this runs, a hook that fires late finds no connection.
      link->conn = nullptr;
    }
    hook.release();
    // If the context ended during a failed dial, the context's error is returned in place of the
    // socket error its kill produced.
    if (!st && ctx.done()) return core::fail(ctx.err());
    return st;
  }

  core::Status accept(boost::asio::ip::tcp::socket::native_handle_type fd,
                      const beast::http::request<beast::http::string_body>& req) {
    std::promise<core::Status> p;
    auto f = p.get_future();
    // The handshake runs as the server side, bounded by handshakeTimeout. A failure to assign the
    // fd settles the call at once.
    asio::post(ioc_, [&, this] {
      error_code ec;
      beast::get_lowest_layer(ws_).socket().assign(Tcp::v4(), fd, ec);
      if (ec) return dialDone(ec, p);
      armGuard(opts_.handshakeTimeout);
      setCommonOptions(beast::role_type::server);
      auto* pp = &p;
      ws_.async_accept(req, [this, pp](error_code ec2) { dialDone(ec2, *pp); });
    });
    return f.get();
  }

  core::Result<WsMessage> read(std::optional<core::TimePoint> deadline) override {
    std::promise<core::Result<WsMessage>> p;
    auto f = p.get_future();
    // One read is pending at a time, reached through readResult_. oversized_ is reset for each
    // read. Numbering each read with readGen_ lets a timer left over from an earlier read do
    // nothing. A deadline that passes kills the whole connection, not just this read.
    asio::post(ioc_, [&, this] {
      if (dead_) return p.set_value(std::unexpected(deadErr_));
      readResult_ = &p;
      oversized_ = false;
      const uint64_t gen = ++readGen_;
      if (deadline) {
        rtimer_.expires_at(*deadline);
        rtimer_.async_wait([this, gen](error_code ec) {
          if (!ec && gen == readGen_ && readResult_) kill(core::Error(kTimeout));
        });
      }
      readMore();
    });
    return f.get();
  }

  core::Status write(std::string_view data, bool binary) override {
    // wmu_ lets only one caller in at a time, so at most one async_write is pending. data stays
    // valid because the caller blocks until the write completes. A write that outlasts
    // writeTimeout kills the connection.
    std::lock_guard lock(wmu_);
    std::promise<core::Status> p;
    auto f = p.get_future();
    asio::post(ioc_, [&, this] {
      if (dead_) return p.set_value(std::unexpected(deadErr_));
      const uint64_t gen = ++writeGen_;
      if (opts_.writeTimeout > core::Duration::zero()) {
        wtimer_.expires_after(opts_.writeTimeout);
        wtimer_.async_wait([this, gen](error_code ec) {
          if (!ec && gen == writeGen_) kill(core::Error(kTimeout));
        });
      }
      ws_.binary(binary);
      auto* pp = &p;
      ws_.async_write(asio::buffer(data.data(), data.size()), [this, pp](error_code ec, size_t) {
        // Bumping the number before cancelling stops a timer whose expiry is already queued from
        // killing the connection.
        ++writeGen_;
        wtimer_.cancel();
        if (ec) return pp->set_value(std::unexpected(failWith(ec)));
        pp->set_value(core::ok());
      });
    });
    return f.get();
  }

  void close(uint16_t code) override {
    std::promise<void> p;
    auto f = p.get_future();
    // A second close, or a close on a dead connection, returns at once. Both the fallback timer
    // and the close completion end in kill, so the socket is closed either way. If the fallback
    // fires first, closing the socket makes async_close complete, which sets p.
    asio::post(ioc_, [&, this] {
      if (dead_ || closing_) return p.set_value();
      closing_ = true;
      ctimer_.expires_after(kCloseFallback);
      ctimer_.async_wait([this](error_code ec) {
        if (!ec) kill(core::Error(kClosedByUs));
      });
      auto* pp = &p;
      ws_.async_close(websocket::close_reason(code), [this, pp](error_code) {
        kill(core::Error(kClosedByUs));
        pp->set_value();
      });
    });
    f.wait();
  }

  void abort() override {
    // Returns without waiting; the kill runs later on the io thread.
    asio::post(ioc_, [this] { kill(core::Error(kClosedByUs)); });
  }

 private:
  void setCommonOptions(beast::role_type role) {
    // Beast's idle timeout and pings are off, and compression is off in both directions. With
    // auto_fragment off, each write goes out as one frame.
    websocket::stream_base::timeout t{};
    t.handshake_timeout = opts_.handshakeTimeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    websocket::permessage_deflate pmd;
    pmd.client_enable = false;
    pmd.server_enable = false;
    ws_.set_option(pmd);
    // The limit is ours (oversized messages are skipped, not fatal).
    ws_.read_message_max(0);
    ws_.auto_fragment(false);
    // Client frames are masked through this buffer; 4 KiB (the default) costs
    // a socket write per 4 KiB of a frame.
    ws_.write_buffer_bytes(kWriteBuffer);
    if (role == beast::role_type::client) {
      auto headers = opts_.headers;
      // Only client handshakes are decorated. The option headers are set after the User-Agent, so
      // one of them can replace it.
      ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        req.set(beast::http::field::user_agent, "pontis-remote");
        for (const auto& [k, v] : headers) req.set(k, v);
      }));
    }
  }

  // Tries the resolved addresses in order, each on a fresh close-on-exec socket.
  void connectFrom(Tcp::resolver::results_type::const_iterator it, std::promise<core::Status>& p, error_code last) {
    // A kill from the guard or a cancellation stops further attempts.
    if (dead_) return dialDone(asio::error::operation_aborted, p);
    // The last connect error is reported, or not_found when the resolver returned no endpoints.
    if (it == endpoints_.end()) return dialDone(last ? last : error_code(asio::error::not_found), p);
    auto& stream = beast::get_lowest_layer(ws_);
    error_code ignored;
    // The previous attempt's socket is closed because the next endpoint may need another address
    // family. If opening fails, the next endpoint is tried.
    stream.socket().close(ignored);
    if (auto ec = detail::openCloexec(stream.socket(), it->endpoint().protocol())) {
      return connectFrom(std::next(it), p, ec);
    }
    auto* pp = &p;
    stream.async_connect(it->endpoint(), [this, it, pp](error_code ec2) {
      if (ec2) return connectFrom(std::next(it), *pp, ec2);
      connected(*pp);
    });
  }

  void connected(std::promise<core::Status>& p) {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(Tcp::no_delay(true), ignored);
    auto* pp = &p;
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      auto& tls = ws_.next_layer();
      // SNI and the certificate's name check both use host_, the hostname without its port. A
      // failure to set SNI carries the OpenSSL error code.
      if (!SSL_set_tlsext_host_name(tls.native_handle(), host_.c_str())) {
        return dialDone(error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()), p);
      }
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(host_));
      tls.async_handshake(ssl::stream_base::client, [this, pp](error_code ec) {
        if (ec) return dialDone(ec, *pp);
        upgrade(*pp);
      });
    } else {
      upgrade(p);
    }
  }

  // A cancellation that arrives once the dial has settled is the caller's to
  // act on; it never ends a connection that was already handed out.
  void cancelDial(core::Error why) {
    if (!dialSettled_) kill(std::move(why));
  }

  void upgrade(std::promise<core::Status>& p) {
    setCommonOptions(beast::role_type::client);
    auto* pp = &p;
    // The Host header is the URL's host as written, port included.
    ws_.async_handshake(hostHeader_, target_, [this, pp](error_code ec) { dialDone(ec, *pp); });
  }

  void armGuard(core::Duration limit) {
    // One ctimer_ bounds the whole dial or accept. dialDone cancels it, and close later reuses it
    // for its fallback.
    ctimer_.expires_after(limit);
    ctimer_.async_wait([this](error_code ec) {
      if (!ec) kill(core::Error(kTimeout));
    });
  }

  void dialDone(error_code ec, std::promise<core::Status>& p) {
    // A connection killed meanwhile fails even if this step succeeded, and failWith then returns
    // the kill's reason.
    dialSettled_ = true;
    ctimer_.cancel();
    if (ec || dead_) return p.set_value(std::unexpected(failWith(ec)));
    p.set_value(core::ok());
  }

  void readMore() {
    // Once the buffered message passes readLimit, its bytes are thrown away as they arrive, but
    // reading goes on to the end of the message. Only that read fails with kReadLimitExceeded, and
    // the next read starts at the next message. A message that is not text is reported as binary.
    ws_.async_read_some(rbuf_, kReadChunk, [this](error_code ec, size_t) {
      if (ec) return finishRead(std::unexpected(failWith(ec)));
      if (opts_.readLimit != 0 && rbuf_.size() > opts_.readLimit) oversized_ = true;
      if (oversized_) rbuf_.consume(rbuf_.size());
      if (!ws_.is_message_done()) return readMore();
      if (oversized_) return finishRead(std::unexpected(core::Error(kReadLimitExceeded)));
      WsMessage m{beast::buffers_to_string(rbuf_.data()), !ws_.got_text()};
      rbuf_.consume(rbuf_.size());
      finishRead(std::move(m));
    });
  }

  void finishRead(core::Result<WsMessage> r) {
    // Bumping readGen_ makes any deadline timer still pending for this read do nothing. The
    // exchange sets the promise at most once.
    ++readGen_;
    rtimer_.cancel();
    auto* p = std::exchange(readResult_, nullptr);
    if (p) p->set_value(std::move(r));
  }

  // The error of a failed operation; the first cause of death wins.
  core::Error failWith(error_code ec) {
    if (!dead_) {
      // A close frame from the peer yields its code and reason, for example "websocket: close 1000
      // (normal)".
      if (ec == websocket::error::closed) {
        const auto& r = ws_.reason();
        deadErr_ = core::Error(closeErrorText(r.code, std::string_view(r.reason.data(), r.reason.size())));
      } else if (ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
                 ec == asio::error::connection_reset) {
        // EOF and connection reset are reported as an abnormal 1006 closure.
        deadErr_ = core::Error("websocket: close 1006 (abnormal closure): unexpected EOF");
      } else if (ec == beast::error::timeout) {
        deadErr_ = core::Error(kTimeout);
      } else {
        deadErr_ = core::Error(ec.message());
      }
      kill(deadErr_);
    }
    return deadErr_;
  }

  void kill(core::Error why) {
    // Only the first reason is kept. Closing the socket ends every pending operation, and their
    // handlers then see errors, which failWith maps to deadErr_.
    if (!dead_) {
      dead_ = true;
      deadErr_ = std::move(why);
    }
    error_code ignored;
    resolver_.cancel();
    beast::get_lowest_layer(ws_).socket().close(ignored);
    rtimer_.cancel();
    wtimer_.cancel();
    ctimer_.cancel();
  }

  // Lets a context hook reach this connection only while its dial runs.
  struct DialLink {
    std::mutex mu;
    ConnImpl* conn = nullptr;
  };

  WsOptions opts_;
  std::string host_, hostHeader_, target_;
  Tcp::resolver::results_type endpoints_;
  asio::io_context ioc_{1};
  // Reset in the destructor so that run can return.
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::unique_ptr<ssl::context> tls_;
  Ws ws_;
  Tcp::resolver resolver_{ioc_};
  asio::steady_timer rtimer_{ioc_}, wtimer_{ioc_}, ctimer_{ioc_};
  beast::flat_buffer rbuf_;
  // Serializes write callers only. Every other member belongs to the io thread.
  std::mutex wmu_;
  // Owned by the io thread.
  bool dead_ = false, closing_ = false, oversized_ = false, dialSettled_ = false;
  core::Error deadErr_;
  uint64_t readGen_ = 0, writeGen_ = 0;
  // Points at the promise on the pending read's stack frame; finishRead clears it.
  std::promise<core::Result<WsMessage>>* readResult_ = nullptr;
  std::thread thread_;
};

}  // namespace

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

core::Result<std::unique_ptr<WebSocket>> WebSocket::dial(const core::Context& ctx, std::string_view url,
                                                         const WsOptions& opts) {
  auto u = parseUrl(url);
  if (!u) return std::unexpected(u.error());
  // Default ports follow the scheme. The target is the path, or "/" when the path is empty, plus
  // the query; the fragment is never sent. A context that is already done fails the call before
  // any socket is made.
  if (u->scheme != "ws" && u->scheme != "wss") return core::fail("malformed ws or wss URL");
  const bool secure = u->scheme == "wss";
  std::string port = u->port();
  if (port.empty()) port = secure ? "443" : "80";
  std::string target = u->path.empty() ? "/" : u->path;
  if (!u->rawQuery.empty()) target += "?" + u->rawQuery;
  if (ctx.done()) return core::fail(ctx.err());

  if (secure) {
    auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    error_code ec;
    // Certificates are checked against the system's default roots.
    tls->set_default_verify_paths(ec);
    if (ec) return core::fail("TLS roots: " + ec.message());
    auto impl = std::make_unique<ConnImpl<TlsWs>>(opts, std::move(tls));
    if (auto st = impl->dial(ctx, u->hostname(), port, u->host, target); !st) return std::unexpected(st.error());
    return std::make_unique<WebSocket>(std::move(impl));
  }
  auto impl = std::make_unique<ConnImpl<PlainWs>>(opts, nullptr);
  if (auto st = impl->dial(ctx, u->hostname(), port, u->host, target); !st) return std::unexpected(st.error());
  return std::make_unique<WebSocket>(std::move(impl));
}

core::Result<WsMessage> WebSocket::read(std::optional<core::TimePoint> deadline) { return impl_->read(deadline); }
core::Status WebSocket::writeText(std::string_view text) { return impl_->write(text, false); }
core::Status WebSocket::writeBinary(std::string_view data) { return impl_->write(data, true); }
void WebSocket::close(uint16_t code) { impl_->close(code); }
void WebSocket::abort() { impl_->abort(); }

namespace detail {

core::Result<std::unique_ptr<WebSocket>> acceptWebsocket(
    boost::asio::ip::tcp::socket::native_handle_type fd,
    const boost::beast::http::request<boost::beast::http::string_body>& req, const WsOptions& opts) {
  // An accepted socket is always plain and serves as the server side. Once assigned, the fd
  // belongs to the ConnImpl, which closes it when it is destroyed on failure.
  auto impl = std::make_unique<ConnImpl<PlainWs>>(opts, nullptr);
  if (auto st = impl->accept(fd, req); !st) return std::unexpected(st.error());
  return std::make_unique<WebSocket>(std::move(impl));
}

}  // namespace detail
}  // namespace pontis::net
