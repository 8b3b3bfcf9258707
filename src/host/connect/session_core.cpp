/*
 * Runs a granted session in this process. runSessionCore joins the queue with the agent token,
 * gets tickets through a requester on that client, reports the viewer's ticket to the service, and
 * runs the composed session with the agent's ticket. acquireTickets works with any TicketSource.
 * sessionExecHost wires the command hooks to an optional status UI. sessionOpts copies the
 * configuration into worker options.
 */
#include "host/connect/session_core.hpp"

#include "exec/log_form.hpp"
#include "host/connect/mq_join.hpp"
#include "mq/ticket_requester.hpp"

namespace pontis::host {
namespace {

// Adapts a plain ticket requester to TicketSource, with no rejoin when its connection ends.
class RequesterSource : public TicketSource {
 public:
  explicit RequesterSource(std::unique_ptr<mq::TicketRequester> r) : r_(std::move(r)) {}
  core::Result<std::string> request(const std::string& sessionId, const std::string& role) override {
    return r_->request(sessionId, role);
  }

 private:
  std::unique_ptr<mq::TicketRequester> r_;
};

// Maps each join step to the error text that runSessionCore promises. Cancellation passes the
// context's error through unchanged.
core::Error joinError(const JoinFailure& f) {
  switch (f.step) {
    case JoinStep::kCancelled: return f.error;
    case JoinStep::kConnect: return core::Error::wrap("mq connect", f.error);
    case JoinStep::kAuthEmit: return core::Error::wrap("mq auth emit", f.error);
    case JoinStep::kAuthTimeout: return core::Error("mq auth timeout");
    case JoinStep::kAuthWait: return core::Error::wrap("mq auth wait", f.error);
    // Example: an AUTH_FAIL message "bad token" becomes "tavira-mq rejected agent token: bad
    // token".
    case JoinStep::kAuthRejected: return core::Error("tavira-mq rejected agent token: " + f.error.message());
  }
  // Reached only for a step value outside the enum's listed cases.
  return f.error;
}

}  // namespace

core::Result<std::string> acquireTickets(const core::Context& ctx, TicketSource& tickets,
                                         const api::ViewerReporter& reporter, const std::string& sessionId) {
  // The agent's ticket is requested first. Each failure returns before the later steps, so the
  // viewer's ticket is reported only once both tickets exist.
  auto agent = tickets.request(sessionId, "agent");
  if (!agent) return agent;
  auto viewer = tickets.request(sessionId, "viewer");
  if (!viewer) return viewer;
  // If the report fails, the agent's ticket is discarded too and the error is returned.
  if (auto st = reporter.reportViewerTicket(ctx, sessionId, *viewer); !st) return std::unexpected(st.error());
  return agent;
}

exec::ExecHost sessionExecHost(bool standing, StatusUi* ui) {
  return exec::ExecHost{
      .granted = [ui, standing] { return standing || (ui != nullptr && ui->allowAiCommands()); },
      .askSession = [ui](const core::Context& ctx) { return ui != nullptr && ui->askExecSession(ctx); },
      .onCommand =
          [ui](const std::string& cmd) {
            // The command passes through execLogCommand before the "$ " prefix is added.
            if (ui != nullptr) ui->showOverlay("$ " + exec::execLogCommand(cmd));
          },
      .onAction =
          [ui](const std::string& label) {
            if (ui != nullptr) ui->showOverlay(label);
          }};
}

worker::Opts sessionOpts(const std::string& mqServer, const std::string& sessionId, const std::string& ticket,
                         const config::Config& cfg, const config::RemoteConfig& media, const core::Logger& log) {
  worker::Opts opts;
  opts.mqServer = mqServer;
  opts.sessionId = sessionId;
  opts.ticket = ticket;
  opts.fps = cfg.fps;
  opts.quality = cfg.quality;
  opts.webRtc = media.webRtc;
  opts.video = media.video;
  opts.audio = media.audio;
  opts.iceServers = media.iceServers;
  opts.log = log;
  return opts;
}

core::Status runSessionCore(const core::Context& ctx, const core::Logger& log, const std::string& mqServer,
                            const std::string& agentToken, const config::Config& cfg, const std::string& sessionId,
                            const api::ViewerReporter& reporter, std::optional<exec::ExecHost> exec,
                            const SessionRuntime& runtime) {
  auto joined = joinQueue(ctx, mqServer, agentToken, log);
  if (!joined) return std::unexpected(joinError(joined.error()));
  // The requester on the joined client asks under the fixed name "pontis-remote".
  RequesterSource tickets(mq::newTicketRequester((*joined)->client(), "pontis-remote"));
  auto agentTicket = acquireTickets(ctx, tickets, reporter, sessionId);
  if (!agentTicket) return core::failWrap("tickets", agentTicket.error());

  // joined is held until this function returns, which keeps the queue connection open for as long
  // as the session runs.
  const worker::Opts opts = sessionOpts(mqServer, sessionId, *agentTicket, cfg, cfg.remote, log);
  // Keeping the computer awake is a no-op on this platform.
  return runComposedSession(ctx, opts, FeatureInputs{.exec = std::move(exec)}, runtime);
}

}  // namespace pontis::host
