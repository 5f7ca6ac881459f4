# Peer for the pixel-format figures: FFmpeg's libswscale. Own main (ratio lines).
find_package(PkgConfig REQUIRED)
pkg_check_modules(SWSCALE REQUIRED IMPORTED_TARGET libswscale libavutil)
set_property(TARGET ${name} PROPERTY LINK_LIBRARIES mscale mcore benchmark::benchmark PkgConfig::SWSCALE)
