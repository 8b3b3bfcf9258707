/*
 * Lets a caller wait for the server's ticket answer. request registers a one-slot queue under the
 * session id, emits the request, then blocks on that queue. It wakes when the router, fed by the
 * client's "REMOTE_TICKET" events, delivers the matching ticket, or it gives up when the wait
 * expires.
 */
#include "mq/ticket_requester.hpp"

namespace pontis::mq {

std::shared_ptr<TicketRouter::Queue> TicketRouter::registerSession(const std::string& sessionId) {
  auto q = std::make_shared<Queue>(1);
  std::lock_guard lock(mu_);
  waiters_[sessionId] = q;
  return q;
}

void TicketRouter::unregister(const std::string& sessionId) {
  std::lock_guard lock(mu_);
  waiters_.erase(sessionId);
}

void TicketRouter::deliver(RemoteTicket ticket) {
  std::shared_ptr<Queue> q;
  {
    std::lock_guard lock(mu_);
    auto it = waiters_.find(ticket.sessionId);
    if (it == waiters_.end()) return;
    q = it->second;
  }
  // Sends after the lock is released; the copied shared_ptr keeps the queue alive even if its
  // waiter unregisters in the meantime.
  q->trySend(std::move(ticket));
}

void TicketRouter::handle(std::string_view raw) {
  auto t = decode<RemoteTicket>(raw);
  if (!t) return;
  deliver(std::move(*t));
}

TicketRequester::TicketRequester(std::shared_ptr<Client> client, std::string machineId, core::Duration wait)
    : client_(std::move(client)),
      machineId_(std::move(machineId)),
      router_(std::make_shared<TicketRouter>()),
      wait_(wait) {
  // Captures the router by shared_ptr, so the handler keeps it alive by itself.
  client_->on("REMOTE_TICKET", [router = router_](std::string_view raw) { router->handle(raw); });
}

core::Result<std::string> TicketRequester::request(const std::string& sessionId, const std::string& role) {
  // Registering before emitting means a reply that arrives right after emit still finds its queue;
  // the guard unregisters on every return path.
  auto q = router_->registerSession(sessionId);
  struct Unregister {
    TicketRouter& r;
    const std::string& id;
    ~Unregister() { r.unregister(id); }
  } unregister{*router_, sessionId};

  if (auto st = client_->emit("REMOTE_TICKET_REQUEST", RemoteTicketReq{sessionId, machineId_, role}); !st) {
    return core::failWrap("ticket request (" + role + ")", st.error());
  }
  auto got = q->recv(core::Context::background(), wait_);
  if (!got) return core::fail("ticket request (" + role + ") timed out");
  return got.value->ticket;
}

std::unique_ptr<TicketRequester> newTicketRequester(std::shared_ptr<Client> client, std::string machineId,
                                                    core::Duration wait) {
  return std::make_unique<TicketRequester>(std::move(client), std::move(machineId), wait);
}

}  // namespace pontis::mq
