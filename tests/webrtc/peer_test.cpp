// The worker's peer in this process (offer, candidates, result codes), and
// against two independent answering peers, each inside a network namespace the
// test creates: python3-aiortc, and the viewer page in Debian's Chromium.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/prerequisite.hpp"
#include "webrtc/peer.hpp"

namespace {

using Json = nlohmann::json;
using pontis::worker::SendResult;
using ::testing::HasSubstr;
using ::testing::Not;

struct Emitted {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
  void add(std::string_view ev, const std::string& rec) {
    std::lock_guard lock(mu);
    events.emplace_back(ev, rec);
  }
  std::vector<std::pair<std::string, std::string>> all() {
    std::lock_guard lock(mu);
    return events;
  }
};

// Builds options whose emit callback records every event into out and always succeeds; out is
// captured by reference, so it must outlive the peer. Every emitted record is expected to carry
// the session id "s-1".
pontis::webrtc::PeerOptions localOptions(Emitted& out, bool audio) {
  pontis::webrtc::PeerOptions o;
  o.emit = [&out](std::string_view ev, const std::string& rec) -> pontis::core::Status {
    out.add(ev, rec);
    return pontis::core::ok();
  };
  o.sessionId = "s-1";
  o.audio = audio;
  return o;
}

// Runs once with audio and once without. Each run checks that the offer is the first event, that
// it equals offerSdp(), and that it carries the data channel edits. With audio it also checks for
// the sendonly PCMU section and its msid. Without audio, writeAudio is a no-op that still reports
// success.
TEST(PeerLocal, OfferGoesOutAtOnceWithTheEditsWebrtcbinLacks) {
  for (bool audio : {false, true}) {
    SCOPED_TRACE(audio ? "audio" : "no audio");
    Emitted out;
    auto peer = pontis::webrtc::newPeer(localOptions(out, audio));
    ASSERT_TRUE(peer) << peer.error().message();
    const auto events = out.all();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].first, "rtc.offer");
    const auto offer = Json::parse(events[0].second);
    EXPECT_EQ(offer["session_id"], "s-1");
    const std::string sdp = offer["sdp"];
    EXPECT_EQ(sdp, (*peer)->offerSdp());
    EXPECT_THAT(sdp, HasSubstr("m=application"));
    EXPECT_THAT(sdp, HasSubstr("a=max-message-size:262144"));
    if (audio) {
      EXPECT_THAT(sdp, HasSubstr("m=audio"));
      EXPECT_THAT(sdp, HasSubstr("PCMU/8000"));
      EXPECT_THAT(sdp, HasSubstr("a=sendonly"));
      EXPECT_THAT(sdp, HasSubstr("a=msid:pontis audio"));
      EXPECT_EQ((*peer)->audioCodec(), "pcmu");
      EXPECT_TRUE((*peer)->hasAudio());
    } else {
      EXPECT_THAT(sdp, Not(HasSubstr("m=audio")));
      EXPECT_EQ((*peer)->audioCodec(), "");
      EXPECT_FALSE((*peer)->hasAudio());
      EXPECT_TRUE((*peer)->writeAudio(std::string(160, '\x7f')));  // nothing to write to
    }
    // Nothing may be sent before the channel opens, whatever the size.
    EXPECT_EQ((*peer)->sendFrame("x"), SendResult::kNotOpen);
    // 300000 bytes is above the offered max-message-size of 262144, so kNotOpen here rather than
    // kTooLarge shows that the open state is checked before the size.
    EXPECT_EQ((*peer)->sendFrame(std::string(300000, 'x')), SendResult::kNotOpen);
    (*peer)->close();
    (*peer)->close();
    // close was called twice just above; the second call must not fail, and the peer must then
    // report itself not open.
    EXPECT_FALSE((*peer)->open());
  }
}

