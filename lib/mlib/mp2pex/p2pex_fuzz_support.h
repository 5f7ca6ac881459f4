// What the tunnel's fuzz targets share: a virtual clock, a filter that drops every datagram the
// instance sends, a peer's connect message, and the fuzzed instance's parameters (a local proxy on
// a system-chosen loopback port, named "fuzzed"). Only for fuzz targets.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "mp2pex/p2pex_internal.h"

namespace p2pex_fuzz {

inline uint64_t g_now = 5000000;

inline uint64_t virtual_clock(void *) {
    return g_now;
}

inline int64_t drop_sends(void *, p2pex_datagram *d) {
    return d->dir == p2pex_dir_send ? p2pex_filter_drop : p2pex_filter_pass;
}

// The first connect of a peer named `from` whose private address is `addr` (stamp 77).
inline std::vector<uint8_t> peer_connect(const std::string &from, p2pex_addr addr, uint32_t connected = 0) {
    std::vector<uint8_t> f(p2pex_frame_max);
    p2pex_connect_info ci{};
    ci.first_frag = 1;
    ci.from = from.data();
    ci.from_len = uint32_t(from.size());
    ci.stamp = 77;
    ci.connected = connected;
    ci.private_addr = addr;
    f.resize(size_t(p2pex_frame__build_connect(f.data(), f.size(), &ci)));
    p2pex_frame__seal(p2pex_proto_rtdp(), f.data(), f.size(), p2pex_msg_connect, p2pex_seq_none, false);
    return f;
}

// Seams on the virtual clock with every send dropped, and the parameters of the fuzzed instance
// on them; `seams` and `port` must outlive the instance's creation.
inline p2pex_param fuzzed_instance(p2pex_seams &seams, int64_t &port) {
    g_now = 5000000;
    seams = p2pex_seams{};
    seams.clock = virtual_clock;
    seams.filter = p2pex_filter{drop_sends, nullptr};
    seams.local_ip = 0x7F000001;
    seams.no_wait = 1;
    port = 0;
    p2pex_param prm{};
    prm.p2pid = len_str_of("fuzzed");
    prm.proxy_local = 1;
    prm.proxy_ip = 0x0100007F;  // 127.0.0.1 in network order
    prm.ports = &port;
    prm.port_counts = 1;
    prm.seams = &seams;
    return prm;
}

}  // namespace p2pex_fuzz
