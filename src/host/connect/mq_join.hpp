// Joining the message queue with an agent token: connect, authenticate, wait
// for the server's verdict. Connect requests and person-started sessions both
// do this; each reports the failure in its own words, so the failure says at
// which step it happened.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "core/channel.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/task.hpp"
#include "mq/client.hpp"

namespace pontis::host {

using namespace std::chrono_literals;

inline constexpr core::Duration kAuthWait = 15s;

enum class JoinStep {
  kCancelled,     // the context ended first
  kConnect,       // the connection could not be made
  kAuthEmit,      // "AUTHENTICATION" could not be sent
  kAuthTimeout,   // no verdict in time
  kAuthWait,      // the connection ended while waiting for the verdict
  kAuthRejected,  // "AUTH_FAIL"; `error` holds its message
};

struct JoinFailure {
  JoinStep step;
  core::Error error;
};

// A joined, authenticated connection. Its receive task runs until the
// session ends (stop) or the connection drops (ended()).
class JoinedQueue {
 public:
  JoinedQueue(std::shared_ptr<mq::Client> client, core::Task connectTask,
              std::shared_ptr<core::Channel<core::Error>> endSlot);
  ~JoinedQueue();
  JoinedQueue(const JoinedQueue&) = delete;
  JoinedQueue& operator=(const JoinedQueue&) = delete;

  const std::shared_ptr<mq::Client>& client() const { return client_; }
  // Ready once the connection has ended.
  const core::Waitable& ended() const;
  // Closes the connection and waits for its receive task.
  void stop();

 private:
  std::shared_ptr<mq::Client> client_;
  core::Task connectTask_;
  std::shared_ptr<core::Channel<core::Error>> endSlot_;
};

// Connects to `serverUrl` in namespace "/" and authenticates with `token`.
std::expected<std::unique_ptr<JoinedQueue>, JoinFailure> joinQueue(const core::Context& ctx,
                                                                   const std::string& serverUrl,
                                                                   const std::string& token, const core::Logger& log,
                                                                   core::Duration authWait = kAuthWait);

}  // namespace pontis::host
