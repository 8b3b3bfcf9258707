/*
 * Serves tickets through the session's queue connection. When that connection has ended, it joins
 * again with the stored server and token and rebuilds the ticket requester on the new client.
 */
#include "host/connect/rejoining_tickets.hpp"

namespace pontis::host {

RejoiningTickets::RejoiningTickets(core::Context ctx, std::unique_ptr<JoinedQueue> joined, std::string mqServer,
                                   std::string agentToken, std::string machineId, core::Logger log)
    : ctx_(std::move(ctx)),
      mqServer_(std::move(mqServer)),
      agentToken_(std::move(agentToken)),
      machineId_(std::move(machineId)),
      log_(std::move(log)),
      joined_(std::move(joined)) {
  // The requester is tied to the current client, so it is replaced whenever joined_ is.
  requester_ = mq::newTicketRequester(joined_->client(), machineId_);
}

core::Result<std::string> RejoiningTickets::request(const std::string& sessionId, const std::string& role) {
  // Serializes requests, so a request arriving during a rejoin finds the new connection instead of
  // dialling again.
  std::lock_guard lock(mu_);
  if (joined_->ended().ready()) {
    auto again = joinQueue(ctx_, mqServer_, agentToken_, log_);
    // A failed rejoin keeps the ended connection in place, so the next request tries the rejoin
    // again.
    if (!again) return core::failWrap("rejoin the queue", again.error().error);
    joined_ = std::move(*again);
    requester_ = mq::newTicketRequester(joined_->client(), machineId_);
  }
  return requester_->request(sessionId, role);
}

}  // namespace pontis::host
