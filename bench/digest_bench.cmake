# Peers for the digest figures: OpenSSL's EVP digests and zlib's crc32. Own main (ratio lines).
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
set_property(TARGET ${name} PROPERTY LINK_LIBRARIES mcore benchmark::benchmark OpenSSL::Crypto ZLIB::ZLIB)