TEST(PeerLocal, LocalCandidatesFollowTheOfferInCandidateInitForm) {
  Emitted out;
  auto peer = pontis::webrtc::newPeer(localOptions(out, false));
  ASSERT_TRUE(peer) << peer.error().message();
  // Host candidates of this machine's interfaces; loopback alone gives none.
  for (int i = 0; i < 100 && out.all().size() < 2; i++) usleep(20000);
  const auto events = out.all();
  PONTIS_REQUIRE(events.size() >= 2, "no network interface to gather a candidate on");
  ASSERT_EQ(events[0].first, "rtc.offer");
  for (size_t i = 1; i < events.size(); i++) {
    ASSERT_EQ(events[i].first, "rtc.ice");
    const auto rec = Json::parse(events[i].second);
    EXPECT_EQ(rec["session_id"], "s-1");
    // The record's candidate field is JSON text in RTCIceCandidateInit form, so it is parsed a
    // second time.
    const auto c = Json::parse(rec["candidate"].get<std::string>());
    EXPECT_THAT(c["candidate"].get<std::string>(), ::testing::StartsWith("candidate:"));
    // With no audio there is only the application section, so its index is 0. Its sdpMid and
    // usernameFragment must match the a=mid and a=ice-ufrag lines of that offer.
    EXPECT_EQ(c["sdpMLineIndex"], 0);
    EXPECT_THAT((*peer)->offerSdp(), HasSubstr("a=mid:" + c["sdpMid"].get<std::string>() + "\r\n"));
    EXPECT_FALSE(c["usernameFragment"].get<std::string>().empty());
    EXPECT_THAT((*peer)->offerSdp(), HasSubstr("a=ice-ufrag:" + c["usernameFragment"].get<std::string>()));
  }
}

// handleIce refuses text that is not JSON, a JSON array, and a candidate string with an embedded
// CRLF plus an extra attribute, and none of these is queued. A well-formed candidate that arrives
// before any answer is queued, so remoteQueued becomes 1.
TEST(PeerLocal, BadSignallingIsRefusedAndNothingIsQueued) {
  Emitted out;
  auto peer = pontis::webrtc::newPeer(localOptions(out, false));
  ASSERT_TRUE(peer) << peer.error().message();
  auto& p = **peer;
  EXPECT_FALSE(p.handleIce("candidate:1 1 udp 1 10.0.0.1 9 typ host"));  // not JSON
  EXPECT_FALSE(p.handleIce("[1,2]"));
  EXPECT_FALSE(p.handleIce(R"({"candidate":"candidate:1 1 udp 1 10.0.0.1 9 typ host\r\na=x","sdpMid":"0"})"));
  EXPECT_EQ(p.counters().remoteQueued, 0u);
  ASSERT_TRUE(p.handleIce(
      R"({"candidate":"candidate:1 1 udp 2122260223 10.0.0.1 9 typ host","sdpMid":"0","sdpMLineIndex":0})"));
  EXPECT_EQ(p.counters().remoteQueued, 1u);
  EXPECT_FALSE(p.handleAnswer("this is not SDP"));
  // The queued candidate stays queued because the answer did not parse.
  EXPECT_EQ(p.counters().remoteFromQueue, 0u);  // a failed answer applies nothing
}

TEST(PeerLocal, ThePeerIsHandedOverBeforeItsOfferGoesOut) {
  Emitted out;
  auto o = localOptions(out, false);
  std::shared_ptr<pontis::webrtc::Peer> early;
  // Starts at 99 so that a beforeOffer that is never called fails the check below.
  size_t emittedBefore = 99;
  o.beforeOffer = [&](const std::shared_ptr<pontis::webrtc::Peer>& p) {
    early = p;
    emittedBefore = out.all().size();
  };
  auto peer = pontis::webrtc::newPeer(std::move(o));
  ASSERT_TRUE(peer) << peer.error().message();
  EXPECT_EQ(early, *peer);
  EXPECT_EQ(emittedBefore, 0u);
}

// A failing emit makes newPeer itself fail, and the emit error is prefixed with "emit rtc.offer:
// ".
TEST(PeerLocal, AFailedOfferSendFailsTheSetUp) {
  pontis::webrtc::PeerOptions o;
  o.emit = [](std::string_view, const std::string&) -> pontis::core::Status {
    return pontis::core::fail("not connected");
  };
  auto peer = pontis::webrtc::newPeer(std::move(o));
  ASSERT_FALSE(peer);
  EXPECT_EQ(peer.error().message(), "emit rtc.offer: not connected");
}

