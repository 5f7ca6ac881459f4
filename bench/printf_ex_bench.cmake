# The logger benchmark has its own main (it sets the logger's environment before the first
# line), so it links the benchmark library without benchmark_main; spdlog is the peer.
find_package(spdlog REQUIRED)
set_property(TARGET ${name} PROPERTY LINK_LIBRARIES mcore benchmark::benchmark spdlog::spdlog)
