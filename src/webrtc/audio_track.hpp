// The peer's optional send-only PCMU track: a transceiver on webrtcbin fed
// from an appsrc, which carries samples only when someone writes them.
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "webrtc/gst_fwd.hpp"

namespace pontis::webrtc {

// Adds the track to webrtcbin inside `pipeline`; answers the appsrc to write into.
core::Result<GstElement*> addAudioTrack(GstElement* pipeline, GstElement* webrtcbin);

// Pushes one 20 ms mu-law sample into the track's appsrc.
core::Status pushAudioSample(GstElement* appsrc, std::string_view sample);

}  // namespace pontis::webrtc
