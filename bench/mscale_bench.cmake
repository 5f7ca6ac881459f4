# Peer for the pixel-format figures: FFmpeg's libswscale.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SWSCALE REQUIRED IMPORTED_TARGET libswscale libavutil)
target_link_libraries(${name} PRIVATE mscale PkgConfig::SWSCALE)
