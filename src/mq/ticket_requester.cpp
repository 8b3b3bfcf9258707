#include "mq/ticket_requester.hpp"

namespace pontis::mq {

std::shared_ptr<ticketRouter::Queue> ticketRouter::register_(const std::string& session_id) {
  auto q = std::make_shared<Queue>(1);
  std::lock_guard lock(mu_);
  waiters_[session_id] = q;
  return q;
}

void ticketRouter::unregister(const std::string& session_id) {
  std::lock_guard lock(mu_);
  waiters_.erase(session_id);
}

void ticketRouter::deliver(RemoteTicket ticket) {
  std::shared_ptr<Queue> q;
  {
    std::lock_guard lock(mu_);
    auto it = waiters_.find(ticket.SessionID);
    if (it == waiters_.end()) return;
    q = it->second;
  }
  q->try_send(std::move(ticket));
}

void ticketRouter::handle(std::string_view raw) {
  auto t = decode<RemoteTicket>(raw);
  if (!t) return;
  deliver(std::move(*t));
}

TicketRequester::TicketRequester(std::shared_ptr<Client> client, std::string machine_id, core::Duration wait)
    : client_(std::move(client)),
      machineID_(std::move(machine_id)),
      router_(std::make_shared<ticketRouter>()),
      wait_(wait) {
  client_->On("REMOTE_TICKET", [router = router_](std::string_view raw) { router->handle(raw); });
}

core::Result<std::string> TicketRequester::Request(const std::string& session_id, const std::string& role) {
  auto q = router_->register_(session_id);
  struct Unregister {
    ticketRouter& r;
    const std::string& id;
    ~Unregister() { r.unregister(id); }
  } unregister{*router_, session_id};

  if (auto st = client_->Emit("REMOTE_TICKET_REQUEST", RemoteTicketReq{session_id, machineID_, role}); !st) {
    return core::fail_wrap("ticket request (" + role + ")", st.error());
  }
  auto got = q->recv(core::Context::background(), wait_);
  if (!got) return core::fail("ticket request (" + role + ") timed out");
  return got.value->Ticket;
}

std::unique_ptr<TicketRequester> NewTicketRequester(std::shared_ptr<Client> client, std::string machine_id,
                                                    core::Duration wait) {
  return std::make_unique<TicketRequester>(std::move(client), std::move(machine_id), wait);
}

}  // namespace pontis::mq
