# The RTSP family inside an engine (the other families stand-ins) beside GStreamer's RTSP server
# (gst_rtsp_peer); the publisher and the players are tools/rtsp's rtsp_client, run as processes.
# Own main (ours beside the peer's).
add_dependencies(${name} rtsp_client gst_rtsp_peer)
target_compile_definitions(${name} PRIVATE RTSP_CLIENT="$<TARGET_FILE:rtsp_client>"
                                           GST_RTSP_PEER="$<TARGET_FILE:gst_rtsp_peer>")
set_property(TARGET ${name} PROPERTY LINK_LIBRARIES frtsp mmec mmec_standin mcore benchmark::benchmark)
