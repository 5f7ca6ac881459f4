# The RTMP family inside an engine (the other families stand-ins) beside nginx with its RTMP
# module; publisher and players are tools/rtmp's client, run as processes. The write latency
# feeds the family from a source of the graph's test kit.
target_link_libraries(${name} PRIVATE frtmp mmec mmec_standin mmedia_testkit)
add_dependencies(${name} rtmp_client)
target_compile_definitions(${name} PRIVATE RTMP_CLIENT="$<TARGET_FILE:rtmp_client>")
