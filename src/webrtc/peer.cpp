#include "webrtc/peer.hpp"

#define GST_USE_UNSTABLE_API 1
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/channel.hpp"
#include "core/context.hpp"
#include "core/json.hpp"
#include "core/wait.hpp"
#include "webrtc/audio_feeder.hpp"
#include "webrtc/audio_track.hpp"
#include "webrtc/candidate_init.hpp"
#include "webrtc/ice_config.hpp"
#include "webrtc/liveness_watch.hpp"
#include "webrtc/sdp_edits.hpp"

namespace pontis::webrtc {
namespace {

using namespace std::chrono_literals;

constexpr auto kPromiseLimit = 10s;
constexpr auto kTick = 250ms;
constexpr size_t kJobRoom = 4096;

std::string_view factoryName(GstElement* el) {
  GstElementFactory* f = gst_element_get_factory(el);
  return f ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)) : "";
}

void initGstreamer() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

std::string gerrorText(GError* e, std::string_view fallback) {
  std::string s = e && e->message ? e->message : std::string(fallback);
  if (e) g_error_free(e);
  return s;
}

// Waits for a webrtcbin promise, bounded: a reply that never comes is an error, not a hang.
class PromiseWait {
 public:
  PromiseWait() : done_(std::make_shared<core::OneShot>()) {
    promise_ = gst_promise_new_with_change_func(
        [](GstPromise*, gpointer d) { (*static_cast<std::shared_ptr<core::OneShot>*>(d))->fire(); },
        new std::shared_ptr<core::OneShot>(done_),
        [](gpointer d) { delete static_cast<std::shared_ptr<core::OneShot>*>(d); });
  }
  ~PromiseWait() { gst_promise_unref(promise_); }
  PromiseWait(const PromiseWait&) = delete;
  PromiseWait& operator=(const PromiseWait&) = delete;

  GstPromise* get() const { return promise_; }

  // The reply (owned by the promise) or an error naming `what`.
  core::Result<const GstStructure*> wait(std::string_view what) {
    if (core::waitFirst({done_.get()}, kPromiseLimit) != 0) {
      gst_promise_interrupt(promise_);
      return core::fail(std::string(what) + ": no reply from webrtcbin");
    }
    if (gst_promise_wait(promise_) != GST_PROMISE_RESULT_REPLIED) {
      return core::fail(std::string(what) + ": interrupted");
    }
    const GstStructure* reply = gst_promise_get_reply(promise_);
    if (reply && gst_structure_has_field(reply, "error")) {
      GError* e = nullptr;
      gst_structure_get(reply, "error", G_TYPE_ERROR, &e, nullptr);
      return core::fail(std::string(what) + ": " + gerrorText(e, "failed"));
    }
    return reply;
  }

 private:
  std::shared_ptr<core::OneShot> done_;
  GstPromise* promise_;
};

}  // namespace

