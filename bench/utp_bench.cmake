# The utp tunnel beside rtdp and TCP: the namespace path runs rtdp_peer in netlab namespaces.
target_link_libraries(${name} PRIVATE mutp mp2pex netlab)
add_dependencies(${name} rtdp_peer_bin)
target_compile_definitions(${name} PRIVATE RTDP_PEER_PATH="$<TARGET_FILE:rtdp_peer_bin>")
