// The stand-in peer as a program; see rtdp_peer.h for its roles, options and output.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/rtdp_peer/rtdp_peer.h"

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    rtdp_peer_options opt;
    std::string error;
    if (rtdp_peer_parse(args, &opt, &error) != 0) {
        std::fprintf(
            stderr,
            "rtdp_peer: %s\n"
            "usage: rtdp_peer proxy --ip A --port P [--port P2] --id ID [--seconds N]\n"
            "       rtdp_peer node --id ID [--port P] [--register PROXY:PORT]\n"
            "                 [--connect PEERID --via PROXY:PORT | --to ADDR:PORT] [--reconnect N]\n"
            "                 [--local-ip A] [--seconds N] [--send BYTES [--backlog BYTES]] [--uniform]\n"
            "       rtdp_peer node --tcp --id ID (--port P | --to ADDR:PORT --send BYTES) [--seconds N]\n"
            "       rtdp_peer camera --id ID --port P [--ip A] [--relay ADDR:PORT] [--h264 FILE] [--adts "
            "FILE]\n"
            "                 [--samples N] [--fps F] [--loop] [--replay-seconds N] [--seconds N]\n"
            "                 [--talkback-out FILE]\n"
            "       rtdp_peer relay --id ID --port P [--ip A] (--source ADDR:PORT | --sink ADDR:PORT | "
            "--camera ID)\n"
            "                 [--seconds N]\n"
            "       rtdp_peer ROLE --proto utp ...   any role on the utp tunnel (mutp texts and records)\n",
            error.c_str());
        return 2;
    }
    return rtdp_peer_run(opt);
}
