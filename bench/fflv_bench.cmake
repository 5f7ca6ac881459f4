# The FLV1 and Nellymoser channels beside the ffmpeg program. Own main (the figures beside the
# peer's).
set_property(TARGET ${name} PROPERTY LINK_LIBRARIES fflv fnellymoser mmedia_testkit mmedia mcore benchmark::benchmark)
