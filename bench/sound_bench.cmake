# Peer for the processor's figures: the speexdsp calls made directly. Own main (ratio lines).
set_property(TARGET ${name} PROPERTY LINK_LIBRARIES mdsp maud_process platform_audio mcore benchmark::benchmark)
