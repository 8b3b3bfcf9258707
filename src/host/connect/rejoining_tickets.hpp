// Tickets for a live session's respawned workers. The queue connection the
// session joined with may be gone by then (the queue restarted): the source
// joins again with the session's agent token before it asks.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/context.hpp"
#include "core/log.hpp"
#include "host/connect/mq_join.hpp"
#include "host/connect/session_core.hpp"
#include "mq/ticket_requester.hpp"

namespace pontis::host {

class RejoiningTickets : public TicketSource {
 public:
  // `joined` is the session's first connection; `ctx` bounds every rejoin.
  RejoiningTickets(core::Context ctx, std::unique_ptr<JoinedQueue> joined, std::string mqServer, std::string agentToken,
                   std::string machineId, core::Logger log);
  core::Result<std::string> request(const std::string& sessionId, const std::string& role) override;

 private:
  core::Context ctx_;
  std::string mqServer_, agentToken_, machineId_;
  core::Logger log_;
  std::mutex mu_;
  std::unique_ptr<JoinedQueue> joined_;
  std::unique_ptr<mq::TicketRequester> requester_;
};

}  // namespace pontis::host
