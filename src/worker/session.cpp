#include "worker/session.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "core/channel.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "feature/task_set.hpp"
#include "mq/client.hpp"
#include "worker/capture_loop.hpp"
#include "worker/clock.hpp"
#include "worker/input_loop.hpp"
#include "worker/selectors.hpp"

#ifndef PONTIS_DEFAULT_STUN
#define PONTIS_DEFAULT_STUN "stun:stun.l.google.com:19302"
#endif

namespace pontis::worker {

namespace {

using namespace std::chrono_literals;
using feature::FeatureHost;
using feature::InputEvent;
using feature::InputKind;
using feature::SessionFeature;
using feature::SummaryCounter;

// "viewer.bye" makes the no-viewer end come about 10 s later.
constexpr auto kByeBackdate = 80s;
constexpr auto kConnEndGrace = 1s;
// Registered once the viewer is authenticated, and only in a viewer's session,
// but never a feature's.
constexpr std::string_view kRtcEvents[] = {"rtc.answer", "rtc.ice", "rtc.ready"};

int clampInt(__int128 v) {
  if (v < INT_MIN) return INT_MIN;
  if (v > INT_MAX) return INT_MAX;
  return static_cast<int>(v);
}

bool hasDisplay(const std::vector<platform::Display>& ds, int64_t id) {
  for (const auto& d : ds) {
    if (d.id == id) return true;
  }
  return false;
}

feature::SessionTraits traitsOf(const feature::SessionFeatures& features) {
  feature::SessionTraits t;
  for (const auto& f : features) f->shape(t);
  return t;
}

class Session : private FeatureHost {
 public:
  Session(const Opts& o, const SessionEnv& env, const SessionPlugins& plugins)
      : o_(o),
        env_(env),
        plugins_(plugins),
        traits_(traitsOf(plugins.features)),
        log_(o.log.value_or(core::Logger::toStderr())),
        fps_(effectiveFps(o.fps)),
        quality_(effectiveQuality(o.quality)),
        res_(o.maxWidth) {
    secretToken_.trySend(true);
  }

  core::Status run(const core::Context& ctx);

 private:
  struct Summary {
    Session& s;
    ~Summary() {
      s.log_.info("remote session summary", {{"session", s.o_.sessionId},
                                             {"browser_actions", s.browserActions_.load()},
                                             {"commands", s.commands_.load()},
                                             {"mouse_events", s.mouseEvents_.load()},
                                             {"key_events", s.keyEvents_.load()},
                                             {"sealed_secret_inputs", s.sealedSecrets_.load()}});
    }
  };

  // What features see of the session.
  const std::string& sessionId() const override { return o_.sessionId; }
  const core::Logger& log() const override { return log_; }
  core::Status on(std::string_view event, std::function<void(std::string_view)> handler) override;
  core::Status emitJson(std::string_view ev, const std::string& json) override {
    std::lock_guard lock(emitMu_);
    return client_->emit(ev, json);
  }
  void spawn(std::function<void(const core::Context&)> fn) override { (void)tasks_.spawn(sctx_, std::move(fn)); }
  void enqueueInput(InputEvent ev) override { enqueue(std::move(ev)); }
  const feature::InputQueue& inputQueue() const override { return queue_; }
  void touchViewer() override { touch(); }
  void count(SummaryCounter c) override;
  bool typeSecret(const core::Context& ctx, std::string_view text) override;
  feature::FrameHolder* frames() override { return holder_.get(); }
  feature::MonitorSel& monitor() override { return *mon_; }
  const std::vector<platform::Display>& displays() const override { return displays_; }
  void announceCapabilities() override;

  int64_t nowNs() const { return SystemClock::instance().now().count(); }
  void touch() { lastViewer_.store(nowNs()); }
  void enqueue(InputEvent ev) {
    touch();
    feature::enqueueInput(queue_, std::move(ev));
  }
  core::Status emitBinary(std::string_view ev, std::string_view bytes) {
    std::lock_guard lock(emitMu_);
    return client_->emitBinary(ev, bytes);
  }
  // The session's own handlers.
  void handle(std::string_view event, std::function<void(std::string_view)> handler) {
    {
      std::lock_guard lock(eventsMu_);
      handledBySession_.insert(std::string(event));
    }
    client_->on(std::string(event), std::move(handler));
  }
  core::Status plugInFeatures();

