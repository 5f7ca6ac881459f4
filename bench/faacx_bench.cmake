# The AAC channels and codec wrappers beside libavcodec's AAC decoder and encoder (through its API).
# Own main (ratio lines).
find_package(PkgConfig REQUIRED)
pkg_check_modules(FAACX_BENCH_AV REQUIRED IMPORTED_TARGET libavcodec libavutil)
set_property(TARGET ${name} PROPERTY LINK_LIBRARIES faacx maacd maace mmedia_testkit mmedia mcore benchmark::benchmark
             PkgConfig::FAACX_BENCH_AV)
