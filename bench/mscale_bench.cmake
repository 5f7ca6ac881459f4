# Peer for the pixel-format figures: FFmpeg's libswscale. Own main (ratio lines). The engine
# (mmec) for its own conversion path.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SWSCALE REQUIRED IMPORTED_TARGET libswscale libavutil)
set_property(TARGET ${name} PROPERTY LINK_LIBRARIES mscale mmec mcore benchmark::benchmark PkgConfig::SWSCALE)
