// Runs the worker's peer against a scripted answering peer (python3-aiortc, or
// the viewer page in Chromium) and prints what happened as one JSON object.
// Meant to run inside a network namespace; see peer_test.cpp.
//
//   peer_driver --peer aiortc|viewer --scenario basic|vanish|bench [--audio] [--early]
//               [--frame-bytes N] [--fps N] [--seconds N]
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/wait.hpp"
#include "crypto/base64.hpp"
#include "webrtc/child_process.hpp"
#include "webrtc/peer.hpp"
#include "webrtc/test_frame.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using pontis::worker::SendResult;
using Clock = std::chrono::steady_clock;

struct Args {
  std::string peer = "aiortc";
  std::string scenario = "basic";
  bool audio = false;
  bool early = false;
  size_t frameBytes = 100 * 1024;
  int fps = 30;
  double seconds = 10;
};

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The capture loop's rule for one frame on the peer-to-peer path.
struct PathCounters {
  int sent = 0, bpDrops = 0, p2pFallbacks = 0;
  void count(SendResult r) {
    if (r == SendResult::kSent) {
      sent++;
    } else if (r == SendResult::kBackPressure) {
      bpDrops++;
    } else {
      p2pFallbacks++;
    }
  }
  Json report() const { return {{"sent", sent}, {"bpDrops", bpDrops}, {"p2pFallbacks", p2pFallbacks}}; }
};

class Driver {
 public:
  explicit Driver(Args a) : args_(std::move(a)) {}

  int run() {
    std::vector<std::string> argv;
    const std::string dir = PONTIS_RTC_TEST_DIR;
    if (args_.peer == "aiortc") {
      argv = {"/usr/bin/python3", dir + "/aiortc_peer.py"};
    } else {
      argv = {"node", dir + "/viewer_peer.mjs"};
    }
    if (args_.early) argv.push_back("--early");
    child_ = std::make_unique<pontis::testing::LineChild>(argv);
    if (!child_->started()) return fail("peer did not start");
    reader_ = std::thread([this] { readPeer(); });

    if (!waitFor([&] { return ready_; }, 60s)) return fail("no rtc.ready from the peer");
    if (auto st = makePeer(); !st) return fail(st.error().message());
    report_["notOpenBefore"] = static_cast<int>(peer_->sendFrame("x"));
    const auto t0 = Clock::now();
    if (pontis::core::waitFirst({&opened_}, 30s) != 0) {
      return fail("frames channel did not open");
    }
    report_["openMs"] = msSince(t0);
    const auto c = peer_->counters();
    report_["candidates"] = {{"local", c.localCandidates},
                             {"queued", c.remoteQueued},
                             {"fromQueue", c.remoteFromQueue},
                             {"direct", c.remoteDirect},
                             {"beforeAnswer", iceBeforeAnswer_.load()}};
    report_["offer"] = offerReport();

    if (args_.scenario == "audio") audio();
    if (args_.scenario == "basic") basic();
    if (args_.scenario == "vanish") vanish();
    if (args_.scenario == "bench") bench();
    return finish(0);
  }

 private:
  pontis::core::Status makePeer() {
    pontis::webrtc::PeerOptions o;
    o.emit = [this](std::string_view event, const std::string& rec) -> pontis::core::Status {
      Json line = {{"event", event}, {"arg", Json::parse(rec)}};
      if (!child_->writeLine(line.dump())) return pontis::core::fail("peer gone");
      return pontis::core::ok();
    };
    o.sessionId = "rtc-test";
    o.onInput = [this](std::string_view m) {
      std::lock_guard lock(mu_);
      inputs_.push_back(std::string(m));
    };
    o.audio = args_.audio;
    o.log = pontis::core::Logger::toStderr(pontis::core::Level::kDebug);
    o.onOpen = [this] { opened_.fire(); };
    o.onClose = [this] {
      closedAt_ = Clock::now();
      closed_.fire();
    };
    o.beforeOffer = [this](const std::shared_ptr<pontis::webrtc::Peer>& p) {
      std::lock_guard lock(mu_);
      peer_ = p;
    };
    auto p = pontis::webrtc::newPeer(std::move(o));
    if (!p) return std::unexpected(p.error());
    return pontis::core::ok();
  }

  std::shared_ptr<pontis::webrtc::Peer> peer() {
    std::lock_guard lock(mu_);
    return peer_;
  }