struct Peer::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(PeerOptions o) : opts(std::move(o)), log(opts.log), liveness(opts.livenessTimeout) {}

  PeerOptions opts;
  core::Logger log;

  // GStreamer objects; `gstMu` keeps Close from tearing them down under a sender.
  mutable std::mutex gstMu;
  GstElement* pipe = nullptr;
  GstElement* webrtc = nullptr;
  GstElement* audioSrc = nullptr;
  GstWebRTCDataChannel* frames = nullptr;
  GstWebRTCDataChannel* input = nullptr;
  bool probesAttached = false;

  std::atomic<bool> open{false};
  std::atomic<bool> framesDone{false};  // closed, or found dead: never open again
  std::atomic<bool> closed{false};
  bool announcedOpen = false;  // the peer's thread only
  bool hasAudio = false;

  std::mutex mu;  // remoteSet, pending, remoteSdp
  bool remoteSet = false;
  std::vector<CandidateInit> pending;
  std::string remoteSdp;

  std::string offerSdp;  // written once before the peer is handed out
  std::weak_ptr<Peer> self;

  LivenessWatch liveness;

  core::Channel<std::function<void()>> jobs{kJobRoom};
  core::OneShot offerSent;
  std::thread thread;
  std::thread::id threadId;

  std::atomic<uint64_t> localCandidates{0}, remoteQueued{0}, remoteFromQueue{0}, remoteDirect{0}, inputMessages{0},
      livenessClosures{0};

  // ---- set-up -------------------------------------------------------------

  core::Status build() {
    initGstreamer();
    pipe = gst_pipeline_new(nullptr);
    webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipe || !webrtc) {
      if (webrtc) gst_object_unref(webrtc);
      return core::fail("webrtc: webrtcbin is not available (gstreamer1.0-plugins-bad, gstreamer1.0-nice)");
    }
    gst_bin_add(GST_BIN(pipe), webrtc);
    // Messages are looked at where they are posted and dropped, so none pile up.
    // An error is how sctpenc reports a lost association (the peer aborted, or
    // stopped acknowledging); no data channel hears of it unless it sends.
    GstBus* bus = gst_element_get_bus(pipe);
    gst_bus_set_sync_handler(bus, onBusMessage, new Ref(weak_from_this()),
                             [](gpointer d) { delete static_cast<Ref*>(d); });
    gst_object_unref(bus);

    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    configureIce();
    connect(G_OBJECT(webrtc), "on-ice-candidate", G_CALLBACK(onIceCandidate));
    connect(G_OBJECT(webrtc), "notify::connection-state", G_CALLBACK(onConnectionState));

    if (opts.audio) {
      auto src = addAudioTrack(pipe, webrtc);
      if (!src) return std::unexpected(src.error());
      audioSrc = *src;
      hasAudio = true;
    }
    if (gst_element_set_state(pipe, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      return core::fail("webrtc: pipeline does not start");
    }
    GstStructure* fopts = gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, FALSE,
                                            "max-retransmits", G_TYPE_INT, 0, nullptr);
    g_signal_emit_by_name(webrtc, "create-data-channel", "frames", fopts, &frames);
    gst_structure_free(fopts);
    if (!frames) return core::fail("webrtc: create frames channel failed");
    connect(G_OBJECT(frames), "on-open", G_CALLBACK(onFramesOpen));
    connect(G_OBJECT(frames), "on-close", G_CALLBACK(onFramesClose));
    // A lost association (the peer aborted) shows up as an error, never as a close.
    connect(G_OBJECT(frames), "on-error", G_CALLBACK(onFramesError));

    g_signal_emit_by_name(webrtc, "create-data-channel", "input", nullptr, &input);
    if (!input) return core::fail("webrtc: create input channel failed");
    connect(G_OBJECT(input), "on-message-string", G_CALLBACK(onInputString));
    connect(G_OBJECT(input), "on-message-data", G_CALLBACK(onInputData));
    return core::ok();
  }

  void configureIce() {
    const auto servers = toGstIceServers(opts.iceServers);
    if (!servers.stun.empty()) g_object_set(webrtc, "stun-server", servers.stun.c_str(), nullptr);
    for (const auto& turn : servers.turns) {
      gboolean ok = FALSE;
      g_signal_emit_by_name(webrtc, "add-turn-server", turn.c_str(), &ok);
      if (!ok) log.warn("webrtc turn server refused", {{"session", opts.sessionId}});
    }
    for (const auto& url : servers.ignored) {
      log.warn("webrtc ice server ignored", {{"session", opts.sessionId}, {"url", url}});
    }
    GstObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (ice) {
      g_object_set(ice, "ice-tcp", FALSE, nullptr);
      gst_object_unref(ice);
    }
  }

  core::Status offer() {
    PromiseWait created;
    g_signal_emit_by_name(webrtc, "create-offer", nullptr, created.get());
    auto reply = created.wait("webrtc: create offer");
    if (!reply) return std::unexpected(reply.error());
    GstWebRTCSessionDescription* desc = nullptr;
    if (*reply) gst_structure_get(*reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    if (!desc) return core::fail("webrtc: create offer: no offer");
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    gst_webrtc_session_description_free(desc);
    offerSdp = editOffer(text, {.maxMessageSize = kMaxFrameBytes, .audioMsid = hasAudio ? "pontis audio" : ""});
    g_free(text);

    GstSDPMessage* msg = nullptr;
    if (gst_sdp_message_new_from_text(offerSdp.c_str(), &msg) != GST_SDP_OK) {
      return core::fail("webrtc: edited offer does not parse");
    }
    GstWebRTCSessionDescription* edited = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, msg);
    PromiseWait set;
    g_signal_emit_by_name(webrtc, "set-local-description", edited, set.get());
    gst_webrtc_session_description_free(edited);
    if (auto r = set.wait("webrtc: set local description"); !r) return std::unexpected(r.error());

    if (opts.beforeOffer) {
      if (auto p = self.lock()) opts.beforeOffer(p);
    }
    core::json::ObjectWriter w;
    w.str("session_id", opts.sessionId).str("sdp", offerSdp);
    const std::string rec = std::move(w).finish();
    if (auto st = opts.emit("rtc.offer", rec); !st) return core::failWrap("emit rtc.offer", st.error());
    return core::ok();
  }

  void startThread() {
    thread = std::thread([self = shared_from_this()] { self->run(); });
    threadId = thread.get_id();
  }

  // ---- the peer's own thread ---------------------------------------------

  void run() {
    // Candidates gathered while the offer was being set must not overtake it.
    core::waitFirst({&offerSent});
    const core::Context ctx;
    for (;;) {
      auto job = jobs.recv(ctx, kTick);
      if (job.status == core::RecvStatus::kClosed) return;
      if (job && !closed) (*job.value)();
      if (!closed) checkLiveness();
    }
  }

  void post(std::function<void()> fn) {
    if (closed) return;
    if (!jobs.trySend(std::move(fn)))
      log.warn("webrtc callback queue full; event dropped", {{"session", opts.sessionId}});
  }

  void checkLiveness() {
    if (!open) return;
    const auto silent = liveness.expired();
    if (!silent) return;
    livenessClosures++;
    log.warn("webrtc peer stopped answering; frames channel closed",
             {{"session", opts.sessionId},
              {"silent", std::chrono::duration_cast<std::chrono::milliseconds>(*silent)},
              {"packets_in", liveness.packetsIn()},
              {"packets_out", liveness.packetsOut()}});
    {
      std::lock_guard lock(gstMu);
      if (frames) gst_webrtc_data_channel_close(frames);
    }
    framesClosed();
  }

  void framesOpened() {
    if (framesDone) return;
    attachProbes();
    liveness.reset();
    open = true;
    announcedOpen = true;
    log.info("webrtc frames channel open", {{"session", opts.sessionId}});
    if (opts.onOpen) opts.onOpen();
  }

  void framesClosed() {
    framesDone = true;
    open = false;
    if (!announcedOpen) return;
    announcedOpen = false;
    log.info("webrtc frames channel closed", {{"session", opts.sessionId}});
    if (opts.onClose) opts.onClose();
  }

  void emitLocalCandidate(unsigned mline, const std::string& cand) {
    CandidateInit c{.candidate = cand, .sdpMid = std::nullopt, .sdpMLineIndex = mline, .usernameFragment = {}};
    const auto sections = sdpSections(offerSdp);
    if (mline < sections.size()) {
      c.sdpMid = sections[mline].mid;
      c.usernameFragment = sections[mline].ufrag;
    }
    localCandidates++;
    core::json::ObjectWriter w;
    w.str("session_id", opts.sessionId).str("candidate", encodeCandidateInit(c));
    const std::string rec = std::move(w).finish();
    (void)opts.emit("rtc.ice", rec);
  }

  // Watches SCTP packets into the decoder and out of the encoder, and the
  // SCTP and DTLS transports' states: a shut-down association or a DTLS
  // close_notify ends the frames channel even when webrtcbin closes no channel.
  void attachProbes() {
    std::lock_guard lock(gstMu);
    if (probesAttached || !webrtc) return;
    GstWebRTCSCTPTransport* sctp = nullptr;
    g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
    if (sctp) {
      connect(G_OBJECT(sctp), "notify::state", G_CALLBACK(onTransportState));
      GstWebRTCDTLSTransport* dtls = nullptr;
      g_object_get(sctp, "transport", &dtls, nullptr);
      if (dtls) {
        connect(G_OBJECT(dtls), "notify::state", G_CALLBACK(onTransportState));
        gst_object_unref(dtls);
      }
      gst_object_unref(sctp);
    }
    probesAttached = liveness.attachProbes(webrtc, log, opts.sessionId);
  }

  // ---- webrtcbin's threads: note, hand over, return ------------------------

  using Ref = std::weak_ptr<Impl>;
  static std::shared_ptr<Impl> live(gpointer d) {
    auto self = static_cast<Ref*>(d)->lock();
    return self && !self->closed ? self : nullptr;
  }

  void connect(GObject* obj, const char* sig, GCallback cb) {
    g_signal_connect_data(
        obj, sig, cb, new Ref(weak_from_this()), [](gpointer d, GClosure*) { delete static_cast<Ref*>(d); },
        GConnectFlags(0));
  }

  static void onIceCandidate(GstElement*, guint mline, gchar* cand, gpointer d) {
    auto self = live(d);
    if (!self || !cand || !*cand) return;
    self->post([self = self.get(), mline, c = std::string(cand)] { self->emitLocalCandidate(mline, c); });
  }
  static void onConnectionState(GObject* obj, GParamSpec*, gpointer d) {
    auto self = live(d);
    if (!self) return;
    GstWebRTCPeerConnectionState st = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(obj, "connection-state", &st, nullptr);
    if (st == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED || st == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) {
      self->post([self = self.get()] { self->framesClosed(); });
    }
  }
  // The DTLS transport is gone when closed or failed, the SCTP one when closed.
  static void onTransportState(GObject* obj, GParamSpec*, gpointer d) {
    auto self = live(d);
    if (!self) return;
    gint st = 0;
    g_object_get(obj, "state", &st, nullptr);
    const bool dtls = GST_IS_WEBRTC_DTLS_TRANSPORT(obj);
    const bool gone =
        dtls ? (st == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED || st == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED)
             : st == GST_WEBRTC_SCTP_TRANSPORT_STATE_CLOSED;
    if (!gone) return;
    self->framesLost("webrtc transport lost", dtls ? "dtls transport closed" : "sctp association closed");
  }
  static GstBusSyncReply onBusMessage(GstBus*, GstMessage* msg, gpointer d) {
    if (GST_MESSAGE_TYPE(msg) != GST_MESSAGE_ERROR || !fromTransport(GST_MESSAGE_SRC(msg))) return GST_BUS_DROP;
    auto self = live(d);
    if (!self) return GST_BUS_DROP;
    GError* e = nullptr;
    gst_message_parse_error(msg, &e, nullptr);
    self->framesLost("webrtc transport lost", gerrorText(e, "transport error"));
    return GST_BUS_DROP;
  }
  // Errors of the shared transport (SCTP, DTLS, ICE), not of the audio branch.
  static bool fromTransport(GstObject* src) {
    if (!src || !GST_IS_ELEMENT(src)) return false;
    const std::string_view name = factoryName(GST_ELEMENT(src));
    return name.starts_with("sctp") || name.starts_with("dtls") || name.starts_with("nice");
  }
  // The channel closed, failed, or its transport went away; `what` names it in
  // the log when there is a reason to tell.
  void framesLost(const char* what = nullptr, std::string why = {}) {
    open = false;  // at once: no frame should chase a dead channel
    post([this, what, why = std::move(why)] {
      if (what && !framesDone) log.debug(what, {{"session", opts.sessionId}, {"error", why}});
      framesClosed();
    });
  }

  static void onFramesOpen(GstWebRTCDataChannel*, gpointer d) {
    if (auto self = live(d)) self->post([self = self.get()] { self->framesOpened(); });
  }
  static void onFramesClose(GstWebRTCDataChannel*, gpointer d) {
    if (auto self = live(d)) self->framesLost();
  }
  static void onFramesError(GstWebRTCDataChannel*, GError* e, gpointer d) {
    if (auto self = live(d)) self->framesLost("webrtc frames channel error", e && e->message ? e->message : "");
  }
  static void onInputString(GstWebRTCDataChannel*, gchar* s, gpointer d) {
    auto self = live(d);
    if (!self || !s) return;
    self->post([self = self.get(), m = std::string(s)] { self->deliverInput(m); });
  }
  static void onInputData(GstWebRTCDataChannel*, GBytes* b, gpointer d) {
    auto self = live(d);
    if (!self || !b) return;
    gsize n = 0;
    const auto* p = static_cast<const char*>(g_bytes_get_data(b, &n));
    self->post([self = self.get(), m = std::string(p ? p : "", n)] { self->deliverInput(m); });
  }
  void deliverInput(const std::string& m) {
    inputMessages++;
    if (opts.onInput) opts.onInput(m);
  }

  // ---- remote side -----------------------------------------------------------

  core::Status addCandidate(const CandidateInit& c, const std::string& remote) {
    if (c.candidate.empty()) return core::ok();  // end of candidates
    std::optional<unsigned> mline;
    if (c.sdpMid && !c.sdpMid->empty()) mline = mlineOfMid(remote, *c.sdpMid);
    if (!mline) mline = c.sdpMLineIndex;
    if (!mline) return core::fail("webrtc: candidate names no known media section");
    std::lock_guard lock(gstMu);
    if (!webrtc) return core::fail("webrtc: peer closed");
    g_signal_emit_by_name(webrtc, "add-ice-candidate", *mline, c.candidate.c_str());
    return core::ok();
  }

  // ---- shutdown ------------------------------------------------------------------

  void close() {
    if (closed.exchange(true)) return;
    open = false;
    framesDone = true;
    {
      std::lock_guard lock(gstMu);
      if (pipe) gst_element_set_state(pipe, GST_STATE_NULL);
      if (frames) g_object_unref(frames);
      if (input) g_object_unref(input);
      if (pipe) gst_object_unref(pipe);
      frames = input = nullptr;
      pipe = webrtc = audioSrc = nullptr;
    }
    jobs.close();
    offerSent.fire();
    if (thread.joinable()) {
      if (std::this_thread::get_id() == threadId) {
        thread.detach();  // the thread holds its own reference to us
      } else {
        thread.join();
      }
    }
  }
};

