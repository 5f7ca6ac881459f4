# The URL loader under test and libcurl itself as the peer.
find_package(CURL REQUIRED)
target_link_libraries(${name} PRIVATE platform CURL::libcurl)
