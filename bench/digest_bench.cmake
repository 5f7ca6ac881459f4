# Peers for the digest figures: OpenSSL's EVP digests and zlib's crc32.
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
target_link_libraries(${name} PRIVATE OpenSSL::Crypto ZLIB::ZLIB)
