// A peer's first handshake packets (C0 + C1 at the server, S0 + S1 at the client), answered
// with the packets built from them.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mcore/fuzz_support.h"
#include "mrtmp/rtmp_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    uint8_t in[1 + rtmp_handshake_packet_size] = {};
    memcpy(in, data, size < sizeof in ? size : sizeof in);
    uint8_t b0, b1[rtmp_handshake_packet_size], b2[rtmp_handshake_packet_size];
    if (rtmp_handshake *srv = rtmp__handshake_create()) {
        if (rtmp__handshake_update_C0C1(srv, in) == 0) {
            rtmp__handshake_build_S0S1(srv, &b0, b1);
            rtmp__handshake_build_S2(srv, b2);
        }
        rtmp__handshake_destroy(srv);
    }
    if (rtmp_handshake *cli = rtmp__handshake_create()) {
        rtmp__handshake_build_C0C1(cli, &b0, b1);
        if (rtmp__handshake_update_S0S1(cli, in) == 0) rtmp__handshake_build_C2(cli, b2);
        rtmp__handshake_destroy(cli);
    }
    return 0;
}