  void registerHandlers();
  void registerRtcHandlers();
  void onMouse(std::string_view raw);
  void onKey(std::string_view raw);
  void onHello(std::string_view raw);
  void onSetMaxWidth(std::string_view raw);
  void onRtcReady();
  void onChannelInput(std::string_view raw);
  void setUpPeer(const core::Context& ctx);

  Opts o_;
  const SessionEnv& env_;
  const SessionPlugins& plugins_;
  const feature::SessionTraits traits_;
  core::Logger log_;
  const int fps_, quality_;
  ResSel res_;
  std::vector<platform::Display> displays_;
  std::unique_ptr<feature::MonitorSel> mon_;
  std::shared_ptr<mq::Client> client_;
  core::Context sctx_;

  std::atomic<int64_t> lastViewer_{0};
  std::atomic<bool> cursorEcho_{false}, binary_{false};
  std::atomic<int64_t> mouseEvents_{0}, keyEvents_{0}, commands_{0}, sealedSecrets_{0}, browserActions_{0};
  feature::InputQueue queue_{feature::kInputQueueSize};
  PeerSlot peer_;
  std::atomic<bool> peerStarting_{false};
  std::unique_ptr<feature::FrameHolder> holder_;
  std::mutex emitMu_;
  // The secret-typing lock as a token, so that a cancelled typist stops
  // waiting: held for the whole of one secret, so two never interleave.
  core::Channel<bool> secretToken_{1};

  // Who handles which event: the session's own, then each feature's, with the
  // first clash (reported before the session connects).
  std::mutex eventsMu_;
  std::set<std::string, std::less<>> handledBySession_;
  std::map<std::string, std::string, std::less<>> handledByFeature_;
  const SessionFeature* registering_ = nullptr;
  std::optional<core::Error> clash_;
  SessionFeature* announcer_ = nullptr;

  core::OneShot ready_;
  core::OneShot authOk_;
  core::Channel<std::string> authErr_{1};
  core::Channel<core::Error> connErr_{1};
  core::Channel<core::Status> capDone_{1};

