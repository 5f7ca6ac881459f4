# The tunnel and its peer programs: the namespace path runs rtdp_peer in netlab namespaces; the
# loopback shares its body with the utp bench (tunnel_loopback.h).
target_link_libraries(${name} PRIVATE mp2pex mutp netlab)
add_dependencies(${name} rtdp_peer_bin)
target_compile_definitions(${name} PRIVATE RTDP_PEER_PATH="$<TARGET_FILE:rtdp_peer_bin>")
