/*
 * Keeps a device reachable on the message queue. runPresence starts a heartbeat task, then loops
 * over connections, giving each a fresh PresenceDispatcher that runs delivered messages as tasks.
 * oneConnection dials, authenticates with the device token, registers a consumer and subscribes
 * from the AUTH_OK handler, then waits for the drop. It returns the delay before the next dial, or
 * nothing once the context has ended. Dispatchers are kept past their connection until idle, so a
 * session outlives the drop of the connection that brought it.
 */
#include "host/connect/presence.hpp"

#include <list>

#include "core/channel.hpp"
#include "core/task.hpp"
#include "host/connect/connect_request.hpp"
#include "host/connect/presence_dispatcher.hpp"
#include "mq/protocol_records.hpp"

namespace pontis::host {
namespace {

// Used both as the subscription's event and as the suffix of the CONSUME- handler name.
constexpr std::string_view kEvent = "remote-desktop";

// Reports the device as seen right away, then once per heartbeat period until the context ends. A
// failure is only logged, and a failure caused by cancellation is not logged at all.
void heartbeatLoop(const core::Context& ctx, const PresenceParams& p) {
  // The clients are built once for the whole loop, with heartbeatTimeout bounding each device
  // call.
  const auto calls =
      api::serviceClientsOr(p.api, p.apiBase, p.extraCaFile)->device(p.deviceToken, p.timings.heartbeatTimeout);
  do {
    if (auto st = calls->seen(ctx, p.record.machineUuid); !st) {
      if (ctx.done()) return;
      p.log.warn("presence heartbeat failed", {{"err", st.error()}});
    }
  } while (ctx.sleepFor(p.timings.heartbeat));
}

// One connection from dial to drop; answers the delay before the next one,
// or nothing when the run is over.
std::optional<core::Duration> oneConnection(const core::Context& ctx, const PresenceParams& p,
                                            const std::shared_ptr<PresenceDispatcher>& dispatcher) {
  const auto& t = p.timings;
  // A test can inject a client maker; when it is empty, the real client is created.
  auto client = p.newClient ? p.newClient(p.record.mqServer, p.log) : mq::Client::newClient(p.record.mqServer, p.log);
  auto endSlot = std::make_shared<core::Channel<core::Error>>(1);
  auto ready = std::make_shared<core::OneShot>();
  core::Task connectTask(
      ctx, [client, endSlot, ready](const core::Context& c) { endSlot->trySend(client->connect(c, *ready)); });
  // Closes this attempt's connection and joins its tasks however we leave.
  struct Closer {
    std::shared_ptr<mq::Client> client;
    core::Task& task;
    // Runs on every return path, including the early retry returns, so no attempt leaves its
    // connection open or its connect task unjoined.
    ~Closer() {
      client->close();
      task.stop();
    }
  } closer{client, connectTask};

  // 0: the run is over. 1: connect returned before the connection was ready, so retry after
  // connectRetry.
  switch (core::waitFirst({&ctx.doneSource(), &endSlot->readable(), ready.get()})) {
    case 0: return std::nullopt;
    case 1: p.log.warn("presence connect failed; retrying", {{"err", *endSlot->tryRecv()}}); return t.connectRetry;
    default: break;
  }

  const std::string consumer = consumerName(p.record);
  const std::string producer = producerName(p.record);
  auto authOk = std::make_shared<core::OneShot>();
  auto authFail = std::make_shared<core::Channel<std::string>>(1);
  const core::Logger log = p.log;
  // The handler takes the raw pointer, so the client, which keeps this handler, is not also owned
  // by it. Registration follows each successful authentication.
  client->on("AUTH_OK", [authOk, client = client.get(), consumer, producer, log](std::string_view) {
    // The OneShot fires before registration. A failed CONSUMER or SUBSCRIBE emit is only logged,
    // and the connection still counts as up.
    authOk->fire();
    if (auto st = client->emit("CONSUMER", mq::RegisterConsumer{.name = consumer}); !st) {
      log.warn("presence register consumer failed", {{"err", st.error()}});
      return;
    }
    mq::SubscribeReq sub{.event = std::string(kEvent), .producer = producer, .consumer = consumer};
    if (auto st = client->emit("SUBSCRIBE", sub); !st) {
      log.warn("presence subscribe failed", {{"err", st.error()}});
      return;
    }
    log.info("presence subscribed", {{"producer", producer}, {"consumer", consumer}});
  });
  client->on("AUTH_FAIL", [authFail](std::string_view raw) {
    auto fail = mq::decode<mq::AuthFail>(raw);
    authFail->trySend(fail ? fail->message : std::string());
  });
  // Example: producer pontis-ctl-acme-eu listens on CONSUME-pontis-ctl-acme-eu-remote-desktop;
  // each payload goes to this connection's dispatcher.
  client->on("CONSUME-" + producer + "-" + std::string(kEvent),
             [dispatcher](std::string_view raw) { dispatcher->deliver(raw); });

  if (auto st = client->emit("AUTHENTICATION", mq::AuthenticationReq{.token = p.deviceToken}); !st) {
    p.log.warn("presence auth emit failed; retrying", {{"err", st.error()}});
    return t.connectRetry;
  }
  switch (core::waitFirst({&ctx.doneSource(), &endSlot->readable(), &authFail->readable(), authOk.get()}, t.authWait)) {
    // A timeout answers a zero delay, which runPresence treats as redial at once without sleeping.
    case -1: p.log.warn("presence auth timeout; retrying"); return core::Duration::zero();
    case 0: return std::nullopt;
    case 1: p.log.warn("presence connection dropped during auth", {{"err", *endSlot->tryRecv()}}); return t.dropRetry;
    case 2:
      p.log.warn("presence auth rejected by tavira-mq", {{"message", *authFail->tryRecv()}});
      return t.authFailRetry;
    default: break;
  }
  // Once authenticated, wait for the drop or the end of the run, whichever comes first.
  if (core::waitFirst({&ctx.doneSource(), &endSlot->readable()}) == 0) return std::nullopt;
  p.log.warn("presence connection dropped; reconnecting", {{"err", *endSlot->tryRecv()}});
  return t.dropRetry;
}

}  // namespace

// Example: "apps:pontis:acme:eu" loses its prefix to give "acme:eu", then becomes "acme-eu". A
// realm without the prefix keeps all its text, with each colon turned into a dash.
std::string realmToSlug(std::string_view realm) {
  constexpr std::string_view kPrefix = "apps:pontis:";
  if (realm.size() > kPrefix.size() - 1 && realm.starts_with(kPrefix)) realm.remove_prefix(kPrefix.size());
  std::string out(realm);
  for (char& c : out) {
    if (c == ':') c = '-';
  }
  return out;
}

std::string consumerName(const device::DeviceFile& rec) { return "pontis-rd-" + rec.machineUuid; }
std::string producerName(const device::DeviceFile& rec) { return "pontis-ctl-" + realmToSlug(rec.realm); }

bool presenceReady(const device::DeviceFile& rec, std::string_view token) {
  // All three must be non-empty: the token is needed to authenticate, the server to dial, and the
  // realm to form the producer name.
  return !token.empty() && !rec.mqServer.empty() && !rec.realm.empty();
}

void runPresence(const core::Context& ctx, const PresenceParams& params) {
  if (!presenceReady(params.record, params.deviceToken)) return;
  core::Task heartbeat(ctx, [&params](const core::Context& c) { heartbeatLoop(c, params); });
  std::list<std::shared_ptr<PresenceDispatcher>> dispatchers;
  while (!ctx.done()) {
    // Before each dial, dispatchers with no running task are dropped. Dispatchers still running a
    // session stay alive across reconnects.
    std::erase_if(dispatchers, [](const auto& d) { return d->idle(); });
    dispatchers.push_back(std::make_shared<PresenceDispatcher>(ctx, params.onMessage, params.record.machineUuid));
    auto delay = oneConnection(ctx, params, dispatchers.back());
    if (!delay) break;
    // A zero delay redials at once. A sleep cut short by the context ends the run.
    if (*delay > core::Duration::zero() && !ctx.sleepFor(*delay)) break;
  }
  // Releases the dispatchers before stopping the heartbeat. A dispatcher's destructor cancels and
  // joins its tasks.
  dispatchers.clear();
  heartbeat.stop();
}

}  // namespace pontis::host
