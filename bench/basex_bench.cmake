# Peer for the Base64 figures: OpenSSL's EVP_EncodeBlock / EVP_DecodeBlock. Own main (ratio lines).
find_package(OpenSSL REQUIRED)
set_property(TARGET ${name} PROPERTY LINK_LIBRARIES mcore benchmark::benchmark OpenSSL::Crypto)

