# Runs tools/rtsp's server and load generator as processes beside GStreamer's RTSP server
# (gst_rtsp_peer). Own main (ours beside the peer's).
add_dependencies(${name} rtsp_serve rtsp_client gst_rtsp_peer)
target_compile_definitions(${name} PRIVATE RTSP_SERVE="$<TARGET_FILE:rtsp_serve>"
                                           RTSP_CLIENT="$<TARGET_FILE:rtsp_client>"
                                           GST_RTSP_PEER="$<TARGET_FILE:gst_rtsp_peer>")
set_property(TARGET ${name} PROPERTY LINK_LIBRARIES mcore benchmark::benchmark)
