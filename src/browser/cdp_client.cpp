/*
 * Implements the DevTools client. Each command gets the next id and a one-slot reply channel
 * registered in pending_, is written under writeMu_, and then blocks on that channel. A single
 * reader thread pulls whole messages from the transport. It matches replies by id to their waiting
 * slot; raw calls are answered from an unparsed envelope scan when possible. Every other message
 * goes as an event to a copy of the subscriber list. When receive fails, failAll marks the client
 * closed and fails every pending call, and done_ fires so close() and the destructor stop waiting.
 */
#include "browser/cdp_client.hpp"

#include "browser/cdp_envelope.hpp"

#include <charconv>
#include <vector>

#include <fmt/format.h>

namespace pontis::browser {
namespace {

// The inner part of the size-limit error; isCdpSizeLimit tests for this sentinel, which the error
// carries beneath the closed-connection text.
constexpr core::Sentinel kOverLimitPart{"message over the size limit"};

// Marks the size-limit error as a closed connection as well.
struct ClosedToo : core::ErrorDetail {};

}  // namespace

// The ClosedToo detail is what makes isCdpClosed accept this error as well, so a caller checking
// only for a closed connection also stops here.
core::Error cdpSizeLimitError() {
  return core::Error::wrap(std::string(kCdpClosed.text), core::Error(kOverLimitPart))
      .withDetail(std::make_shared<ClosedToo>());
}
bool isCdpSizeLimit(const core::Error& err) { return core::is(err, kOverLimitPart); }
bool isCdpClosed(const core::Error& err) { return core::is(err, kCdpClosed) || core::as<ClosedToo>(err) != nullptr; }

// The protocol's code and message are kept as a CdpError detail; code -32000 with message "Not
// found" reads "cdp: Not found (-32000)".
core::Error makeCdpError(int64_t code, std::string message) {
  auto d = std::make_shared<CdpError>();
  d->code = code;
  d->message = message;
  return core::Error(fmt::format("cdp: {} ({})", message, code)).withDetail(std::move(d));
}
bool isCdpProtocolError(const core::Error& err) { return core::as<CdpError>(err) != nullptr; }

// Construction goes through start so the reader thread begins only once the object is owned by a
// shared_ptr; the thread holds a raw pointer, and the destructor joins it before the members go
// away.
std::shared_ptr<CdpClient> CdpClient::start(std::unique_ptr<CdpTransport> transport) {
  std::shared_ptr<CdpClient> c(new CdpClient(std::move(transport)));
  c->reader_ = std::thread([raw = c.get()] { raw->readLoop(); });
  return c;
}

CdpClient::CdpClient(std::unique_ptr<CdpTransport> transport) : transport_(std::move(transport)) {}

// close() ends the transport and waits for done_. A destructor running on the reader itself, when
// the last owner is dropped inside a handler, cannot join its own thread, so it detaches instead.
CdpClient::~CdpClient() {
  close();
  if (!reader_.joinable()) return;
  if (std::this_thread::get_id() == reader_.get_id()) {
    reader_.detach();
  } else {
    reader_.join();
  }
}

core::Result<Json> CdpClient::call(const core::Context& ctx, const std::string& sessionId, const std::string& method,
                                   const Json& params) {
  auto r = send(ctx, sessionId, method, params, false);
  if (!r) return std::unexpected(r.error());
  return std::move(r->result);
}

core::Result<std::string> CdpClient::callRaw(const core::Context& ctx, const std::string& sessionId,
                                             const std::string& method, const Json& params) {
  auto r = send(ctx, sessionId, method, params, true);
  if (!r) return std::unexpected(r.error());
  return std::move(r->raw);
}

core::Result<CdpClient::Reply> CdpClient::send(const core::Context& ctx, const std::string& sessionId,
                                               const std::string& method, const Json& params, bool raw) {
  // A one-slot channel, so the reader's single trySend never blocks; it is shared because pending_
  // and this call both hold it.
  auto slot = std::make_shared<core::Channel<Reply>>(1);
  int64_t id;
  {
    std::lock_guard lock(mu_);
    // After failAll nothing new is registered, so no caller can wait for a reply that will never
    // be dispatched.
    if (closed_) return core::fail(kCdpClosed);
    // Ids start at 1; dispatch and dispatchRaw treat 0 as no id, so it is never handed out.
    id = ++nextId_;
    pending_[id] = slot;
    if (raw) rawIds_.insert(id);
  }
  // Drops the registration when this call gives up; if the reader already took the slot, the erase
  // finds nothing and the late reply goes into the abandoned channel.
  const auto forget = [&] {
    std::lock_guard lock(mu_);
    pending_.erase(id);
    rawIds_.erase(id);
  };
  core::json::ObjectWriter w(false);
  w.i64("id", id).strOpt("sessionId", sessionId).str("method", method);
  if (!params.is_null()) w.raw("params", core::json::dump(params));
  const std::string text = std::move(w).finish();
  core::Status sent;
  {
    std::lock_guard lock(writeMu_);
    sent = transport_->send(text, kCdpWriteDeadline);
  }
  if (!sent) {
    forget();
    return core::fail(kCdpClosed);
  }
  // Blocks until the reader or failAll delivers, or the context ends; in that last case the id is
  // forgotten and the context's error returned.
  auto got = slot->recv(ctx);
  if (!got) {
    forget();
    return core::fail(ctx.err());
  }
  // Both protocol error replies and the connection-ending error from failAll arrive here as the
  // reply's err.
  if (got.value->err) return core::fail(*got.value->err);
  return std::move(*got.value);
}

// Handlers are stored by shared_ptr so dispatch can copy the list and run them outside mu_;
// unsubscribing during dispatch does not stop a handler already copied for the current event.
std::function<void()> CdpClient::subscribe(Handler h) {
  std::lock_guard lock(mu_);
  const uint64_t n = ++nextSub_;
  subs_[n] = std::make_shared<Handler>(std::move(h));
  return [this, n] {
    std::lock_guard lock(mu_);
    subs_.erase(n);
  };
}

// Closing under writeMu_ keeps it from racing a send; the blocked receive then returns and the
// reader finishes, firing done_.
void CdpClient::close() {
  {
    std::lock_guard lock(writeMu_);
    transport_->close();
  }
  // A handler that closes the client must not wait for its own thread.
  if (std::this_thread::get_id() != reader_.get_id()) core::waitFirst({&done_});
}

bool CdpClient::alive() const { return !done_.ready(); }

// Swapping pending_ out under the lock and replying outside it gives each waiter exactly one
// reply; closed_ stays set, so later sends fail at once.
void CdpClient::failAll(const core::Error& err) {
  std::map<int64_t, Slot> was;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    was.swap(pending_);
    rawIds_.clear();
  }
  for (auto& [id, slot] : was) slot->trySend(Reply{nullptr, "", err});
}

