# The media graph with its internals (allocation counts); the peer: GStreamer's core elements.
find_package(PkgConfig REQUIRED)
pkg_check_modules(GSTREAMER REQUIRED IMPORTED_TARGET gstreamer-1.0)
target_link_libraries(${name} PRIVATE mmedia PkgConfig::GSTREAMER)
