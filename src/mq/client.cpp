/*
 * A Socket.IO client over Engine.IO version 4 on a WebSocket, bound to one namespace. connect
 * dials, reads the Engine.IO OPEN for the ping settings, sends the namespace CONNECT, fires ready
 * on the acknowledgement, then blocks in readLoop. readLoop answers pings and passes event frames
 * through handleFrame, handleSio and dispatch to the handlers registered with on. emit and
 * emitBinary write on the connection current() returns, and sendMu_ serialises them with the read
 * loop's pong. conn_ holds the connection only while connect runs.
 */
#include "mq/client.hpp"

#include <algorithm>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/raw_json.hpp"
#include "core/text.hpp"
#include "net/url.hpp"

namespace pontis::mq {
namespace {

constexpr core::Duration kHandshakeWait = 10s;
constexpr core::Duration kDefaultPingInterval = 25s;
constexpr core::Duration kDefaultPingTimeout = 20s;
// Extra time, beyond ping interval plus ping timeout, before a silent connection counts as dead.
constexpr core::Duration kReadSlack = 5s;
// Ping settings are the server's; bound them so deadline arithmetic cannot overflow.
constexpr int64_t kMaxPingMillis = 24LL * 3600 * 1000;
constexpr size_t kQuoteLimit = 64;
constexpr size_t kPayloadLogLimit = 120;

std::string quotedFrame(std::string_view msg) { return core::goQuote(core::cutWithEllipsis(msg, kQuoteLimit)); }

// A missing or non-positive value takes the default; 25000 gives 25 seconds, and anything above a
// day is cut to a day.
core::Duration pingSetting(int64_t millis, core::Duration dflt) {
  if (millis <= 0) return dflt;
  return std::chrono::milliseconds(std::min(millis, kMaxPingMillis));
}

// The namespace a DISCONNECT or CONNECT_ERROR packet names: "/" unless it
// begins with "/", then up to the first "," or the end.
std::string_view packetNamespace(std::string_view rest) {
  // For example, "/chat,{…}" gives "/chat", "/chat" alone gives "/chat", and "{…}" gives "/".
  if (rest.empty() || rest.front() != '/') return "/";
  return rest.substr(0, rest.find(','));
}

}  // namespace

core::Result<std::string> buildWsUrl(std::string_view serverUrl) {
  auto u = net::parseUrl(serverUrl);
  if (!u) return std::unexpected(u.error());
  // https becomes wss, and any scheme other than ws or wss becomes ws. The existing query is kept,
  // with EIO and transport overwriting any values it had.
  if (u->scheme == "https") {
    u->scheme = "wss";
  } else if (u->scheme != "ws" && u->scheme != "wss") {
    u->scheme = "ws";
  }
  u->path = "/socket.io/";
  auto q = core::parseQuery(u->rawQuery);
  q["EIO"] = {"4"};
  q["transport"] = {"websocket"};
  u->rawQuery = core::encodeQuery(q);
  u->forceQuery = false;
  return u->string();
}

std::shared_ptr<Client> Client::newClient(std::string serverUrl, std::optional<core::Logger> log) {
  return newClientNs(std::move(serverUrl), "/", std::move(log));
}

std::shared_ptr<Client> Client::newClientNs(std::string serverUrl, std::string ns, std::optional<core::Logger> log) {
  // An empty namespace means the default one.
  if (ns.empty()) ns = "/";
  return std::shared_ptr<Client>(
      new Client(std::move(serverUrl), std::move(ns), log ? std::move(*log) : core::Logger::toStderr()));
}

Client::Client(std::string serverUrl, std::string ns, core::Logger log)
    : serverUrl_(std::move(serverUrl)), log_(std::move(log)), namespace_(std::move(ns)) {}

// The default namespace goes unnamed in packets; any other, such as /chat, is written as "/chat,"
// before the payload.
std::string Client::nsPrefix() const { return namespace_ == "/" ? std::string() : namespace_ + ","; }

void Client::on(std::string name, Handler handler) {
  std::unique_lock lock(handlersMu_);
  // Handlers add up: several may share a name, and all of them run in registration order.
  handlers_[std::move(name)].push_back(std::move(handler));
}

std::shared_ptr<net::WebSocket> Client::current() const {
  // Returns a copy of the pointer, so the caller keeps the connection alive after the lock is
  // released, even if connect clears conn_.
  std::lock_guard lock(mu_);
  return conn_;
}

core::Error Client::connect(const core::Context& ctx, core::OneShot& ready) {
  auto url = buildWsUrl(serverUrl_);
  if (!url) return core::Error::wrap("build URL", url.error());
  log_.info("dialing tavira-mq", {{"url", *url}});

  net::WsOptions opts;
  opts.handshakeTimeout = kHandshakeWait;
  opts.readLimit = kReadLimit;
  opts.writeTimeout = kWriteTimeout;
  auto dialed = net::WebSocket::dial(ctx, *url, opts);
  if (!dialed) return core::Error::wrap("dial", dialed.error());
  std::shared_ptr<net::WebSocket> conn = std::move(*dialed);
  {
    std::lock_guard lock(mu_);
    // Published before the handshake, so current(), emit and close() already see it during the
    // handshake.
    conn_ = conn;
  }
  // Cancelling ends a blocked read at once instead of at its deadline.
  auto cancelHook = ctx.onDone([conn] { conn->abort(); });
  struct Cleanup {
    Client* self;
    std::shared_ptr<net::WebSocket> conn;
    // Runs on every return from connect; it clears conn_ only while conn_ still holds this
    // connection, leaving any newer one alone.
    ~Cleanup() {
      conn->abort();
      std::lock_guard lock(self->mu_);
      if (self->conn_ == conn) self->conn_.reset();
    }
  } cleanup{this, conn};
  auto failed = [&](std::string_view prefix, core::Error err) {
    // Once cancelled, the read error that abort caused is replaced by the context's own error.
    if (ctx.done()) return ctx.err();
    return core::Error::wrap(std::string(prefix), std::move(err));
  };

  // Engine.IO OPEN.
  auto open = conn->read(core::SteadyClock::now() + kHandshakeWait);
  if (!open) return failed("EIO handshake", open.error());
  // The OPEN frame is "0" followed by a JSON object; only its ping settings are read, and the int
  // result is unused.
  if (open->data.empty() || open->data.front() != '0') {
    return failed("EIO handshake", core::Error("expected EIO OPEN (0{…}), got " + quotedFrame(open->data)));
  }
  int64_t interval = 0, timeout = 0;
  auto handshake = core::json::decode<int>(
      std::string_view(open->data).substr(1),
      [&](core::json::ObjectReader& r, int&) { r.i64("pingInterval", interval).i64("pingTimeout", timeout); });
  if (!handshake) {
    return failed("EIO handshake", core::Error::wrap("parse EIO handshake", handshake.error()));
  }
  const auto pingInterval = pingSetting(interval, kDefaultPingInterval);
  const auto pingTimeout = pingSetting(timeout, kDefaultPingTimeout);
  {
    std::lock_guard lock(mu_);
    pingIntvl_ = pingInterval;
    pingTo_ = pingTimeout;
  }
  log_.info("EIO handshake ok", {{"pingInterval", pingInterval}, {"pingTimeout", pingTimeout}});

  // Socket.IO CONNECT.
  if (auto st = writeText(*conn, "40" + nsPrefix()); !st) return failed("SIO connect send", st.error());
  auto ack = conn->read(core::SteadyClock::now() + kHandshakeWait);
  if (!ack) return failed("SIO connect ack", ack.error());
  if (ack->data.size() < 2 || !ack->data.starts_with("40")) {
    return failed("SIO connect ack", core::Error("expected SIO CONNECT response (40…), got " + quotedFrame(ack->data)));
  }
  log_.info("tavira-mq connected", {{"server", serverUrl_}});
  // ready fires only after the namespace is joined, just before the blocking read loop starts.
  ready.fire();
  return readLoop(ctx, *conn);
}

core::Error Client::readLoop(const core::Context& ctx, net::WebSocket& conn) {
  core::Duration interval, timeout;
  {
    std::lock_guard lock(mu_);
    interval = pingIntvl_;
    timeout = pingTo_;
  }
  while (!ctx.done()) {
    // With the defaults this is 25 + 20 + 5 = 50 seconds; the server pings every interval, so a
    // stretch with no frame ends the loop with a read error.
    auto msg = conn.read(core::SteadyClock::now() + interval + timeout + kReadSlack);
    if (!msg) {
      if (ctx.done()) break;
      // An oversized frame is skipped, and the connection is kept.
      if (core::is(msg.error(), net::kReadLimitExceeded)) {
        log_.warn("frame error", {{"error", msg.error()}});
        continue;
      }
      return core::Error::wrap("read", msg.error());
    }
    // A binary message is the attachment of a binary event (which we do not
    // take): opaque bytes that may well begin like a packet.
    if (msg->binary) continue;
    bool ends = false;
    if (auto st = handleFrame(msg->data, ends); !st) {
      // Only errors that end the session leave the loop; the others are logged and reading goes
      // on.
      if (ends) return st.error();
      log_.warn("frame error", {{"error", st.error()}});
    }
  }
  return ctx.err();
}

core::Status Client::handleFrame(std::string_view msg, bool& ends) {
  ends = false;
  if (msg.empty()) return core::ok();
  switch (msg.front()) {
    // Engine.IO types: 1 CLOSE ends the loop, 2 PING is answered with 3 PONG, and 4 carries a
    // Socket.IO packet; the rest are ignored.
    case '1': ends = true; return core::fail("server sent EIO CLOSE");
    case '2': {
      log_.debug("← PING, sending PONG");
      auto conn = current();
      if (!conn) return core::fail("not connected");
      return writeText(*conn, "3");
    }
    case '4': return handleSio(msg.substr(1), ends);
    default: return core::ok();
  }
}

core::Status Client::handleSio(std::string_view pkt, bool& ends) {
  if (pkt.empty()) return core::ok();
  const std::string_view rest = pkt.substr(1);
  switch (pkt.front()) {
    // A DISCONNECT or CONNECT_ERROR for another namespace is reported but does not end the loop.
    case '1': ends = packetNamespace(rest) == namespace_; return core::fail("server disconnected namespace");
    case '2': {
      std::string_view ns = "/";
      std::string_view data = rest;
      // An event "2/chat,["x",1]" gives namespace /chat and data ["x",1]; a leading slash with no
      // comma stays as data in the default namespace.
      if (!rest.empty() && rest.front() == '/') {
        if (size_t comma = rest.find(','); comma != std::string_view::npos) {
          ns = rest.substr(0, comma);
          data = rest.substr(comma + 1);
        }
      }
      // Events for other namespaces are dropped silently.
      if (ns != namespace_) return core::ok();
      return dispatch(data);
    }
    case '4': ends = packetNamespace(rest) == namespace_; return core::fail("SIO connect error: " + std::string(rest));
    default: return core::ok();
  }
}

core::Status Client::dispatch(std::string_view data) {
  auto elems = core::splitArray(data);
  if (!elems) return core::failWrap("dispatch parse", elems.error());
  if (elems->empty()) return core::fail("dispatch: empty event array");
  auto nameValue = core::json::parse((*elems)[0]);
  if (!nameValue) return core::failWrap("dispatch: event name", nameValue.error());
  if (!nameValue->is_string()) {
    return core::failWrap(
        "dispatch: event name",
        core::Error(std::string("json: cannot unmarshal ") + nameValue->type_name() + " into Go value of type string"));
  }
  const std::string name = nameValue->get<std::string>();
  // Only the first argument reaches handlers: a missing one is passed as null, and any further
  // elements are dropped.
  const std::string_view arg = elems->size() > 1 ? (*elems)[1] : std::string_view("null");

  std::vector<Handler> list;
  {
    std::shared_lock lock(handlersMu_);
    // Handlers are copied out under the lock and run without it, so a handler may call on()
    // without deadlock.
    if (auto it = handlers_.find(name); it != handlers_.end()) list = it->second;
  }
  if (!list.empty()) {
    log_.info("← event", {{"name", name}});
  } else {
    log_.info("← event (no handler)", {{"name", name}, {"payload", core::cutWithEllipsis(arg, kPayloadLogLimit)}});
  }
  for (const auto& h : list) h(arg);
  return core::ok();
}

core::Status Client::writeText(net::WebSocket& conn, std::string_view text) {
  // Serialises writes from emit and the read loop's pong, so their frames never interleave.
  std::lock_guard lock(sendMu_);
  return conn.writeText(text);
}

core::Status Client::emit(std::string_view name, std::string_view json) {
  auto conn = current();
  if (!conn) return core::fail("not connected");
  // Validated because the payload is pasted into the frame verbatim; with the default namespace,
  // name hello and {"a":1} give 42["hello",{"a":1}].
  if (auto st = core::validate(json); !st) return core::failWrap("json: invalid payload", st.error());
  std::string frame;
  frame.reserve(json.size() + name.size() + 16);
  frame += "42";
  frame += nsPrefix();
  frame += '[';
  core::json::appendString(frame, name);
  frame += ',';
  frame += json;
  frame += ']';
  log_.info("→ emit", {{"event", name}});
  return writeText(*conn, frame);
}

core::Status Client::emitBinary(std::string_view name, std::string_view bytes) {
  auto conn = current();
  if (!conn) return core::fail("not connected");
  // 451- marks an event with one binary attachment; placeholder num 0 points at the binary frame
  // written next.
  std::string header = "451-" + nsPrefix() + "[";
  core::json::appendString(header, name);
  header += ",{\"_placeholder\":true,\"num\":0}]";
  // sendMu_ is held across both writes, so no other frame can come between header and attachment;
  // writeText is not used because it takes the same lock again.
  std::lock_guard lock(sendMu_);
  if (auto st = conn->writeText(header); !st) return st;
  log_.info("→ emit binary", {{"event", name}, {"bytes", bytes.size()}});
  return conn->writeBinary(bytes);
}

void Client::close() {
  // 1000 is the normal WebSocket close code; nothing happens when no connection is current.
  if (auto conn = current()) conn->close(1000);
}

}  // namespace pontis::mq