// Loops on the reader thread until receive fails; a transport over-limit refusal becomes the
// size-limit error, every other failure kCdpClosed. Pending calls are failed before done_ fires.
void CdpClient::readLoop() {
  for (;;) {
    auto msg = transport_->receive();
    if (!msg) {
      failAll(core::is(msg.error(), kTransportOverLimit) ? cdpSizeLimitError() : core::Error(kCdpClosed));
      break;
    }
    dispatch(*msg);
  }
  transport_->close();
  done_.fire();
}

namespace {

// A missing or mistyped member leaves code 0 or an empty message.
core::Error protocolError(const Json& e) {
  int64_t code = 0;
  std::string message;
  if (auto c = e.find("code"); c != e.end() && c->is_number_integer()) code = c->get<int64_t>();
  if (auto s = e.find("message"); s != e.end() && s->is_string()) message = s->get<std::string>();
  return makeCdpError(code, std::move(message));
}

}  // namespace

// A reply for a raw call is answered from the message's text, without
// parsing its result. Anything this scan cannot place goes the general way.
bool CdpClient::dispatchRaw(std::string_view text) {
  const auto env = scanCdpEnvelope(text);
  // Only a reply qualifies here: it needs an id and no method; events and anything the scan cannot
  // read go to full parsing.
  if (!env || env->id.empty() || !env->method.empty()) return false;
  int64_t id = 0;
  const auto [end, ec] = std::from_chars(env->id.data(), env->id.data() + env->id.size(), id);
  // The id text must parse whole as an integer other than 0: "7" passes, while "7.0" stops the
  // parse early and is refused.
  if (ec != std::errc() || end != env->id.data() + env->id.size() || id == 0) return false;
  Reply r;
  if (!env->error.empty()) {
    // Only the small error object is parsed; an error value that is not an object is left to the
    // general path.
    auto e = core::json::parse(env->error);
    if (!e || !e->is_object()) return false;
    r.err = protocolError(*e);
  } else {
    // A reply without result gets the text "null", as dispatch gives it.
    r.raw = env->result.empty() ? "null" : std::string(env->result);
  }
  Slot slot;
  {
    std::lock_guard lock(mu_);
    // A reply for a parsed call returns false before anything is erased, so dispatch still finds
    // its slot.
    if (!rawIds_.contains(id)) return false;
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    slot = std::move(it->second);
    pending_.erase(it);
    rawIds_.erase(id);
  }
  slot->trySend(std::move(r));
  return true;
}

