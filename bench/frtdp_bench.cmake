# The rtdp family end to end: the camera stand-in library, the family, and netlab for the namespace path.
target_link_libraries(${name} PRIVATE frtdp rtdp_peer mmedia mp2pex netlab)
# And the mutp family, its camera the same library on the utp tunnel.
target_link_libraries(${name} PRIVATE fmutp mutp)
