# The WebRTC peer on GStreamer's webrtcbin, as its own library (pontis_webrtc).
pkg_check_modules(PONTIS_GST REQUIRED IMPORTED_TARGET gstreamer-1.0 gstreamer-webrtc-1.0 gstreamer-sdp-1.0)

pontis_module(webrtc
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/peer.cpp ${CMAKE_CURRENT_LIST_DIR}/audio_feeder.cpp
          ${CMAKE_CURRENT_LIST_DIR}/sdp_edits.cpp ${CMAKE_CURRENT_LIST_DIR}/ice_config.cpp
          ${CMAKE_CURRENT_LIST_DIR}/candidate_init.cpp ${CMAKE_CURRENT_LIST_DIR}/sctp_packet.cpp
  DEPS pontis_core)
target_link_libraries(pontis_webrtc PRIVATE PkgConfig::PONTIS_GST)
