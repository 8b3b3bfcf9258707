#include "worker/session.hpp"

#include <atomic>
#include <climits>
#include <list>
#include <mutex>

#include "core/channel.hpp"
#include "core/json.hpp"
#include "core/task.hpp"
#include "core/text.hpp"
#include "mq/client.hpp"

#ifndef PONTIS_DEFAULT_STUN
#define PONTIS_DEFAULT_STUN "stun:stun.l.google.com:19302"
#endif

namespace pontis::worker {

namespace {

using namespace std::chrono_literals;

// "viewer.bye" makes the no-viewer end come about 10 s later.
constexpr auto kByeBackdate = 80s;
constexpr size_t kSecretPaceLimit = kInputQueueSize / 2;

int clampInt(__int128 v) {
  if (v < INT_MIN) return INT_MIN;
  if (v > INT_MAX) return INT_MAX;
  return static_cast<int>(v);
}

bool hasDisplay(const std::vector<platform::Display>& ds, int64_t id) {
  for (const auto& d : ds) {
    if (d.ID == id) return true;
  }
  return false;
}

class Session : private FeatureHost {
 public:
  Session(const Opts& o, const SessionEnv& env, const SessionPlugins& plugins)
      : o_(o),
        env_(env),
        plugins_(plugins),
        log_(o.Log.value_or(core::Logger::to_stderr())),
        fps_(effectiveFPS(o.FPS)),
        quality_(effectiveQuality(o.Quality)),
        res_(o.MaxWidth) {}

  core::Status run(const core::Context& ctx);

 private:
  struct Summary {
    Session& s;
    ~Summary() {
      s.log_.info("remote session summary", {{"session", s.o_.SessionID},
                                             {"browser_actions", s.browserActions_.load()},
                                             {"commands", s.commands_.load()},
                                             {"mouse_events", s.mouseEvents_.load()},
                                             {"key_events", s.keyEvents_.load()},
                                             {"sealed_secret_inputs", s.sealedSecrets_.load()}});
    }
  };

  // What features see of the session.
  const Opts& opts() const override { return o_; }
  const core::Logger& log() const override { return log_; }
  void on(std::string_view event, std::function<void(std::string_view)> handler) override {
    client_->On(std::string(event), std::move(handler));
  }
  core::Status emitJSON(std::string_view ev, const std::string& json) override {
    std::lock_guard lock(emitMu_);
    return client_->Emit(ev, json);
  }
  void spawn(std::function<void(const core::Context&)> fn) override;
  void enqueueInput(inputEvent ev) override { enqueue(std::move(ev)); }
  const InputQueue& inputQueue() const override { return queue_; }
  void touchViewer() override { touch(); }
  frameHolder* frames() override { return holder_.get(); }
  monitorSel& monitor() override { return *mon_; }
  const std::vector<platform::Display>& displays() const override { return displays_; }
  void announceCapabilities() override;

  int64_t nowNs() const { return SystemClock::instance().now().count(); }
  void touch() { lastViewer_.store(nowNs()); }
  void enqueue(inputEvent ev) {
    touch();
    worker::enqueueInput(queue_, std::move(ev));
  }
  core::Status emitBinary(std::string_view ev, std::string_view bytes) {
    std::lock_guard lock(emitMu_);
    return client_->EmitBinary(ev, bytes);
  }
  void stopAll();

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
  core::Logger log_;
  const int fps_, quality_;
  resSel res_;
  std::vector<platform::Display> displays_;
  std::unique_ptr<monitorSel> mon_;
  std::shared_ptr<mq::Client> client_;
  core::Context sctx_;

  std::atomic<int64_t> lastViewer_{0};
  std::atomic<bool> cursorEcho_{false}, binary_{false};
  std::atomic<int64_t> mouseEvents_{0}, keyEvents_{0}, commands_{0}, sealedSecrets_{0}, browserActions_{0};
  InputQueue queue_{kInputQueueSize};
  PeerSlot peer_;
  std::atomic<bool> peerStarting_{false};
  std::unique_ptr<frameHolder> holder_;
  std::mutex emitMu_;

  core::OneShot ready_;
  core::OneShot authOk_;
  core::Channel<std::string> authErr_{1};
  core::Channel<core::Error> connErr_{1};
  core::Channel<core::Status> capDone_{1};

