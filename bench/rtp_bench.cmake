# The RTP layer with the elementary-stream reader of the RTSP tools; the peer: GStreamer's H.264
# payloader and depayloader, fed through appsrc and drained by appsink. Own main (ratio lines).
find_package(PkgConfig REQUIRED)
pkg_check_modules(GST_APP REQUIRED IMPORTED_TARGET gstreamer-app-1.0 gstreamer-1.0)
set_property(TARGET ${name} PROPERTY LINK_LIBRARIES mrtsp rtsp_tools mcore benchmark::benchmark PkgConfig::GST_APP)
