#include "webrtc/audio_track.hpp"

#define GST_USE_UNSTABLE_API 1
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <string>

namespace pontis::webrtc {

// A send-only PCMU transceiver fed from an appsrc; it carries samples only when
// someone writes them.
core::Result<GstElement*> addAudioTrack(GstElement* pipe, GstElement* webrtc) {
  GstCaps* rtp = gst_caps_from_string("application/x-rtp,media=audio,encoding-name=PCMU,clock-rate=8000,payload=0");
  GstPadTemplate* tmpl = gst_element_get_pad_template(webrtc, "sink_%u");
  GstPad* sink = gst_element_request_pad(webrtc, tmpl, "sink_0", rtp);
  if (!sink) {
    gst_caps_unref(rtp);
    return std::unexpected(core::Error("webrtc: audio track: no sink pad"));
  }
  GstWebRTCRTPTransceiver* tr = nullptr;
  g_object_get(sink, "transceiver", &tr, nullptr);
  if (tr) {
    g_object_set(tr, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", rtp, nullptr);
    gst_object_set_name(GST_OBJECT(tr), "audio");  // webrtcbin names the msid track after the transceiver
    gst_object_unref(tr);
  }
  g_object_set(sink, "msid", "pontis", nullptr);
  gst_caps_unref(rtp);

  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  GstElement* pay = gst_element_factory_make("rtppcmupay", nullptr);
  if (!src || !pay) {
    if (src) gst_object_unref(src);
    if (pay) gst_object_unref(pay);
    gst_object_unref(sink);
    return std::unexpected(
        core::Error("webrtc: audio track: appsrc or rtppcmupay missing (gstreamer1.0-plugins-good)"));
  }
  GstCaps* raw = gst_caps_from_string("audio/x-mulaw,rate=8000,channels=1");
  g_object_set(src, "caps", raw, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, nullptr);
  gst_caps_unref(raw);
  g_object_set(pay, "pt", 0, nullptr);
  gst_bin_add_many(GST_BIN(pipe), src, pay, nullptr);
  GstPad* paySrc = gst_element_get_static_pad(pay, "src");
  const bool linked = gst_element_link(src, pay) && gst_pad_link(paySrc, sink) == GST_PAD_LINK_OK;
  gst_object_unref(paySrc);
  gst_object_unref(sink);
  if (!linked) return std::unexpected(core::Error("webrtc: audio track: link failed"));
  return src;
}

core::Status pushAudioSample(GstElement* appsrc, std::string_view sample) {
  GstBuffer* buf = gst_buffer_new_memdup(sample.data(), sample.size());
  GST_BUFFER_DURATION(buf) = 20 * GST_MSECOND;
  GstFlowReturn flow = GST_FLOW_OK;
  g_signal_emit_by_name(appsrc, "push-buffer", buf, &flow);
  gst_buffer_unref(buf);
  if (flow != GST_FLOW_OK) return core::fail(std::string("webrtc: audio sample: ") + gst_flow_get_name(flow));
  return core::ok();
}

}  // namespace pontis::webrtc