// ---- against real peers ------------------------------------------------------

std::string run(const std::string& cmd, int* status = nullptr) {
  // Returns the command's stdout, read in 64 KiB chunks. If popen fails, the result is empty and
  // *status is left as it was, so callers start st at -1.
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // pclose returns the raw wait status, so 0 means the command exited with 0.
  const int st = pclose(f);
  if (status) *status = st;
  return out;
}

// A network namespace with a veth pair on private addresses: Chromium gathers
// no loopback candidates, and nothing here can leave the machine.
class Netns {
 public:
  Netns() {
    std::random_device rd;
    const unsigned r = rd();
    name_ = "pontis-rtc-" + std::to_string(r % 1000000);
    const std::string net = "10.213." + std::to_string(r % 250 + 1) + ".";
    int st = -1;
    run("ip netns add " + name_ + " 2>&1", &st);
    // ok_ is set only once the namespace exists; any failing setup step below clears it again.
    // name_ is already set, so the destructor still tries to delete the namespace.
    if (st != 0) return;
    ok_ = true;
    const std::string ip = "ip -n " + name_ + " ";
    // Both ends of the veth pair stay inside the namespace, at .1 and .2, so the two peers can
    // reach each other without loopback.
    for (const std::string& c : {ip + "link set lo up", ip + "link add rtc0 type veth peer name rtc1",
                                 ip + "addr add " + net + "1/24 dev rtc0", ip + "addr add " + net + "2/24 dev rtc1",
                                 ip + "link set rtc0 up", ip + "link set rtc1 up",
                                 // Chromium only gathers on the interface of a default route.
                                 ip + "route add default dev rtc0"}) {
      run(c + " 2>&1", &st);
      if (st != 0) ok_ = false;
    }
  }
  ~Netns() {
    if (!name_.empty()) run("ip netns del " + name_ + " 2>/dev/null");
  }
  bool ok() const { return ok_; }
  // Runs the scenario driver given by PONTIS_RTC_DRIVER inside the namespace and returns its last
  // JSON line.
  Json drive(const std::string& args) { return lastJson(PONTIS_RTC_DRIVER " " + args); }
  // Runs the command inside and reads the JSON object on its last line.
  Json lastJson(const std::string& cmd) {
    const std::string out = run("ip netns exec " + name_ + " " + cmd + " 2>/dev/null");
    // The search starts one character before the end so that a trailing newline does not yield an
    // empty last line. For example, "x\n{…}\n" gives "{…}\n", and the JSON parser skips the
    // trailing whitespace.
    const auto nl = out.rfind('\n', out.size() > 1 ? out.size() - 2 : 0);
    const std::string last = nl == std::string::npos ? out : out.substr(nl + 1);
    // Parsing with exceptions off yields a discarded value on bad input. The whole output is then
    // returned under "error", which the tests check for.
    Json r = Json::parse(last, nullptr, false);
    return r.is_discarded() ? Json{{"error", "no report: " + out}} : r;
  }

 private:
  std::string name_;
  bool ok_ = false;
};

bool havePeer(const std::string& peer) {
  // aiortc counts as installed when the import prints nothing. The Chromium viewer needs both an
  // executable /usr/bin/chromium and node on PATH.
  if (peer == "aiortc") return run("/usr/bin/python3 -c 'import aiortc' 2>&1").empty();
  return access("/usr/bin/chromium", X_OK) == 0 && run("command -v node").size() > 0;
}

class PeerAgainst : public ::testing::TestWithParam<std::string> {
 protected:
  // Skips unless the test runs as root, the peer is installed and the namespace came up. Each call
  // builds a fresh namespace. It then checks the fields every scenario reports. The -1 defaults
  // make a missing field fail instead of passing.
  void drive(const std::string& args, Json& r) {
    PONTIS_REQUIRE(getuid() == 0, "network namespaces need root");
    PONTIS_REQUIRE(havePeer(GetParam()), GetParam() + " is not installed");
    Netns ns;
    PONTIS_REQUIRE(ns.ok(), "ip netns is not permitted here");
    r = ns.drive("--peer " + GetParam() + " " + args);
    EXPECT_FALSE(r.contains("error")) << r.dump(2);
    EXPECT_EQ(r.value("errors", Json::array()), Json::array()) << r.dump(2);
    EXPECT_EQ(r.value("damagedFrames", -1), 0);
    EXPECT_EQ(r.value("notOpenBefore", -1), 1);
  }
};

