// The stand-in peer as a program; see rtdp_peer.h for its roles, options and output.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/rtdp_peer/rtdp_peer.h"

namespace {

// Stands apart from the option list since two places print it: help() on standard output and
// main() on standard error after a bad command line. Both pass it as an argument to %s, so a
// percent sign in it would print as it stands.
const char kUsage[] =
    "usage: rtdp_peer proxy --ip A --port P [--port P2] --id ID [--seconds N]\n"
    "       rtdp_peer node --id ID [--port P] [--register PROXY:PORT]\n"
    "                 [--connect PEERID --via PROXY:PORT | --to ADDR:PORT] [--reconnect N]\n"
    "                 [--local-ip A] [--seconds N] [--send BYTES [--backlog BYTES]] [--uniform]\n"
    "                 [--links N] [--forward PEERID[,ack]]\n"
    "       rtdp_peer node --tcp --id ID (--port P | --to ADDR:PORT --send BYTES) [--seconds N]\n"
    "       rtdp_peer camera --id ID --port P [--ip A] [--relay ADDR:PORT] [--h264 FILE] [--adts FILE]\n"
    "                 [--samples N] [--fps F] [--loop [--wall-clock]] [--replay-seconds N] [--seconds N]\n"
    "                 [--talkback-out FILE]\n"
    "       rtdp_peer relay --id ID --port P [--ip A] (--source ADDR:PORT | --sink ADDR:PORT | --camera ID)\n"
    "                 [--seconds N]\n"
    "       rtdp_peer ROLE --proto utp ...   any role on the utp tunnel (mutp texts and records)\n";

// Returns 0 so that main() can hand the result on as the exit status: asking for help counts as
// success.
int help() {
    // This literal is the format string itself, with one conversion at its head that kUsage fills.
    // A percent sign added to the option list has to be doubled, or printf would look for an
    // argument that is not there.
    std::printf(
        "%s"
        "A stand-in peer of the rtdp (or utp) tunnel for tests and people; one JSON line per event on\n"
        "standard output. It ends on SIGINT or SIGTERM, or after --seconds.\n"
        "  --proto P              rtdp (default) or utp\n"
        "  --id ID                its peer id\n"
        "  --ip A                 proxy, camera, relay: the address its port is bound to\n"
        "  --port P               the port to listen on (0: a free one, printed in the ready line);\n"
        "                         a proxy takes up to two\n"
        "  --register PROXY:PORT  node: register at that proxy\n"
        "  --connect PEERID       node: open a tunnel to that peer ...\n"
        "  --via PROXY:PORT       ... through that proxy\n"
        "  --to ADDR:PORT         node: open a tunnel to a peer at that address\n"
        "  --reconnect N          node: open the tunnel again after it closed, N times at most\n"
        "  --local-ip A           node: the LAN address its connect messages carry\n"
        "  --seconds N            end after N seconds (default: at a signal)\n"
        "  --send BYTES           node: send that many bytes of checked messages once connected\n"
        "  --backlog BYTES        node: keep at most that many bytes unacknowledged\n"
        "  --uniform              pace the tunnels\n"
        "  --tcp                  node: the same messages over one TCP connection\n"
        "  --links N              node: carry the messages on N links of the tunnel\n"
        "  --forward PEERID[,ack] utp node: send one forward to PEERID over the registration tunnel\n"
        "  --relay ADDR:PORT      camera: register at that relay and stream through it\n"
        "  --h264 FILE            camera: the Annex-B H.264 video to stream\n"
        "  --adts FILE            camera: the ADTS AAC sound to stream\n"
        "  --samples N            camera: without files, N synthetic samples of each kind (default 250)\n"
        "  --fps F                camera: the video's frame rate (default 25)\n"
        "  --loop                 camera: start the media again when it ends\n"
        "  --wall-clock           camera, with --loop: a live stream starts where the loop would be\n"
        "                         had it played since 1970 (at a key frame), not at the start\n"
        "  --replay-seconds N     camera: a replay sends the first N seconds (default 6)\n"
        "  --talkback-out FILE    camera: append the talk-back's ADTS frames to FILE\n"
        "  --source ADDR:PORT     relay: pass on the streams of that peer\n"
        "  --sink ADDR:PORT       relay: pass the streams of its senders on to that peer\n"
        "  --camera ID            relay: the camera with that id registers here\n"
        "  --help                 print this and exit\n",
        kUsage);
    return 0;
}

}  // namespace

// Exit status: 0 after help, 2 when the command line is refused, otherwise whatever rtdp_peer_run
// returns.
int main(int argc, char **argv) {
    // Leaves out argv[0], so the parser sees the role as the first word.
    std::vector<std::string> args(argv + 1, argv + argc);
    // Looks through all words before any parsing, so "rtdp_peer node --help" prints the help
    // though --id is missing. The check knows nothing of option values: a --help standing where a
    // value belongs counts too.
    for (const std::string &a : args)
        if (a == "--help" || a == "-h") return help();
    rtdp_peer_options opt;
    std::string error;
    if (rtdp_peer_parse(args, &opt, &error) != 0) {
        // Goes to standard error since standard output is for the JSON event lines that a calling
        // program reads; the reason comes first, the synopsis after it.
        std::fprintf(stderr, "rtdp_peer: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    return rtdp_peer_run(opt);
}