  // Signalling arrives here like events on the message-queue receive task.
  void readPeer() {
    const pontis::core::Context ctx;
    for (;;) {
      auto line = child_->lines().recv(ctx);
      if (!line) break;
      Json m = Json::parse(*line.value, nullptr, false);
      if (m.is_discarded()) continue;
      const std::string ev = m.value("event", "");
      if (ev == "rtc.ready") {
        std::lock_guard lock(mu_);
        ready_ = true;
      } else if (ev == "rtc.answer") {
        answered_ = true;
        auto st = peer()->handleAnswer(m["arg"].value("sdp", ""));
        if (!st) noteError("answer: " + st.error().message());
      } else if (ev == "rtc.ice") {
        if (!answered_) iceBeforeAnswer_++;
        auto st = peer()->handleIce(m["arg"].value("candidate", ""));
        if (!st) noteError("ice: " + st.error().message());
      } else if (ev.starts_with("input.")) {
        std::lock_guard lock(mu_);
        relayInputs_.push_back(m);
      } else {
        std::lock_guard lock(mu_);
        const std::string type = m.value("type", "");
        if (type == "frame") {
          frames_.push_back(m);
        } else if (type == "offer") {
          // the offer as the answering peer saw it
        } else {
          events_.push_back(m);
        }
      }
    }
    peerGone_ = true;
  }

  void noteError(const std::string& e) {
    std::lock_guard lock(mu_);
    errors_.push_back(e);
  }