  // Declared last, so destroyed first: its tasks use everything above.
  feature::TaskSet tasks_;
};

core::Status Session::on(std::string_view event, std::function<void(std::string_view)> handler) {
  std::lock_guard lock(eventsMu_);
  const std::string who = registering_ ? core::goQuote(std::string(registering_->name())) : "\"?\"";
  std::optional<std::string> owner;
  if (handledBySession_.contains(event) || std::ranges::find(kRtcEvents, event) != std::end(kRtcEvents)) {
    owner = "the session";
  } else if (auto it = handledByFeature_.find(event); it != handledByFeature_.end()) {
    owner = "feature " + core::goQuote(it->second);
  }
  if (owner) {
    core::Error err("session: feature " + who + " registers " + core::goQuote(std::string(event)) + ", which " +
                    *owner + " handles already");
    if (!clash_) clash_ = err;
    return std::unexpected(err);
  }
  handledByFeature_.emplace(std::string(event), registering_ ? std::string(registering_->name()) : "?");
  client_->on(std::string(event), std::move(handler));
  return {};
}

// Asks every feature its part before the session connects, and refuses a set that clashes.
core::Status Session::plugInFeatures() {
  for (const auto& f : plugins_.features) {
    if (!f->ownsAnnouncement()) continue;
    if (announcer_) {
      return core::fail("session: features " + core::goQuote(std::string(announcer_->name())) + " and " +
                        core::goQuote(std::string(f->name())) + " both own the capability announcement");
    }
    announcer_ = f.get();
  }
  for (const auto& f : plugins_.features) {
    {
      std::lock_guard lock(eventsMu_);
      registering_ = f.get();
    }
    f->registerEvents(*this);
  }
  std::lock_guard lock(eventsMu_);
  registering_ = nullptr;
  if (clash_) return std::unexpected(*clash_);
  return {};
}

void Session::count(SummaryCounter c) {
  switch (c) {
    case SummaryCounter::kCommands: commands_.fetch_add(1); break;
    case SummaryCounter::kBrowserActions: browserActions_.fetch_add(1); break;
    case SummaryCounter::kSealedSecretInputs: sealedSecrets_.fetch_add(1); break;
  }
}

bool Session::typeSecret(const core::Context& ctx, std::string_view text) {
  // The one token: waits for the secret before, unless this one's context ends first.
  if (!secretToken_.recv(ctx)) return false;
  struct Release {
    core::Channel<bool>& token;
    ~Release() { token.trySend(true); }
  } release{secretToken_};
  return feature::typeSecretKeys(ctx, queue_, text, [this](InputEvent ev) { enqueue(std::move(ev)); });
}

void Session::announceCapabilities() {
  if (!announcer_) return;
  feature::Capabilities caps;
  for (const auto& f : plugins_.features) f->addCapabilities(caps);
  announcer_->announce(*this, caps);
}

void Session::onMouse(std::string_view raw) {
  auto m = mq::decode<mq::MouseInput>(raw);
  if (!m) return;
  mouseEvents_.fetch_add(1);
  InputEvent ev;
  ev.kind = InputKind::kMouse;
  ev.mouse = mapMouse(*m, displays_, res_.width());
  enqueue(std::move(ev));
}

void Session::onKey(std::string_view raw) {
  auto k = mq::decode<mq::KeyInput>(raw);
  if (!k) return;
  keyEvents_.fetch_add(1);
  InputEvent ev;
  ev.kind = InputKind::kKey;
  ev.key = platform::KeyEvent{k->key, k->type, k->code};
  enqueue(std::move(ev));
}

void Session::onHello(std::string_view raw) {
  auto h = mq::decode<mq::ViewerHello>(raw);
  if (!h) return;
  touch();
  if (h->binaryFrames && !binary_.exchange(true)) {
    log_.info("binary relay frames enabled", {{"session", o_.sessionId}});
  }
  if (h->cursorEcho && traits_.viewer) {
    if (!cursorEcho_.exchange(true)) log_.info("cursor local echo enabled", {{"session", o_.sessionId}});
    (void)emitJson("cursor.echo", mq::encode(mq::CursorEcho{o_.sessionId, true}));
  }
  announceCapabilities();
}

void Session::onSetMaxWidth(std::string_view raw) {
  auto r = mq::decode<mq::RemoteSetMaxWidth>(raw);
  if (!r) return;
  if (r->autoWidth) {
    res_.toAuto();
  } else {
    res_.pin(clampInt(r->maxWidth));
  }
  log_.info("remote resolution set", {{"session", o_.sessionId}, {"auto", r->autoWidth}, {"maxWidth", r->maxWidth}});
}

void Session::onChannelInput(std::string_view raw) {
  auto msg = mq::decode<mq::InputMessage>(raw);
  if (!msg) return;
  InputEvent ev;
  if (msg->kind == "mouse" && msg->mouse) {
    ev.kind = InputKind::kMouse;
    ev.mouse = mapMouse(*msg->mouse, displays_, res_.width());
  } else if (msg->kind == "keyboard" && msg->key) {
    ev.kind = InputKind::kKey;
    ev.key = platform::KeyEvent{msg->key->key, msg->key->type, msg->key->code};
  } else if (msg->kind == "sas") {
    ev.kind = InputKind::kSas;
  } else {
    return;
  }
  enqueue(std::move(ev));
}

void Session::setUpPeer(const core::Context& ctx) {
  PeerParams pp;
  pp.iceServers = o_.iceServers;
  if (pp.iceServers.empty()) pp.iceServers.push_back(config::IceServer{{PONTIS_DEFAULT_STUN}, "", ""});
  pp.emit = [this](std::string_view ev, const std::string& json) { return emitJson(ev, json); };
  pp.sessionId = o_.sessionId;
  pp.onInput = [this](std::string_view raw) { onChannelInput(raw); };
  pp.audio = o_.audio;
  pp.log = log_;
  // In the slot before the offer leaves, so an answer that comes back at once finds it.
  pp.onCreated = [this](std::shared_ptr<PeerLink> p) { peer_.set(std::move(p)); };
  const PeerBackend& peers = plugins_.peers;
  core::Result<std::shared_ptr<PeerLink>> made =
      peers ? peers.newPeer(std::move(pp)) : core::fail("webrtc not available in this build");
  if (!made) {
    peer_.set(nullptr);
    log_.warn("webrtc peer setup failed; staying on relay", {{"session", o_.sessionId}, {"error", made.error()}});
    peerStarting_ = false;
    return;
  }
  std::shared_ptr<PeerLink> p = *made;
  if (ctx.done()) {
    peer_.set(nullptr);
    p->close();
    return;
  }
  peer_.set(p);
  log_.info("webrtc peer created on viewer rtc.ready", {{"session", o_.sessionId}});
  if (o_.audio && peers.runAudio) {
    spawn([this, p, &peers](const core::Context& c) { peers.runAudio(c, p, o_.sessionId, log_); });
  }
}

void Session::onRtcReady() {
  touch();
  if (peer_.get() || peerStarting_.exchange(true)) return;
  spawn([this](const core::Context& c) { setUpPeer(c); });
}

void Session::registerHandlers() {
  handle("auth_ok", [this](std::string_view) { authOk_.fire(); });
  handle("auth_error", [this](std::string_view raw) {
    if (auto e = mq::decode<mq::AuthError>(raw)) authErr_.trySend(e->message);
  });
  handle("input.mouse", [this](std::string_view raw) { onMouse(raw); });
  handle("input.keyboard", [this](std::string_view raw) { onKey(raw); });
  handle("input.sas", [this](std::string_view raw) {
    if (!mq::decode<mq::RemoteSas>(raw)) return;
    InputEvent ev;
    ev.kind = InputKind::kSas;
    enqueue(std::move(ev));
  });
  handle("remote.setmonitor", [this](std::string_view raw) {
    auto r = mq::decode<mq::RemoteSetMonitor>(raw);
    if (!r || !hasDisplay(displays_, r->monitor)) return;
    mon_->set(static_cast<int>(r->monitor));
  });
  handle("remote.setmaxwidth", [this](std::string_view raw) { onSetMaxWidth(raw); });
  handle("remote.setvideo", [this](std::string_view raw) {
    auto r = mq::decode<mq::RemoteSetVideo>(raw);
    if (!r) return;
    log_.info("remote video mode set", {{"session", o_.sessionId}, {"mode", r->mode}});
  });
  handle("viewer.ping", [this](std::string_view raw) {
    if (mq::decode<mq::ViewerPing>(raw)) touch();
  });
  handle("viewer.hello", [this](std::string_view raw) { onHello(raw); });
  handle("viewer.bye", [this](std::string_view) {
    lastViewer_.store(nowNs() - std::chrono::duration_cast<std::chrono::nanoseconds>(kByeBackdate).count());
  });
}

void Session::registerRtcHandlers() {
  handle("rtc.answer", [this](std::string_view raw) {
    auto p = peer_.get();
    if (!p) return;
    auto a = mq::decode<mq::RtcAnswer>(raw);
    if (!a) return;
    if (auto st = p->handleAnswer(a->sdp); !st) {
      log_.warn("webrtc handle answer failed", {{"session", o_.sessionId}, {"error", st.error()}});
    }
  });
  handle("rtc.ice", [this](std::string_view raw) {
    auto p = peer_.get();
    if (!p) return;
    auto c = mq::decode<mq::RtcIce>(raw);
    if (!c) return;
    if (auto st = p->handleIce(c->candidate); !st) {
      log_.warn("webrtc handle ice failed", {{"session", o_.sessionId}, {"error", st.error()}});
    }
  });
  handle("rtc.ready", [this](std::string_view) { onRtcReady(); });
}

core::Status Session::run(const core::Context& ctx) {
  auto [sctx, cancel] = core::withCancel(ctx);
  sctx_ = sctx;
  struct Ender {
    Session& s;
    core::CancelFn cancel;
    ~Ender() {
      cancel();
      s.tasks_.stopAll();
      if (auto p = s.peer_.get()) p->close();
      for (const auto& f : s.plugins_.features) f->stop();
    }
  };

  displays_ = env_.desktop->enumerateDisplays();
  mon_ = std::make_unique<feature::MonitorSel>(hasDisplay(displays_, o_.monitor) ? o_.monitor : 0);
  client_ = mq::Client::newClientNs(o_.mqServer, "/remote", log_.withMinLevel(core::Level::kWarn));
  Summary summary{*this};
  Ender ender{*this, cancel};

  touch();
  registerHandlers();
  if (auto st = plugInFeatures(); !st) return st;

  spawn([this](const core::Context& c) { connErr_.trySend(client_->connect(c, ready_)); });

  const int connected = core::waitFirst({&ctx.doneSource(), &connErr_.readable(), &ready_});
  // A cancellation also ends the connection; it is reported as what it is.
  if (ctx.done()) return core::fail(ctx.err());
  if (connected == 1) return core::failWrap("connect /remote", *connErr_.tryRecv());

  if (auto st = emitJson("auth", mq::encode(mq::RemoteAuth{o_.ticket, "agent", o_.sessionId})); !st) {
    return core::failWrap("emit auth", st.error());
  }

  core::Timer authLimit = core::Timer::after(env_.authTimeout);
  const int answered =
      core::waitFirst({&ctx.doneSource(), &authLimit, &connErr_.readable(), &authErr_.readable(), &authOk_});
  if (ctx.done()) return core::fail(ctx.err());
  switch (answered) {
    case 1: return core::fail("remote auth timeout");
    case 2: return core::failWrap("auth wait", *connErr_.tryRecv());
    case 3: return core::fail("remote auth rejected: " + authErr_.tryRecv().value_or(""));
    default: break;
  }

  log_.info("remote worker authenticated", {{"session", o_.sessionId}});
  log_.info("remote worker desktop context", {{"session", o_.sessionId}, {"sessions", ""}});
  // Before "worker.ready": a viewer answers it with "rtc.ready" at once.
  if (traits_.viewer) {
    if (o_.webRtc) registerRtcHandlers();
    (void)emitJson("worker.ready", mq::encode(mq::WorkerReady{o_.sessionId}));
  }

  InputLoopOptions in;
  in.sessionId = o_.sessionId;
  in.emit = [this](std::string_view ev, const std::string& json) { return emitJson(ev, json); };
  in.log = log_;
  in.injector = desktopInjector(env_.desktop);
  spawn([this, in](const core::Context& c) { runInputLoop(c, queue_, in); });

  if (traits_.keepFrames) holder_ = std::make_unique<feature::FrameHolder>();

  CaptureShared sh;
  sh.sessionId = o_.sessionId;
  sh.viewerless = !traits_.viewer;
  sh.res = &res_;
  sh.monitor = mon_.get();
  sh.holder = holder_.get();
  sh.peer = &peer_;
  sh.lastViewerNs = &lastViewer_;
  sh.cursorEcho = &cursorEcho_;
  sh.binaryFrames = &binary_;
  sh.emitJson = [this](std::string_view ev, const std::string& json) { return emitJson(ev, json); };
  sh.emitBinary = [this](std::string_view ev, std::string_view b) { return emitBinary(ev, b); };
  sh.log = log_;
  CaptureEnv cenv;
  cenv.capture = desktopCapture(env_.desktop);
  cenv.setFastScaling = [desktop = env_.desktop](bool on) { desktop->setFastScaling(on); };
  spawn([this, sh, cenv](const core::Context& c) { runCaptureLoop(c, fps_, quality_, sh, cenv, capDone_); });

  for (const auto& f : plugins_.features) f->start(*this);
  announceCapabilities();

  const int ended = core::waitFirst({&capDone_.readable(), &connErr_.readable(), &ctx.doneSource()});
  if (ctx.done()) return {};
  switch (ended) {
    case 0: {
      core::Status st = capDone_.tryRecv().value_or(core::Status{});
      // A frame that could not be sent because the connection went away: the
      // connection's end is the reason, and its reader reports it a moment later.
      if (!st && core::waitFirst({&connErr_.readable()}, kConnEndGrace) == 0) {
        return core::failWrap("connection ended", *connErr_.tryRecv());
      }
      return st;
    }
    case 1: return core::failWrap("connection ended", *connErr_.tryRecv());
    default: return {};
  }
}

}  // namespace

platform::MouseEvent mapMouse(const mq::MouseInput& m, const std::vector<platform::Display>& displays,
                              int selectedWidth) {
  __int128 x = m.x, y = m.y;
  for (const auto& d : displays) {
    if (d.id != m.monitor) continue;
    int64_t fw = m.frameW;
    if (fw < 1) {
      fw = d.w;
      if (selectedWidth > 0 && selectedWidth < d.w) fw = selectedWidth;
    }
    if (fw > 0 && d.w > 0 && fw != d.w) {
      x = x * d.w / fw;
      y = y * d.w / fw;
    }
    x += d.x;
    y += d.y;
    break;
  }
  platform::MouseEvent ev;
  ev.x = clampInt(x);
  ev.y = clampInt(y);
  ev.button = m.button;
  ev.type = m.type;
  ev.delta = clampInt(m.delta);
  return ev;
}

core::Status run(const core::Context& ctx, const Opts& opts, const SessionEnv& env, const SessionPlugins& plugins) {
  if (!env.desktop) return core::fail("session: no desktop");
  Session s(opts, env, plugins);
  return s.run(ctx);
}

}  // namespace pontis::worker
