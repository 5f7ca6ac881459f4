# A home's cameras recorded by our engine beside one ffmpeg per camera. The cameras are GStreamer's
# RTSP server (gst_rtsp_peer); the engine runs in this program, started again as a child. Own main.
add_dependencies(${name} gst_rtsp_peer)
target_compile_definitions(${name} PRIVATE GST_RTSP_PEER="$<TARGET_FILE:gst_rtsp_peer>")
set_property(TARGET ${name} PROPERTY LINK_LIBRARIES mmec mplaylist mcore benchmark::benchmark)
