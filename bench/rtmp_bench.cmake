# Runs tools/rtmp's server and client as processes beside nginx with its RTMP module.
add_dependencies(${name} rtmp_serve rtmp_client)
target_compile_definitions(${name} PRIVATE RTMP_SERVE="$<TARGET_FILE:rtmp_serve>"
                                           RTMP_CLIENT="$<TARGET_FILE:rtmp_client>")
