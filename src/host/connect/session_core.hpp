// A session the host serves in its own process once the service granted it:
// join the queue with the agent token, get the agent's and the viewer's
// tickets, hand the viewer's to the service, run the session.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/viewer_reporter.hpp"
#include "config/config.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "exec/exec_host.hpp"
#include "host/connect/status_ui.hpp"
#include "host/worker_process/session_compose.hpp"
#include "worker/opts.hpp"

namespace pontis::host {

// One-time tickets for a session; the ticket requester on a joined client is one.
class TicketSource {
 public:
  virtual ~TicketSource() = default;
  virtual core::Result<std::string> request(const std::string& sessionId, const std::string& role) = 0;
};

// Requests the agent's and the viewer's ticket, reports the viewer's, answers the agent's.
core::Result<std::string> acquireTickets(const core::Context& ctx, TicketSource& tickets,
                                         const api::ViewerReporter& reporter, const std::string& sessionId);

// The command hooks of a session in this process: commands are granted when
// `standing` or the UI allows them, the session question goes to the UI, and
// every command is shown as "$ <command>".
exec::ExecHost sessionExecHost(bool standing, StatusUi* ui);

// The options of a session this process runs: the configuration's rate and
// quality and the given media settings.
worker::Opts sessionOpts(const std::string& mqServer, const std::string& sessionId, const std::string& ticket,
                         const config::Config& cfg, const config::RemoteConfig& media, const core::Logger& log);

// Returns when the session ends or fails to start ("mq connect: …", "mq auth
// emit: …", "mq auth timeout", "mq auth wait: …", "tavira-mq rejected agent
// token: …", "tickets: …"), or with the context's error.
core::Status runSessionCore(const core::Context& ctx, const core::Logger& log, const std::string& mqServer,
                            const std::string& agentToken, const config::Config& cfg, const std::string& sessionId,
                            const api::ViewerReporter& reporter, std::optional<exec::ExecHost> exec,
                            const SessionRuntime& runtime);

}  // namespace pontis::host
