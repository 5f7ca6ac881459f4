# Runs the app (mlibcam --live), the demo camera program and the stand-in service as processes,
# beside ffplay. Own main (ours beside the peer's).
if(TARGET mlibcam AND TARGET cloud_stub_server AND TARGET rtdp_peer_bin)
  add_dependencies(${name} mlibcam cloud_stub_server rtdp_peer_bin)
  target_compile_definitions(${name} PRIVATE MLIBCAM="$<TARGET_FILE:mlibcam>"
                                             CLOUD_STUB_SERVER="$<TARGET_FILE:cloud_stub_server>"
                                             RTDP_PEER="$<TARGET_FILE:rtdp_peer_bin>"
                                             LIVE_BENCH_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  set_property(TARGET ${name} PROPERTY LINK_LIBRARIES Threads::Threads)
else()
  set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