  template <typename Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      {
        std::lock_guard lock(mu_);
        if (pred()) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mu_);
    return pred();
  }

  bool drained(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (peer()->bufferedAmount() > 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
    return peer()->bufferedAmount() == 0;
  }

  std::optional<Json> frameReport(uint32_t seq, std::chrono::milliseconds limit) {
    std::optional<Json> found;
    waitFor(
        [&] {
          for (const auto& f : frames_) {
            if (f.value("seq", -1) == static_cast<int64_t>(seq) && f.value("path", "webrtc") == "webrtc") {
              found = f;
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }

  Json offerReport() {
    const std::string sdp = peer_->offerSdp();
    std::lock_guard lock(mu_);
    Json tracks = Json::array();
    for (const auto& e : events_) {
      if (e.value("type", "") == "track") tracks.push_back(e);
    }
    return {{"audioMLine", sdp.find("m=audio") != std::string::npos},
            {"pcmu", sdp.find("PCMU/8000") != std::string::npos},
            {"msid", sdp.find("a=msid:pontis audio") != std::string::npos},
            {"maxMessageSize", sdp.find("a=max-message-size:262144") != std::string::npos},
            {"audioCodec", peer_->audioCodec()},
            {"hasAudio", peer_->hasAudio()},
            {"peerTracks", tracks}};
  }

  // Only the offer and what the peer made of it.
  void audio() {
    waitFor(
        [&] {
          for (const auto& e : events_) {
            if (e.value("type", "") == "track") return true;
          }
          return false;
        },
        args_.audio ? 5s : 1s);
    report_["offer"] = offerReport();
  }

  void basic() {
    // Frames of growing size, each checked by the peer. The channel does not
    // retransmit, so a frame may be lost (never changed): up to five tries each.
    Json sizes = Json::array();
    for (size_t n : {64uL, 100uL * 1024, 250uL * 1024, pontis::webrtc::kMaxFrameBytes}) {
      Json tries = Json::array();
      for (int attempt = 0; attempt < 5; attempt++) {
        drained(3s);
        const uint32_t seq = seq_++;
        const auto r = peer_->sendFrame(pontis::testing::makeTestFrame(seq, n));
        auto rep = frameReport(seq, 3s);
        tries.push_back(
            {{"result", static_cast<int>(r)},
             {"arrived", rep.has_value()},
             {"intact", rep && rep->value("ok", false) && rep->value("len", 0) == static_cast<int64_t>(n)}});
        if (rep) break;
      }
      sizes.push_back({{"len", n}, {"tries", tries}});
    }
    report_["frames"] = sizes;
    if (args_.peer == "viewer") report_["statusWhileOpen"] = viewerStatus();
    report_["tooLarge"] = static_cast<int>(peer_->sendFrame(std::string(pontis::webrtc::kMaxFrameBytes + 1, '\0')));

    // Input over the data channel.
    const Json msgs = Json::array({
        {{"kind", "mouse"}, {"mouse", {{"x", 5}, {"y", 7}, {"button", "left"}, {"type", "click"}}}},
        {{"kind", "keyboard"}, {"key", {{"key", "a"}, {"type", "press"}}}},
        {{"kind", "sas"}},
    });
    child_->writeLine(Json{{"cmd", "input"}, {"messages", msgs}}.dump());
    waitFor([&] { return inputs_.size() >= 3; }, 10s);
    {
      std::lock_guard lock(mu_);
      Json got = Json::array();
      for (const auto& m : inputs_) got.push_back(Json::parse(m, nullptr, false));
      report_["input"] = got;
      inputs_.clear();
    }

    // Back-pressure: 250 KiB frames as fast as they can be handed over.
    drained(3s);
    PathCounters bp;
    for (int i = 0; i < 30; i++) bp.count(peer_->sendFrame(pontis::testing::makeTestFrame(seq_++, 250 * 1024)));
    report_["backPressure"] = bp.report();

    // The peer closes: frames go back to the relay.
    drained(3s);
    const auto t = Clock::now();
    child_->writeLine(Json{{"cmd", "close"}}.dump());
    const bool closed = pontis::core::waitFirst({&closed_}, 20s) == 0;
    PathCounters after;
    after.count(peer_->sendFrame(pontis::testing::makeTestFrame(seq_, 1000)));
    report_["close"] = {{"closed", closed},
                        {"ms", closed ? std::chrono::duration<double, std::milli>(closedAt_ - t).count() : -1},
                        {"open", peer_->open()},
                        {"after", after.report()}};
    if (args_.peer == "viewer") viewerRelayAfterClose();
  }

  // With the channel gone, the viewer gets frames over the relay and sends input there.
  void viewerRelayAfterClose() {
    const uint32_t seq = seq_++;
    const std::string frame = pontis::testing::makeTestFrame(seq, 2000);
    child_->writeLine(Json{{"cmd", "relay-frame"}, {"b64", pontis::crypto::base64Encode(frame)}}.dump());
    std::optional<Json> got;
    waitFor(
        [&] {
          for (const auto& f : frames_) {
            if (f.value("seq", -1) == static_cast<int64_t>(seq) && f.value("path", "") == "relay") got = f;
          }
          return got.has_value();
        },
        5s);
    child_->writeLine(Json{{"cmd", "input"}, {"messages", Json::array({{{"kind", "mouse"}}})}}.dump());
    waitFor([&] { return !relayInputs_.empty(); }, 5s);
    const std::string status = viewerStatus();
    std::lock_guard lock(mu_);
    report_["relayAfterClose"] = {{"frame", got ? *got : Json()},
                                  {"input", relayInputs_.empty() ? Json() : relayInputs_.front()},
                                  {"dataChannelInput", inputs_.size()},
                                  {"status", status}};
  }

  std::string viewerStatus() {
    size_t seen = 0;
    {
      std::lock_guard lock(mu_);
      seen = events_.size();
    }
    child_->writeLine(Json{{"cmd", "status"}}.dump());
    std::string text;
    waitFor(
        [&] {
          for (size_t i = seen; i < events_.size(); i++) {
            if (events_[i].value("type", "") == "status") {
              text = events_[i].value("text", "");
              return true;
            }
          }
          return false;
        },
        5s);
    return text;
  }

  // The peer stops dead; frames keep coming at 30 per second as the capture loop sends them.
  void vanish() {
    // Idle first, longer than the watch's limit: a quiet peer is not a vanished one.
    std::this_thread::sleep_for(12s);
    report_["openAfterIdle"] = peer_->open();
    PathCounters before, after;
    const auto tick = 1000ms / args_.fps;
    auto next = Clock::now();
    for (int i = 0; i < args_.fps * 2; i++) {
      before.count(peer_->sendFrame(pontis::testing::makeTestFrame(seq_++, args_.frameBytes)));
      next += tick;
      std::this_thread::sleep_until(next);
    }
    if (args_.peer == "aiortc") {
      child_->signal(SIGSTOP);
    } else {
      child_->writeLine(Json{{"cmd", "freeze"}}.dump());
      std::this_thread::sleep_for(300ms);  // let the bridge stop the browser
    }
    const auto frozen = Clock::now();
    while (!closed_.ready() && msSince(frozen) < 45000) {
      after.count(peer_->sendFrame(pontis::testing::makeTestFrame(seq_++, args_.frameBytes)));
      next = std::max(next + tick, Clock::now());
      std::this_thread::sleep_until(next);
    }
    const bool closed = closed_.ready();
    report_["vanish"] = {{"detected", closed},
                         {"ms", closed ? std::chrono::duration<double, std::milli>(closedAt_ - frozen).count() : -1},
                         {"livenessClosures", peer_->counters().livenessClosures},
                         {"before", before.report()},
                         {"after", after.report()},
                         {"open", peer_->open()}};
    if (args_.peer == "aiortc") child_->signal(SIGCONT);
  }

  // Paced frames for `seconds`; over the relay first when the peer can take them there.
  void bench() {
    if (args_.peer == "viewer") report_["relay"] = benchPath("relay");
    report_["webrtc"] = benchPath("webrtc");
  }

  Json benchPath(const std::string& path) {
    {
      std::lock_guard lock(mu_);
      frames_.clear();
    }
    PathCounters counts;
    const auto tick = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / args_.fps));
    const auto start = Clock::now();
    auto next = start;
    const uint32_t first = seq_;
    const double cpu0 = cpuSeconds();
    while (msSince(start) < args_.seconds * 1000) {
      const std::string frame = pontis::testing::makeTestFrame(seq_++, args_.frameBytes);
      if (path == "relay") {
        child_->writeLine(Json{{"cmd", "relay-frame"}, {"b64", pontis::crypto::base64Encode(frame)}}.dump());
        counts.sent++;
      } else {
        counts.count(peer_->sendFrame(frame));
      }
      next += tick;
      std::this_thread::sleep_until(next);
    }
    const double span = msSince(start) / 1000;
    const double cpu = cpuSeconds() - cpu0;
    std::this_thread::sleep_for(1500ms);
    std::vector<double> lat;
    int bad = 0;
    {
      std::lock_guard lock(mu_);
      for (const auto& f : frames_) {
        if (f.value("path", "webrtc") != path || f.value("seq", -1) < static_cast<int64_t>(first)) continue;
        if (!f.value("ok", false)) bad++;
        lat.push_back(f.value("latency_ms", -1.0));
      }
    }
    if (getenv("RTC_DRIVER_TRACE")) {
      for (double l : lat) std::fprintf(stderr, "lat %.1f\n", l);
    }
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double p) { return lat.empty() ? -1.0 : lat[std::min(lat.size() - 1, size_t(p * lat.size()))]; };
    return {{"frameBytes", args_.frameBytes},
            {"targetFps", args_.fps},
            {"seconds", span},
            {"counts", counts.report()},
            {"received", lat.size()},
            {"bad", bad},
            {"receivedFps", lat.size() / span},
            {"latencyMedianMs", pct(0.5)},
            {"latencyP95Ms", pct(0.95)},
            {"senderCpuPercent", 100 * cpu / span},
            {"senderMaxRssKiB", maxRssKib()}};
  }

  static double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  static long maxRssKib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
  }

  int fail(const std::string& why) {
    report_["error"] = why;
    return finish(1);
  }

  int finish(int code) {
    if (auto p = peer()) p->close();
    if (child_) {
      child_->writeLine(Json{{"cmd", "quit"}}.dump());
      child_->finish(10000);
    }
    if (reader_.joinable()) reader_.join();
    {
      std::lock_guard lock(mu_);
      report_["errors"] = errors_;
      int damaged = 0;
      for (const auto& f : frames_) damaged += f.value("ok", false) ? 0 : 1;
      report_["damagedFrames"] = damaged;
    }
    std::printf("%s\n", report_.dump().c_str());
    std::fflush(stdout);
    return code;
  }

  Args args_;
  std::unique_ptr<pontis::testing::LineChild> child_;
  std::thread reader_;
  std::mutex mu_;
  std::shared_ptr<pontis::webrtc::Peer> peer_;
  std::vector<std::string> inputs_;
  std::vector<Json> relayInputs_, frames_, events_;
  std::vector<std::string> errors_;
  bool ready_ = false;
  std::atomic<bool> answered_{false}, peerGone_{false};
  std::atomic<int> iceBeforeAnswer_{0};
  pontis::core::OneShot opened_, closed_;
  Clock::time_point closedAt_;
  uint32_t seq_ = 0;
  Json report_ = Json::object();
};

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; i++) {
    const std::string s = argv[i];
    auto val = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (s == "--peer")
      a.peer = val();
    else if (s == "--scenario")
      a.scenario = val();
    else if (s == "--audio")
      a.audio = true;
    else if (s == "--early")
      a.early = true;
    else if (s == "--frame-bytes")
      a.frameBytes = std::stoul(val());
    else if (s == "--fps")
      a.fps = std::stoi(val());
    else if (s == "--seconds")
      a.seconds = std::stod(val());
  }
  return Driver(a).run();
}