void CdpClient::dispatch(std::string_view text) {
  {
    // The scan runs only while some raw call is waiting, so ordinary traffic skips the extra pass.
    bool anyRaw;
    {
      std::lock_guard lock(mu_);
      anyRaw = !rawIds_.empty();
    }
    if (anyRaw && dispatchRaw(text)) return;
  }
  auto parsed = core::json::parse(text);
  if (!parsed || !parsed->is_object()) return;
  Json& m = *parsed;
  int64_t id = 0;
  if (auto it = m.find("id"); it != m.end() && it->is_number_integer()) id = it->get<int64_t>();
  std::string method;
  if (auto it = m.find("method"); it != m.end() && it->is_string()) method = it->get<std::string>();
  // A message with an id, or without a method, is a reply; one whose id is not pending (given up
  // on or already failed) is dropped.
  if (method.empty() || id != 0) {
    Slot slot;
    bool raw = false;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(id);
      if (it == pending_.end()) return;
      slot = std::move(it->second);
      pending_.erase(it);
      // A raw call reaches here when dispatchRaw could not place its reply; its result is then
      // dumped back to text.
      raw = rawIds_.erase(id) > 0;
    }
    Reply r;
    if (auto e = m.find("error"); e != m.end() && e->is_object()) {
      r.err = protocolError(*e);
    } else if (auto res = m.find("result"); res != m.end()) {
      if (raw) {
        r.raw = core::json::dump(*res);
      } else {
        r.result = std::move(*res);
      }
    } else if (raw) {
      r.raw = "null";
    }
    slot->trySend(std::move(r));
    return;
  }
  CdpEvent ev;
  ev.method = std::move(method);
  if (auto it = m.find("sessionId"); it != m.end() && it->is_string()) ev.sessionId = it->get<std::string>();
  if (auto it = m.find("params"); it != m.end()) ev.params = std::move(*it);
  // Handlers are copied out and run without mu_ held, so a handler may subscribe or unsubscribe
  // without deadlocking on it.
  std::vector<std::shared_ptr<Handler>> handlers;
  {
    std::lock_guard lock(mu_);
    for (auto& [n, h] : subs_) handlers.push_back(h);
  }
  for (auto& h : handlers) (*h)(ev);
}

// A null result succeeds without calling read, any other non-object fails, and errors gathered by
// the reader during read are reported afterwards with the method name.
core::Status decodeResult(const std::string& method, const Json& result,
                          const std::function<void(core::json::ObjectReader&)>& read) {
  if (result.is_null()) return core::ok();
  if (!result.is_object()) return core::fail(fmt::format("cdp {}: decode result: not an object", method));
  core::json::ObjectReader r(result);
  read(r);
  if (!r.ok()) return core::fail(fmt::format("cdp {}: decode result: {}", method, r.error()));
  return core::ok();
}

}  // namespace pontis::browser