Peer::~Peer() { close(); }

core::Result<std::shared_ptr<Peer>> newPeer(PeerOptions opts) {
  if (!opts.emit) return core::fail("webrtc: no emit function");
  auto impl = std::make_shared<Peer::Impl>(std::move(opts));
  std::shared_ptr<Peer> peer(new Peer(impl));
  impl->startThread();
  if (auto st = impl->build(); !st) {
    peer->close();
    return std::unexpected(st.error());
  }
  impl->self = peer;
  if (auto st = impl->offer(); !st) {
    peer->close();
    return std::unexpected(st.error());
  }
  impl->offerSent.fire();
  return peer;
}

core::Status Peer::handleAnswer(std::string_view sdp) {
  if (impl_->closed) return core::fail("webrtc: peer closed");
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(std::string(sdp).c_str(), &msg) != GST_SDP_OK || !msg ||
      gst_sdp_message_medias_len(msg) == 0) {
    if (msg) gst_sdp_message_free(msg);
    return core::fail("webrtc: answer is not a session description");
  }
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
  PromiseWait set;
  {
    std::lock_guard lock(impl_->gstMu);
    if (!impl_->webrtc) {
      gst_webrtc_session_description_free(desc);
      return core::fail("webrtc: peer closed");
    }
    g_signal_emit_by_name(impl_->webrtc, "set-remote-description", desc, set.get());
  }
  gst_webrtc_session_description_free(desc);
  if (auto r = set.wait("webrtc: set remote description"); !r) return std::unexpected(r.error());

  std::vector<CandidateInit> queued;
  std::string remote(sdp);
  {
    std::lock_guard lock(impl_->mu);
    impl_->remoteSet = true;
    impl_->remoteSdp = remote;
    queued.swap(impl_->pending);
  }
  for (const auto& c : queued) {
    impl_->remoteFromQueue++;
    (void)impl_->addCandidate(c, remote);
  }
  return core::ok();
}

