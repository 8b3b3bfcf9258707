// Forward names of the GStreamer types the peer's parts pass between them, so
// their headers stay free of GStreamer's own (slow to compile) headers.
#pragma once

struct _GstElement;
using GstElement = _GstElement;

namespace pontis::webrtc {}
