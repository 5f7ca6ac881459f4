# Peer for the Base64 figures: OpenSSL's EVP_EncodeBlock / EVP_DecodeBlock.
find_package(OpenSSL REQUIRED)
target_link_libraries(${name} PRIVATE OpenSSL::Crypto)
