/*
 * Implements the connect-and-authenticate handshake. joinQueue runs the client's connect in a task
 * whose result lands in a one-slot channel. It waits for the connection to be ready, sends
 * AUTHENTICATION, then waits for AUTH_OK, AUTH_FAIL, a drop, cancellation or the timeout. On
 * success, the JoinedQueue takes over the client, the task and that channel, so its ended()
 * becomes ready once connect has returned.
 */
#include "host/connect/mq_join.hpp"

#include "core/channel.hpp"
#include "mq/protocol_records.hpp"

namespace pontis::host {

JoinedQueue::JoinedQueue(std::shared_ptr<mq::Client> client, core::Task connectTask,
                         std::shared_ptr<core::Channel<core::Error>> endSlot)
    : client_(std::move(client)), connectTask_(std::move(connectTask)), endSlot_(std::move(endSlot)) {}

JoinedQueue::~JoinedQueue() { stop(); }

// The channel becomes readable only after connect has returned and sent its error, which means the
// connection is over.
const core::Waitable& JoinedQueue::ended() const { return endSlot_->readable(); }

void JoinedQueue::stop() {
  // Close comes before the task's stop, so the connect call has a reason to return and the stop
  // can join it.
  client_->close();
  connectTask_.stop();
}

std::expected<std::unique_ptr<JoinedQueue>, JoinFailure> joinQueue(const core::Context& ctx,
                                                                   const std::string& serverUrl,
                                                                   const std::string& token, const core::Logger& log,
                                                                   core::Duration authWait) {
  auto client = mq::Client::newClient(serverUrl, log);
  auto authOk = std::make_shared<core::OneShot>();
  // With one slot, the first AUTH_FAIL message is kept; a later one is not sent while the slot is
  // still full.
  auto authFail = std::make_shared<core::Channel<std::string>>(1);
  client->on("AUTH_OK", [authOk](std::string_view) { authOk->fire(); });
  client->on("AUTH_FAIL", [authFail](std::string_view raw) {
    auto fail = mq::decode<mq::AuthFail>(raw);
    // An AUTH_FAIL payload that does not decode still fails the join, with an empty message.
    authFail->trySend(fail ? fail->message : std::string());
  });

  auto endSlot = std::make_shared<core::Channel<core::Error>>(1);
  auto ready = std::make_shared<core::OneShot>();
  core::Task connectTask(
      ctx, [client, endSlot, ready](const core::Context& c) { endSlot->trySend(client->connect(c, *ready)); });
  // The queue is built before the waits, so every early return destroys it, which closes the
  // client and stops the connect task.
  auto queue = std::make_unique<JoinedQueue>(client, std::move(connectTask), endSlot);

  // Indices follow the list: 0 is cancellation, 1 means connect returned before the connection
  // became ready, and the ready signal falls through to authentication.
  switch (core::waitFirst({&ctx.doneSource(), &endSlot->readable(), ready.get()})) {
    case 0: return std::unexpected(JoinFailure{JoinStep::kCancelled, ctx.err()});
    case 1: return std::unexpected(JoinFailure{JoinStep::kConnect, *endSlot->tryRecv()});
    default: break;
  }
  if (auto st = client->emit("AUTHENTICATION", mq::AuthenticationReq{.token = token}); !st) {
    return std::unexpected(JoinFailure{JoinStep::kAuthEmit, st.error()});
  }
  // With a timeout, -1 means authWait passed with nothing ready. Index 3 (AUTH_OK) falls to
  // default and hands the queue to the caller.
  switch (core::waitFirst({&ctx.doneSource(), &endSlot->readable(), &authFail->readable(), authOk.get()}, authWait)) {
    case -1: return std::unexpected(JoinFailure{JoinStep::kAuthTimeout, core::Error("mq auth timeout")});
    case 0: return std::unexpected(JoinFailure{JoinStep::kCancelled, ctx.err()});
    case 1: return std::unexpected(JoinFailure{JoinStep::kAuthWait, *endSlot->tryRecv()});
    case 2: return std::unexpected(JoinFailure{JoinStep::kAuthRejected, core::Error(*authFail->tryRecv())});
    default: return queue;
  }
}

}  // namespace pontis::host
