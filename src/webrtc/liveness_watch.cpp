#include "webrtc/liveness_watch.hpp"

#define GST_USE_UNSTABLE_API 1
#include <gst/gst.h>

#include <string>
#include <string_view>

#include "webrtc/sctp_packet.hpp"

namespace pontis::webrtc {

struct LivenessWatch::Counters {
  std::atomic<int64_t> unansweredSince{0};  // first packet out that needs an answer since the last one in
  std::atomic<uint64_t> packetsIn{0};
  std::atomic<uint64_t> packetsOut{0};
};

namespace {

using Counters = LivenessWatch::Counters;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool bufferNeedsAnswer(GstBuffer* buf) {
  GstMapInfo map;
  if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return false;
  const bool r = sctpNeedsAnswer(map.data, map.size);
  gst_buffer_unmap(buf, &map);
  return r;
}

std::string_view factoryName(GstElement* el) {
  GstElementFactory* f = gst_element_get_factory(el);
  return f ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)) : "";
}

void deleteCounters(gpointer p) { delete static_cast<std::shared_ptr<Counters>*>(p); }

GstPadProbeReturn probeIn(GstPad*, GstPadProbeInfo*, gpointer d) {
  auto& c = **static_cast<std::shared_ptr<Counters>*>(d);
  c.packetsIn++;
  c.unansweredSince.store(0);
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn probeOut(GstPad*, GstPadProbeInfo* info, gpointer d) {
  bool needs = false;
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    needs = bufferNeedsAnswer(GST_PAD_PROBE_INFO_BUFFER(info));
  } else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list) && !needs; i++) {
      needs = bufferNeedsAnswer(gst_buffer_list_get(list, i));
    }
  }
  if (needs) {
    auto& c = **static_cast<std::shared_ptr<Counters>*>(d);
    c.packetsOut++;
    int64_t none = 0;
    c.unansweredSince.compare_exchange_strong(none, nowNs());
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

LivenessWatch::LivenessWatch(std::chrono::milliseconds timeout)
    : timeout_(timeout), counters_(std::make_shared<Counters>()) {}

bool LivenessWatch::attachProbes(GstElement* webrtcbin, const core::Logger& log, const std::string& session) {
  bool attached = false;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtcbin));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* el = GST_ELEMENT(g_value_get_object(&item));
    const std::string_view name = factoryName(el);
    const bool in = name == "sctpdec";
    if (in || name == "sctpenc") {
      GstPad* pad = gst_element_get_static_pad(el, in ? "sink" : "src");
      if (pad) {
        gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          in ? probeIn : probeOut, new std::shared_ptr<Counters>(counters_), deleteCounters);
        gst_object_unref(pad);
        attached = true;
        log.debug("webrtc liveness probe", {{"session", session}, {"element", GST_ELEMENT_NAME(el)}});
      }
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return attached;
}

void LivenessWatch::reset() { counters_->unansweredSince.store(0); }

std::optional<std::chrono::nanoseconds> LivenessWatch::expired() const {
  const int64_t since = counters_->unansweredSince.load();
  if (since == 0) return std::nullopt;
  const auto silent = std::chrono::nanoseconds(nowNs() - since);
  if (silent <= timeout_) return std::nullopt;
  return silent;
}

uint64_t LivenessWatch::packetsIn() const { return counters_->packetsIn.load(); }
uint64_t LivenessWatch::packetsOut() const { return counters_->packetsOut.load(); }

}  // namespace pontis::webrtc
