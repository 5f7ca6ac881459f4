# A live stream over mutp through a shaped uplink: the camera program (rtdp_peer) in netlab
# namespaces, the engine with the program's families in this process.
target_link_libraries(${name} PRIVATE fmutp mmec rtdp_peer netlab)
add_dependencies(${name} rtdp_peer_bin)
target_compile_definitions(${name} PRIVATE RTDP_PEER_PATH="$<TARGET_FILE:rtdp_peer_bin>")
