// One-time session tickets from the message-queue server: turns the server's
// asynchronous "REMOTE_TICKET" event into a call that answers the ticket.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/channel.hpp"
#include "core/error.hpp"
#include "mq/client.hpp"
#include "mq/event_records.hpp"

namespace pontis::mq {

inline constexpr core::Duration kTicketWait = 10s;

// Matches tickets to waiting requests by session id.
class TicketRouter {
 public:
  using Queue = core::Channel<RemoteTicket>;

  // A fresh one-slot queue for the session; replaces an earlier one.
  std::shared_ptr<Queue> registerSession(const std::string& sessionId);
  void unregister(const std::string& sessionId);
  // Into the waiting queue without waiting; dropped when nobody waits or a
  // ticket already waits there.
  void deliver(RemoteTicket ticket);
  // The "REMOTE_TICKET" handler; undecodable arguments are ignored.
  void handle(std::string_view raw);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Queue>> waiters_;
};

class TicketRequester {
 public:
  // Registers the "REMOTE_TICKET" handler on the client. `wait` is the limit
  // of one request (tests shorten it).
  TicketRequester(std::shared_ptr<Client> client, std::string machineId, core::Duration wait = kTicketWait);

  // The ticket text for the session and role ("agent" or "viewer").
  core::Result<std::string> request(const std::string& sessionId, const std::string& role);

 private:
  std::shared_ptr<Client> client_;
  std::string machineId_;
  std::shared_ptr<TicketRouter> router_;
  core::Duration wait_;
};

std::unique_ptr<TicketRequester> newTicketRequester(std::shared_ptr<Client> client, std::string machineId,
                                                    core::Duration wait = kTicketWait);

}  // namespace pontis::mq