core::Status Peer::handleIce(std::string_view candidate) {
  auto c = decodeCandidateInit(candidate);
  if (!c) return std::unexpected(c.error());
  // The text ends up in an SDP attribute line inside webrtcbin.
  if (c->candidate.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return core::fail("ice candidate: control character in candidate");
  }
  std::string remote;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->remoteSet) {
      impl_->pending.push_back(std::move(*c));
      impl_->remoteQueued++;
      return core::ok();
    }
    remote = impl_->remoteSdp;
  }
  impl_->remoteDirect++;
  return impl_->addCandidate(*c, remote);
}

worker::SendResult Peer::sendFrame(std::string_view frame) {
  if (!impl_->open) return worker::SendResult::kNotOpen;
  if (frame.size() > kMaxFrameBytes) return worker::SendResult::kTooLarge;
  std::lock_guard lock(impl_->gstMu);
  if (!impl_->frames) return worker::SendResult::kNotOpen;
  guint64 buffered = 0;
  g_object_get(impl_->frames, "buffered-amount", &buffered, nullptr);
  if (buffered + frame.size() > kMaxFrameBytes) return worker::SendResult::kBackPressure;
  GBytes* bytes = g_bytes_new(frame.data(), frame.size());
  GError* err = nullptr;
  const gboolean ok = gst_webrtc_data_channel_send_data_full(impl_->frames, bytes, &err);
  g_bytes_unref(bytes);
  if (err) g_error_free(err);
  return ok ? worker::SendResult::kSent : worker::SendResult::kFailed;
}