TEST_P(PeerAgainst, FramesInputBackPressureAndCloseWithEarlyCandidates) {
  Json r;
  // --early sends candidates before the answer. The counts below show that all of them were queued
  // and every queued one was applied once the answer arrived.
  drive("--scenario basic --early", r);
  if (HasFatalFailure() || IsSkipped() || r.contains("error")) return;
  SCOPED_TRACE(r.dump(2));

  // Candidates sent before the answer were held and applied after it.
  const auto& c = r["candidates"];
  EXPECT_GT(c["beforeAnswer"].get<int>(), 0);
  EXPECT_EQ(c["queued"], c["beforeAnswer"]);
  EXPECT_EQ(c["fromQueue"], c["queued"]);
  EXPECT_GT(c["local"].get<int>(), 0);

  for (const auto& f : r["frames"]) {
    // Only each frame's last try must succeed, arrive and be intact; earlier tries in the report
    // may have failed.
    const auto& last = f["tries"].back();
    EXPECT_EQ(last["result"], 0) << f;
    EXPECT_TRUE(last["arrived"].get<bool>() && last["intact"].get<bool>()) << f;
  }
  // The report gives the result code as an integer, so it is compared with the enum's underlying
  // value.
  EXPECT_EQ(r["tooLarge"], static_cast<int>(SendResult::kTooLarge));

  // Input from the peer, in order, as the peer sent it.
  ASSERT_EQ(r["input"].size(), 3u);
  EXPECT_EQ(r["input"][0]["kind"], "mouse");
  EXPECT_EQ(r["input"][0]["mouse"]["type"], "click");
  EXPECT_EQ(r["input"][0]["mouse"]["x"], 5);
  EXPECT_EQ(r["input"][0]["mouse"]["y"], 7);
  EXPECT_EQ(r["input"][1]["kind"], "keyboard");
  EXPECT_EQ(r["input"][1]["key"]["key"], "a");
  EXPECT_EQ(r["input"][2]["kind"], "sas");

  // 250 KiB frames faster than they drain: some go, the rest are dropped, none fall back.
  const auto& bp = r["backPressure"];
  EXPECT_GT(bp["sent"].get<int>(), 0);
  EXPECT_GT(bp["bpDrops"].get<int>(), 0);
  EXPECT_EQ(bp["p2pFallbacks"], 0);

  // The peer closes: the next frame goes back to the relay.
  const auto& cl = r["close"];
  EXPECT_TRUE(cl["closed"].get<bool>());
  // The close must be noticed within 5000 ms. The single fallback counted afterwards is the one
  // frame sent through the relay instead of the peer.
  EXPECT_LT(cl["ms"].get<double>(), 5000);
  EXPECT_FALSE(cl["open"].get<bool>());
  EXPECT_EQ(cl["after"]["p2pFallbacks"], 1);

  const auto& offer = r["offer"];
  EXPECT_FALSE(offer["audioMLine"].get<bool>());
  EXPECT_EQ(offer["audioCodec"], "");
  EXPECT_TRUE(offer["maxMessageSize"].get<bool>());

  // Only the viewer page reports its status text and what it received over the relay after the
  // close. No input may arrive on the data channel once the peer has closed.
  if (GetParam() == "viewer") {
    EXPECT_THAT(r["statusWhileOpen"].get<std::string>(), HasSubstr("path: webrtc"));
    const auto& after = r["relayAfterClose"];
    EXPECT_EQ(after["frame"]["path"], "relay");
    EXPECT_TRUE(after["frame"]["ok"].get<bool>());
    EXPECT_EQ(after["input"]["event"], "input.mouse");
    EXPECT_EQ(after["dataChannelInput"], 0);
    EXPECT_THAT(after["status"].get<std::string>(), HasSubstr("path: relay"));
    EXPECT_THAT(after["status"].get<std::string>(), HasSubstr("rtc: closed"));
  }
}