  std::mutex tasksMu_;
  bool ending_ = false;
  std::list<core::Task> tasks_;
};

void Session::announceCapabilities() {
  Capabilities caps;
  for (const auto& f : plugins_.features) f->addCapabilities(caps);
  for (const auto& f : plugins_.features) f->announce(*this, caps);
}

// Starts fn on a task of its own, unless the session is ending.
void Session::spawn(std::function<void(const core::Context&)> fn) {
  std::lock_guard lock(tasksMu_);
  if (ending_) return;
  tasks_.emplace_back(sctx_, std::move(fn));
}

void Session::stopAll() {
  std::list<core::Task> tasks;
  {
    std::lock_guard lock(tasksMu_);
    ending_ = true;
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.cancel();
  tasks.clear();  // joins
}

void Session::onMouse(std::string_view raw) {
  auto m = mq::decode<mq::MouseInput>(raw);
  if (!m) return;
  mouseEvents_.fetch_add(1);
  inputEvent ev;
  ev.kind = inputKind::kMouse;
  ev.mouse = mapMouse(*m, displays_, res_.width());
  enqueue(std::move(ev));
}

void Session::onKey(std::string_view raw) {
  auto k = mq::decode<mq::KeyInput>(raw);
  if (!k) return;
  keyEvents_.fetch_add(1);
  inputEvent ev;
  ev.kind = inputKind::kKey;
  ev.key = platform::KeyEvent{k->Key, k->Type, k->Code};
  enqueue(std::move(ev));
}

void Session::onHello(std::string_view raw) {
  auto h = mq::decode<mq::ViewerHello>(raw);
  if (!h) return;
  touch();
  if (h->BinaryFrames && !binary_.exchange(true)) {
    log_.info("binary relay frames enabled", {{"session", o_.SessionID}});
  }
  if (h->CursorEcho && !o_.autonomous()) {
    if (!cursorEcho_.exchange(true)) log_.info("cursor local echo enabled", {{"session", o_.SessionID}});
    (void)emitJSON("cursor.echo", mq::encode(mq::CursorEcho{o_.SessionID, true}));
  }
  announceCapabilities();
}

void Session::onSetMaxWidth(std::string_view raw) {
  auto r = mq::decode<mq::RemoteSetMaxWidth>(raw);
  if (!r) return;
  if (r->Auto) {
    res_.toAuto();
  } else {
    res_.pin(clampInt(r->MaxWidth));
  }
  log_.info("remote resolution set", {{"session", o_.SessionID}, {"auto", r->Auto}, {"maxWidth", r->MaxWidth}});
}

void Session::onChannelInput(std::string_view raw) {
  auto msg = mq::decode<mq::InputMessage>(raw);
  if (!msg) return;
  inputEvent ev;
  if (msg->Kind == "mouse" && msg->Mouse) {
    ev.kind = inputKind::kMouse;
    ev.mouse = mapMouse(*msg->Mouse, displays_, res_.width());
  } else if (msg->Kind == "keyboard" && msg->Key) {
    ev.kind = inputKind::kKey;
    ev.key = platform::KeyEvent{msg->Key->Key, msg->Key->Type, msg->Key->Code};
  } else if (msg->Kind == "sas") {
    ev.kind = inputKind::kSAS;
  } else {
    return;
  }
  enqueue(std::move(ev));
}

void Session::setUpPeer(const core::Context& ctx) {
  PeerParams pp;
  pp.iceServers = o_.ICEServers;
  if (pp.iceServers.empty()) pp.iceServers.push_back(config::ICEServer{{PONTIS_DEFAULT_STUN}, "", ""});
  pp.emit = [this](std::string_view ev, const std::string& json) { return emitJSON(ev, json); };
  pp.sessionID = o_.SessionID;
  pp.onInput = [this](std::string_view raw) { onChannelInput(raw); };
  pp.audio = o_.Audio;
  pp.log = log_;
  // In the slot before the offer leaves, so an answer that comes back at once finds it.
  pp.onCreated = [this](std::shared_ptr<PeerLink> p) { peer_.set(std::move(p)); };
  const PeerBackend& peers = plugins_.peers;
  core::Result<std::shared_ptr<PeerLink>> made =
      peers ? peers.NewPeer(std::move(pp)) : core::fail("webrtc not available in this build");
  if (!made) {
    peer_.set(nullptr);
    log_.warn("webrtc peer setup failed; staying on relay", {{"session", o_.SessionID}, {"error", made.error()}});
    peerStarting_ = false;
    return;
  }
  std::shared_ptr<PeerLink> p = *made;
  if (ctx.done()) {
    peer_.set(nullptr);
    p->Close();
    return;
  }
  peer_.set(p);
  log_.info("webrtc peer created on viewer rtc.ready", {{"session", o_.SessionID}});
  if (o_.Audio && peers.RunAudio) {
    spawn([this, p, &peers](const core::Context& c) { peers.RunAudio(c, p, o_.SessionID, log_); });
  }
}

void Session::onRtcReady() {
  touch();
  if (peer_.get() || peerStarting_.exchange(true)) return;
  spawn([this](const core::Context& c) { setUpPeer(c); });
}

void Session::registerHandlers() {
  client_->On("auth_ok", [this](std::string_view) { authOk_.fire(); });
  client_->On("auth_error", [this](std::string_view raw) {
    if (auto e = mq::decode<mq::AuthError>(raw)) authErr_.try_send(e->Message);
  });
  client_->On("input.mouse", [this](std::string_view raw) { onMouse(raw); });
  client_->On("input.keyboard", [this](std::string_view raw) { onKey(raw); });
  client_->On("input.sas", [this](std::string_view raw) {
    if (!mq::decode<mq::RemoteSAS>(raw)) return;
    inputEvent ev;
    ev.kind = inputKind::kSAS;
    enqueue(std::move(ev));
  });
  client_->On("remote.setmonitor", [this](std::string_view raw) {
    auto r = mq::decode<mq::RemoteSetMonitor>(raw);
    if (!r || !hasDisplay(displays_, r->Monitor)) return;
    mon_->set(static_cast<int>(r->Monitor));
  });
  client_->On("remote.setmaxwidth", [this](std::string_view raw) { onSetMaxWidth(raw); });
  client_->On("remote.setvideo", [this](std::string_view raw) {
    auto r = mq::decode<mq::RemoteSetVideo>(raw);
    if (!r) return;
    log_.info("remote video mode set", {{"session", o_.SessionID}, {"mode", r->Mode}});
  });
  client_->On("viewer.ping", [this](std::string_view raw) {
    if (mq::decode<mq::ViewerPing>(raw)) touch();
  });
  client_->On("viewer.hello", [this](std::string_view raw) { onHello(raw); });
  client_->On("viewer.bye", [this](std::string_view) {
    lastViewer_.store(nowNs() - std::chrono::duration_cast<std::chrono::nanoseconds>(kByeBackdate).count());
  });
}

void Session::registerRtcHandlers() {
  client_->On("rtc.answer", [this](std::string_view raw) {
    auto p = peer_.get();
    if (!p) return;
    auto a = mq::decode<mq::RtcAnswer>(raw);
    if (!a) return;
    if (auto st = p->HandleAnswer(a->SDP); !st) {
      log_.warn("webrtc handle answer failed", {{"session", o_.SessionID}, {"error", st.error()}});
    }
  });
  client_->On("rtc.ice", [this](std::string_view raw) {
    auto p = peer_.get();
    if (!p) return;
    auto c = mq::decode<mq::RtcIce>(raw);
    if (!c) return;
    if (auto st = p->HandleICE(c->Candidate); !st) {
      log_.warn("webrtc handle ice failed", {{"session", o_.SessionID}, {"error", st.error()}});
    }
  });
  client_->On("rtc.ready", [this](std::string_view) { onRtcReady(); });
}

core::Status Session::run(const core::Context& ctx) {
  auto [sctx, cancel] = core::with_cancel(ctx);
  sctx_ = sctx;
  struct Ender {
    Session& s;
    core::CancelFn cancel;
    ~Ender() {
      cancel();
      s.stopAll();
      if (auto p = s.peer_.get()) p->Close();
      for (const auto& f : s.plugins_.features) f->stop();
    }
  };

  displays_ = env_.desktop->EnumerateDisplays();
  mon_ = std::make_unique<monitorSel>(hasDisplay(displays_, o_.Monitor) ? o_.Monitor : 0);
  client_ = mq::Client::NewClientNS(o_.MQServer, "/remote", log_.with_min_level(core::Level::kWarn));
  Summary summary{*this};
  Ender ender{*this, cancel};

  touch();
  registerHandlers();
  for (const auto& f : plugins_.features) f->registerEvents(*this);

  spawn([this](const core::Context& c) { connErr_.try_send(client_->Connect(c, ready_)); });

  const int connected = core::wait_first({&ctx.done_source(), &connErr_.readable(), &ready_});
  // A cancellation also ends the connection; it is reported as what it is.
  if (ctx.done()) return core::fail(ctx.err());
  if (connected == 1) return core::fail_wrap("connect /remote", *connErr_.try_recv());

  if (auto st = emitJSON("auth", mq::encode(mq::RemoteAuth{o_.Ticket, "agent", o_.SessionID})); !st) {
    return core::fail_wrap("emit auth", st.error());
  }

  core::Timer authLimit = core::Timer::after(env_.authTimeout);
  const int answered =
      core::wait_first({&ctx.done_source(), &authLimit, &connErr_.readable(), &authErr_.readable(), &authOk_});
  if (ctx.done()) return core::fail(ctx.err());
  switch (answered) {
    case 1:
      return core::fail("remote auth timeout");
    case 2:
      return core::fail_wrap("auth wait", *connErr_.try_recv());
    case 3:
      return core::fail("remote auth rejected: " + authErr_.try_recv().value_or(""));
    default:
      break;
  }

  log_.info("remote worker authenticated", {{"session", o_.SessionID}});
  log_.info("remote worker desktop context", {{"session", o_.SessionID}, {"sessions", ""}});
  if (!o_.autonomous()) (void)emitJSON("worker.ready", mq::encode(mq::WorkerReady{o_.SessionID}));
  if (o_.WebRTC && !o_.autonomous()) registerRtcHandlers();

  InputLoopOptions in;
  in.sessionID = o_.SessionID;
  in.emit = [this](std::string_view ev, const std::string& json) { return emitJSON(ev, json); };
  in.log = log_;
  in.injector = desktopInjector(env_.desktop);
  spawn([this, in](const core::Context& c) { runInputLoop(c, queue_, in); });

  if (o_.autonomous()) holder_ = std::make_unique<frameHolder>();

  CaptureShared sh;
  sh.sessionID = o_.SessionID;
  sh.autonomous = o_.autonomous();
  sh.res = &res_;
  sh.monitor = mon_.get();
  sh.holder = holder_.get();
  sh.peer = &peer_;
  sh.lastViewerNs = &lastViewer_;
  sh.cursorEcho = &cursorEcho_;
  sh.binaryFrames = &binary_;
  sh.emitJSON = [this](std::string_view ev, const std::string& json) { return emitJSON(ev, json); };
  sh.emitBinary = [this](std::string_view ev, std::string_view b) { return emitBinary(ev, b); };
  sh.log = log_;
  CaptureEnv cenv;
  cenv.capture = desktopCapture(env_.desktop);
  cenv.setFastScaling = [desktop = env_.desktop](bool on) { desktop->setFastScaling(on); };
  spawn([this, sh, cenv](const core::Context& c) { runCaptureLoop(c, fps_, quality_, sh, cenv, capDone_); });

  for (const auto& f : plugins_.features) f->start(*this);
  announceCapabilities();

  const int ended = core::wait_first({&capDone_.readable(), &connErr_.readable(), &ctx.done_source()});
  if (ctx.done()) return {};
  switch (ended) {
    case 0:
      return capDone_.try_recv().value_or(core::Status{});
    case 1:
      return core::fail_wrap("connection ended", *connErr_.try_recv());
    default:
      return {};
  }
}

}  // namespace

void enqueueInput(InputQueue& queue, inputEvent ev) {
  if (queue.try_send(ev)) return;
  (void)queue.try_recv();
  (void)queue.try_send(std::move(ev));
}

platform::MouseEvent mapMouse(const mq::MouseInput& m, const std::vector<platform::Display>& displays,
                              int selectedWidth) {
  __int128 x = m.X, y = m.Y;
  for (const auto& d : displays) {
    if (d.ID != m.Monitor) continue;
    int64_t fw = m.FrameW;
    if (fw < 1) {
      fw = d.W;
      if (selectedWidth > 0 && selectedWidth < d.W) fw = selectedWidth;
    }
    if (fw > 0 && d.W > 0 && fw != d.W) {
      x = x * d.W / fw;
      y = y * d.W / fw;
    }
    x += d.X;
    y += d.Y;
    break;
  }
  platform::MouseEvent ev;
  ev.X = clampInt(x);
  ev.Y = clampInt(y);
  ev.Button = m.Button;
  ev.Type = m.Type;
  ev.Delta = clampInt(m.Delta);
  return ev;
}

std::vector<inputEvent> secretKeyEvents(std::string_view text) {
  std::vector<inputEvent> out;
  for (size_t i = 0; i < text.size();) {
    const auto r = core::decode_rune(text, i);
    std::string key(text.substr(i, r.size));
    i += r.size;
    if (key == "\r") continue;
    if (key == "\t") key = "tab";
    if (key == "\n") key = "enter";
    inputEvent ev;
    ev.kind = inputKind::kKey;
    ev.key = platform::KeyEvent{std::move(key), "press", ""};
    ev.secret = true;
    out.push_back(std::move(ev));
  }
  return out;
}

void typeSecret(const core::Context& ctx, const InputQueue& queue, std::string_view text,
                const std::function<void(inputEvent)>& enqueue) {
  for (auto& ev : secretKeyEvents(text)) {
    while (queue.size() >= kSecretPaceLimit) {
      if (!ctx.sleep_for(5ms)) return;
    }
    if (ctx.done()) return;
    enqueue(std::move(ev));
  }
}

core::Status Run(const core::Context& ctx, const Opts& opts, const SessionEnv& env, const SessionPlugins& plugins) {
  if (!env.desktop) return core::fail("session: no desktop");
  Session s(opts, env, plugins);
  return s.run(ctx);
}

}  // namespace pontis::worker