bool Peer::open() const { return impl_->open; }
bool Peer::hasAudio() const { return impl_->hasAudio; }
std::string Peer::audioCodec() const { return impl_->hasAudio ? "pcmu" : ""; }

core::Status Peer::writeAudio(std::string_view sample) {
  if (!impl_->hasAudio) return core::ok();
  std::lock_guard lock(impl_->gstMu);
  if (!impl_->audioSrc) return core::fail("webrtc: peer closed");
  return pushAudioSample(impl_->audioSrc, sample);
}

void Peer::close() { impl_->close(); }

std::string Peer::offerSdp() const { return impl_->offerSdp; }

uint64_t Peer::bufferedAmount() const {
  std::lock_guard lock(impl_->gstMu);
  if (!impl_->frames) return 0;
  guint64 v = 0;
  g_object_get(impl_->frames, "buffered-amount", &v, nullptr);
  return v;
}

PeerCounters Peer::counters() const {
  return {impl_->localCandidates, impl_->remoteQueued,  impl_->remoteFromQueue,
          impl_->remoteDirect,    impl_->inputMessages, impl_->livenessClosures};
}

worker::PeerBackend webrtcBackend() {
  worker::PeerBackend b;
  b.newPeer = [](worker::PeerParams p) -> core::Result<std::shared_ptr<worker::PeerLink>> {
    auto peer = newPeer(
        {.iceServers = std::move(p.iceServers),
         .emit = std::move(p.emit),
         .sessionId = std::move(p.sessionId),
         .onInput = std::move(p.onInput),
         .audio = p.audio,
         .log = std::move(p.log),
         .onOpen = {},
         .onClose = {},
         .livenessTimeout = kDefaultLivenessTimeout,
         .beforeOffer = p.onCreated ? std::function<void(const std::shared_ptr<Peer>&)>(p.onCreated) : nullptr});
    if (!peer) return std::unexpected(peer.error());
    return std::shared_ptr<worker::PeerLink>(std::move(*peer));
  };
  b.runAudio = [](const core::Context& ctx, std::shared_ptr<worker::PeerLink> peer, const std::string& session,
                  const core::Logger& log) { runAudioLoop(ctx, std::move(peer), session, log); };
  return b;
}

}  // namespace pontis::webrtc
