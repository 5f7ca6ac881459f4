# The H.264 channels through the test kit's source; the peers are the ffmpeg and x264 programs.
# Own main (the figures beside the peers').
set_property(TARGET ${name} PROPERTY LINK_LIBRARIES fh264 mmedia_testkit rtdp_peer mmedia mcore benchmark::benchmark)
