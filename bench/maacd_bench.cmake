# Peer for the AAC decoding figures: libavcodec's AAC decoders.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBAVCODEC REQUIRED IMPORTED_TARGET libavcodec libavutil)
target_link_libraries(${name} PRIVATE maacd PkgConfig::LIBAVCODEC)
