/*
 * Builds the runtime a session starts from: the system desktop, plus the WebRTC peer backend when
 * compiled in.
 */
#include "host/worker_process/session_runtime.hpp"

#ifdef PONTIS_HAVE_WEBRTC
#include "webrtc/peer.hpp"
#endif

namespace pontis::host {

SessionRuntime systemSessionRuntime() {
  SessionRuntime rt;
  rt.env.desktop = platform::Desktop::system();
#ifdef PONTIS_HAVE_WEBRTC
  rt.plugins.peers = webrtc::webrtcBackend();
#endif
  return rt;
}

}  // namespace pontis::host