TEST_P(PeerAgainst, AudioTrackOnlyWhenAsked) {
  // Each pass runs its own scenario in its own namespace. The first failure or skip returns and
  // abandons the remaining pass.
  for (bool audio : {true, false}) {
    SCOPED_TRACE(audio ? "audio" : "no audio");
    Json r;
    drive(std::string("--scenario audio") + (audio ? " --audio" : ""), r);
    if (HasFatalFailure() || IsSkipped() || r.contains("error")) return;
    const auto& offer = r["offer"];
    EXPECT_EQ(offer["audioMLine"].get<bool>(), audio) << r.dump(2);
    EXPECT_EQ(offer["pcmu"].get<bool>(), audio);
    EXPECT_EQ(offer["msid"].get<bool>(), audio);
    EXPECT_EQ(offer["audioCodec"], audio ? "pcmu" : "");
    const auto& tracks = offer["peerTracks"];
    // The answering peer sees exactly one track when audio was asked for and none otherwise. Only
    // the viewer reports the track's stream ids, which come from the a=msid edit.
    ASSERT_EQ(tracks.size(), audio ? 1u : 0u) << r.dump(2);
    if (audio) {
      EXPECT_EQ(tracks[0]["kind"], "audio");
      if (GetParam() == "viewer") {
        EXPECT_EQ(tracks[0]["streams"], Json::array({"pontis"}));
      }
    }
    // Candidates trickled after the answer are applied at once.
    if (GetParam() == "aiortc") {
      EXPECT_GT(r["candidates"]["direct"].get<int>(), 0);
    }
  }
}

TEST_P(PeerAgainst, AVanishedPeerCountsAsClosedWithinThirtySeconds) {
  Json r;
  // The peer stops answering without closing. The worker's liveness check must declare the channel
  // closed within 30000 ms, and exactly once.
  drive("--scenario vanish --frame-bytes 30000", r);
  if (HasFatalFailure() || IsSkipped() || r.contains("error")) return;
  EXPECT_TRUE(r["openAfterIdle"].get<bool>()) << r.dump(2);
  const auto& v = r["vanish"];
  EXPECT_TRUE(v["detected"].get<bool>()) << r.dump(2);
  EXPECT_LE(v["ms"].get<double>(), 30000) << r.dump(2);
  EXPECT_EQ(v["livenessClosures"], 1);
  EXPECT_FALSE(v["open"].get<bool>());
  EXPECT_GT(v["before"]["sent"].get<int>(), 0);
}

#ifdef PONTIS_BINARY
// The worker process with its peer, behind the stand-in service, on an Xvfb screen.
TEST(WorkerWithPeer, ViewerGetsFramesPeerToPeerThenOverTheRelay) {
  PONTIS_REQUIRE(getuid() == 0, "network namespaces need root");
  PONTIS_REQUIRE(havePeer("viewer") && !run("command -v Xvfb").empty(), "Chromium, node or Xvfb missing");
  Netns ns;
  PONTIS_REQUIRE(ns.ok(), "ip netns is not permitted here");
  // The node script drives the built worker binary given by PONTIS_BINARY inside the namespace,
  // and its last output line is read as the report.
  const Json r = ns.lastJson("node " PONTIS_RTC_TEST_DIR "/worker_smoke.mjs " PONTIS_BINARY);
  SCOPED_TRACE(r.dump(2));
  ASSERT_FALSE(r.contains("error"));
  EXPECT_TRUE(r["p2p"].get<bool>());
  EXPECT_TRUE(r["relayAfterClose"].get<bool>());
  EXPECT_TRUE(r["workerRunning"].get<bool>());
  EXPECT_EQ(r["stats"]["badFrames"], 0);
  EXPECT_EQ(r["stats"]["decodeErrors"], 0);
}
#endif

// Each value is passed to the driver as --peer, and the lambda gives the two instances readable
// names.
INSTANTIATE_TEST_SUITE_P(Peers, PeerAgainst, ::testing::Values("aiortc", "viewer"),
                         [](const auto& info) { return info.param == "viewer" ? "ChromiumViewer" : "Aiortc"; });

}  // namespace
