# Peer for the AAC decoding figures: libavcodec's AAC decoders. Own main (ratio lines).
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBAVCODEC REQUIRED IMPORTED_TARGET libavcodec libavutil)
set_property(TARGET ${name} PROPERTY LINK_LIBRARIES maacd mcore benchmark::benchmark PkgConfig::LIBAVCODEC)
