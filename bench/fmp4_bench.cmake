# The mp4 family with the graph's test kit (source and sink); the peer (ffmpeg's segment muxer with
# -c copy) runs as the command-line tool.
target_link_libraries(${name} PRIVATE fmp4 mmedia_testkit)
