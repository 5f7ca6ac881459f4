// rtmp_client: plays an RTMP stream into an FLV file, or publishes an FLV file.
//
//   rtmp_client play URL [--out out.flv] [--duration-ms N] [--count N] [--stall AT_MS:FOR_MS]
//                        [--recv-buf BYTES] [--timeout-ms N]
//   rtmp_client publish URL in.flv [--loop] [--duration-ms N] [--timeout-ms N]
//
// Exit status 0 on success; 1 with "error: <reason>" on standard error otherwise (a refused
// publish names the peer's status code).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/rtmp/rtmp_peer.h"

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: rtmp_client play|publish URL ...\n");
        return 2;
    }
    rtmp_peer::client_options opt;
    const std::string mode = argv[1];
    opt.url = argv[2];
    opt.publish = mode == "publish";
    int i = 3;
    if (opt.publish) {
        if (argc < 4) return 2;
        opt.file = argv[i++];
    }
    for (; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--out")
            opt.file = next();
        else if (a == "--duration-ms")
            opt.duration_ms = std::atoll(next().c_str());
        else if (a == "--count")
            opt.count = std::atoi(next().c_str());
        else if (a == "--loop")
            opt.loop = true;
        else if (a == "--recv-buf")
            opt.recv_buf = std::strtoull(next().c_str(), nullptr, 10);
        else if (a == "--timeout-ms")
            opt.timeout_ms = std::atoll(next().c_str());
        else if (a == "--stall") {
            std::string v = next();
            auto colon = v.find(':');
            if (colon == std::string::npos) return 2;
            opt.stall_at_ms = std::atoll(v.substr(0, colon).c_str());
            opt.stall_ms = std::atoll(v.substr(colon + 1).c_str());
        } else {
            std::fprintf(stderr, "rtmp_client: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    const auto r = rtmp_peer::run_client(opt);
    std::printf("messages=%lu video=%lu audio=%lu bytes=%lu\n", r.messages, r.video, r.audio, r.bytes);
    if (!r.ok) {
        std::fprintf(stderr, "error: %s\n", r.error.empty() ? "failed" : r.error.c_str());
        return 1;
    }
    return 0;
}
