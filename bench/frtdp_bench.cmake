# The rtdp family end to end: the camera stand-in library, the family, and netlab for the namespace path.
target_link_libraries(${name} PRIVATE frtdp rtdp_peer mmedia mp2pex netlab)
# And the mutp family on loopback, with the test camera of its tests (a header that uses GoogleTest).
find_package(GTest REQUIRED)
target_link_libraries(${name} PRIVATE fmutp mutp GTest::gtest)
