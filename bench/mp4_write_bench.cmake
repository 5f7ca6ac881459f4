# Our MP4 writer; the peer (ffmpeg's remux with -c copy) runs as the command-line tool.
target_link_libraries(${name} PRIVATE mmp4)
