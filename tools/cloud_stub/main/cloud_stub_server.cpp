// cloud_stub_server: the local stand-in of the cloud service as a program, so that a person
// can point the app (or curl) at it.
//
// Usage:
//   cloud_stub_server [--port N] [--account USER PASSWORD]... [--camera SN OWNER PASSWORD]...
//                     [--keys DIR] [--schemas DIR] [--old-server] [--reply TYPE DATA]... [--verbose]
//                     [--demo [--demo-push-every S] [--demo-camera [mutp://]HOST:PORT [--demo-camera ...]]
//                     [--demo-pictures DIR]] [--help]
//
//   --help             prints the options, one line each, and exits 0.
//   --port N           listen on 127.0.0.1:N; 0 (the default) picks a free port. The address
//                      is printed on start as "cloud_stub_server listening on http://127.0.0.1:N/".
//   --account USER PASSWORD
//                      an account that may sign in (the service, cloud_stub::Service, answers the
//                      gateway lookup, the key exchange, sign-in, sign-up, recovery, password
//                      changes, sign-out and every camera request).
//   --camera SN OWNER PASSWORD
//                      a camera bound to the account OWNER ("-": bound to none, so that it can be
//                      added) with that administrator password.
//   --keys DIR         the folder of the built-in test keys (key_5.pem signs the gateway's
//                      certificates); the source tree's by default.
//   --schemas DIR      the folder of the client's message schemas (tavui_new_def.pdef and
//                      tavui_old_def.pdef), for --old-server; the source tree's app/bundle by default.
//   --old-server       play an older server: the device query answers without spv, and requests
//                      under the older message names are answered under the older reply names.
//   --reply TYPE DATA  answer requests of message type TYPE with
//                      {type:"<TYPE without _req>_ack",to_handle:<their from_handle>,data:DATA},
//                      DATA being a relaxed JSON object, for example
//                      --reply ccm_reboot '{ret:""}'. May be given many times.
//   --demo             the demo account "demouser" / "demo1234" with its five cameras
//                      (tools/cloud_stub/demo.h), their pictures and their pushed alarms.
//   --demo-push-every S
//                      with --demo: a new alarm every S seconds (default 5; 0: none besides
//                      the first three).
//   --demo-camera HOST:PORT | mutp://HOST:PORT
//                      with --demo: the online cameras stream from the camera peer there
//                      (rtdp_peer camera): play, talk and replay answer "rtdp://HOST:PORT/live/<sn>",
//                      ".../talk/<sn>" and ".../replay/<token>"; with "mutp://" the peer is a utp
//                      one (rtdp_peer camera --proto utp) and the URLs are "mutp://HOST:PORT/...".
//                      Given a second time, Garden streams from the second camera instead.
//   --demo-pictures DIR
//                      with --demo: snapshots, message pictures and the list's thumbnails are
//                      frames of the demo media, read from DIR/full/01.jpg, ... and
//                      DIR/thumb/01.jpg, ... (scripts/run makes them with ffmpeg), instead of
//                      pictures of one colour; DIR/logo.jpg, when there, is the maker's logo.
//   --verbose          log every request with its target (which holds node ids and password
//                      proofs) instead of its type alone.
//
// The exchange group of the gateway is the service's own; a client is pointed at it with the
// values printed on start ("gateway prime", "gateway root", "gateway value"). Every other type is
// answered with status 404 and data {result:"stub.type.unknown"}. The server only ever listens on
// loopback. It runs until SIGINT or SIGTERM.
//
//   $ cloud_stub_server --port 8800 --reply ccm_reboot '{ret:""}' &
//   $ curl 'http://127.0.0.1:8800/ccm/ccm_reboot.js?hfrom_handle=3&d=1&dsess=1&dsess_nid=N'
//   {type:"ccm_reboot_ack",to_handle:3,data:{ret:""}}
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mcore/json.h"
#include "tools/cloud_stub/cloud_stub.h"
#include "tools/cloud_stub/demo.h"
#include "tools/cloud_stub/service.h"

#ifndef CLOUD_STUB_KEY_DIR
#define CLOUD_STUB_KEY_DIR "lib/mlib/msigned_record/test_keys"
#endif
#ifndef CLOUD_STUB_SCHEMA_DIR
#define CLOUD_STUB_SCHEMA_DIR "app/bundle"
#endif

namespace {

int usage(const char *why) {
    std::fprintf(
        stderr,
        "cloud_stub_server: %s\nusage: cloud_stub_server [--port N] [--account USER PASSWORD]... "
        "[--camera SN OWNER PASSWORD]... [--keys DIR] [--schemas DIR] [--old-server] [--reply TYPE DATA]... "
        "[--verbose] [--demo [--demo-push-every S] [--demo-camera [mutp://]HOST:PORT]... "
        "[--demo-pictures DIR]]\n",
        why);
    return 2;
}

int help() {
    std::printf(
        "usage: cloud_stub_server [options]\n"
        "A local stand-in of the cloud service on 127.0.0.1, for the app (scripts/run) and for tests.\n"
        "  --port N                     listen on 127.0.0.1:N (default 0: a free port, printed on start)\n"
        "  --demo                       the demo account demouser / demo1234 with five cameras and alarms\n"
        "  --demo-push-every S          with --demo: a new alarm every S seconds (default 5; 0: none)\n"
        "  --demo-camera [mutp://]HOST:PORT\n"
        "                               with --demo: the online cameras stream from the camera peer there;\n"
        "                               given twice, Garden streams from the second\n"
        "  --demo-pictures DIR          with --demo: snapshots, message pictures and list thumbnails are\n"
        "                               the frames in DIR/full/NN.jpg and DIR/thumb/NN.jpg, the maker's\n"
        "                               logo DIR/logo.jpg when there (scripts/run makes them)\n"
        "  --account USER PASSWORD      an account that may sign in (may be repeated)\n"
        "  --camera SN OWNER PASSWORD   a camera bound to OWNER ('-': to none) (may be repeated)\n"
        "  --reply TYPE DATA            answer requests of TYPE with the JSON object DATA (may be repeated)\n"
        "  --old-server                 play an older server (older message names, no spv)\n"
        "  --keys DIR                   the folder of the gateway's test keys (default: the source tree's)\n"
        "  --schemas DIR                the folder of the client's message schemas (default: app/bundle)\n"
        "  --verbose                    log every request with its target, not its type alone\n"
        "  --help                       print this and exit\n"
        "On start it prints its address and the gateway's exchange group: pass those to mlibcam as\n"
        "--service URL --gateway-prime P --gateway-root G --gateway-value V (scripts/run does so).\n"
        "It runs until SIGINT or SIGTERM.\n");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    long port = 0;
    bool verbose = false;
    bool old_server = false;
    bool demo = false;
    long demo_every = 5;
    std::vector<std::string> demo_cameras;
    std::string demo_pictures;
    std::string schemas = CLOUD_STUB_SCHEMA_DIR;
    std::vector<std::pair<std::string, std::string>> replies;
    std::vector<std::pair<std::string, std::string>> accounts;
    std::vector<cloud_stub::Camera> cameras;
    std::string keys = CLOUD_STUB_KEY_DIR;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") return help();
        if (a == "--port" && i + 1 < argc) {
            char *end = nullptr;
            port = std::strtol(argv[++i], &end, 10);
            if (!*argv[i] || *end || port < 0 || port > 65535)
                return usage("--port wants a number from 0 to 65535");
        } else if (a == "--reply" && i + 2 < argc) {
            std::string type = argv[++i], data = argv[++i];
            json_ptr tree(json_decode(data.size(), data.data()));
            bool object = tree && tree->type == JSON_OBJECT;
            if (!object) return usage(("--reply " + type + ": the data is not a JSON object").c_str());
            replies.emplace_back(std::move(type), std::move(data));
        } else if (a == "--account" && i + 2 < argc) {
            std::string user = argv[++i], password = argv[++i];
            if (user.empty()) return usage("--account wants a user name");
            accounts.emplace_back(std::move(user), std::move(password));
        } else if (a == "--camera" && i + 3 < argc) {
            cloud_stub::Camera cam;
            cam.sn = argv[++i];
            cam.owner = argv[++i];
            cam.password = argv[++i];
            if (cam.sn.empty()) return usage("--camera wants a serial number");
            if (cam.owner == "-") cam.owner.clear();
            cameras.push_back(std::move(cam));
        } else if (a == "--keys" && i + 1 < argc) {
            keys = argv[++i];
        } else if (a == "--schemas" && i + 1 < argc) {
            schemas = argv[++i];
        } else if (a == "--old-server") {
            old_server = true;
        } else if (a == "--demo") {
            demo = true;
        } else if (a == "--demo-push-every" && i + 1 < argc) {
            char *end = nullptr;
            demo_every = std::strtol(argv[++i], &end, 10);
            if (!*argv[i] || *end || demo_every < 0 || demo_every > 86400)
                return usage("--demo-push-every wants seconds from 0 to 86400");
        } else if (a == "--demo-pictures" && i + 1 < argc) {
            demo_pictures = argv[++i];
        } else if (a == "--demo-camera" && i + 1 < argc) {
            if (demo_cameras.size() == 2) return usage("--demo-camera goes at most twice");
            const std::string demo_camera = argv[++i];
            // "HOST:PORT" or "mutp://HOST:PORT" (the camera peer on the utp tunnel).
            const std::string scheme = "mutp://";
            const size_t host = demo_camera.rfind(scheme, 0) == 0 ? scheme.size() : 0;
            const size_t colon = demo_camera.rfind(':');
            char *end = nullptr;
            const long p = colon == std::string::npos || colon < host
                               ? -1
                               : std::strtol(demo_camera.c_str() + colon + 1, &end, 10);
            if (colon == host || colon == std::string::npos || colon < host || !end || *end ||
                colon + 1 == demo_camera.size() || demo_camera.find("://", host) != std::string::npos ||
                p < 1 || p > 65535)
                return usage("--demo-camera wants HOST:PORT or mutp://HOST:PORT");
            demo_cameras.push_back(demo_camera);
        } else if (a == "--verbose") {
            verbose = true;
        } else {
            return usage(("unknown or incomplete option " + a).c_str());
        }
    }
    if (!demo_cameras.empty() && !demo) return usage("--demo-camera goes with --demo");
    if (!demo_pictures.empty() && !demo) return usage("--demo-pictures goes with --demo");
    cloud_stub::DemoSetup setup;
    if (!demo_cameras.empty()) setup.media_address = demo_cameras[0];
    if (demo_cameras.size() > 1) setup.garden_address = demo_cameras[1];
    if (!demo_pictures.empty()) {
        std::string why;
        setup.frames = cloud_stub::DemoFrames::load(demo_pictures, &why);
        if (!setup.frames) {
            std::fprintf(stderr, "cloud_stub_server: --demo-pictures: %s\n", why.c_str());
            return 1;
        }
    }
    // The logger reads its levels from the environment when the first line is logged.
    const char *level_var = verbose ? "printf_ex_level_5" : "printf_ex_level_4";
    const char *had = std::getenv(level_var);
    std::string modules =
        had && *had ? std::string(had) + ",tools.cloud_stub" : std::string("tools.cloud_stub");
    setenv(level_var, modules.c_str(), 1);

    // The serving thread inherits this mask; the signals are taken below with sigwait.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    cloud_stub::Options options;
    options.port = static_cast<uint16_t>(port);
    options.max_log = 1000;  // nobody reads the log of the program
    cloud_stub::Server server(options);
    cloud_stub::ServiceOptions service_options;
    service_options.key_dir = keys;
    service_options.schema_dir = schemas;
    cloud_stub::Service service(server, service_options);
    if (!service.ready()) {
        std::fprintf(stderr, "cloud_stub_server: no gateway key in %s\n", keys.c_str());
        return 1;
    }
    if (old_server && !service.set_old_server(true)) {
        std::fprintf(stderr, "cloud_stub_server: no usable message schemas in %s\n", schemas.c_str());
        return 1;
    }
    for (auto &r : replies) {
        std::string data = r.second;
        server.on(r.first, [data](const cloud_stub::Request &req) { return cloud_stub::ack(req, data); });
    }
    if (server.start() != 0) {
        std::fprintf(stderr, "cloud_stub_server: cannot listen on 127.0.0.1:%ld\n", port);
        return 1;
    }
    // After the start: the demo's logo addresses name the port.
    if (demo) cloud_stub::install_demo(service, setup);
    for (auto &acc : accounts) service.add_account(acc.first, acc.second);
    for (auto &cam : cameras) service.add_camera(cam);
    std::printf("cloud_stub_server listening on %s\n", server.url("/").c_str());
    std::printf("gateway prime %s\ngateway root %s\ngateway value %s\n", service.prime().c_str(),
                service.root().c_str(), service.gateway_public_value().c_str());
    if (demo) std::printf("demo account %s / %s\n", cloud_stub::kDemoUser, cloud_stub::kDemoPassword);
    for (const std::string &c : demo_cameras) std::printf("demo camera %s\n", c.c_str());
    // What their QR codes carry: "free camera NICK SN PASSWORD".
    if (demo)
        for (const auto &c : cloud_stub::free_demo_cameras())
            std::printf("free camera %s %s %s\n", c.nick, c.sn, c.password);
    std::fflush(stdout);
    std::unique_ptr<cloud_stub::DemoPushes> pushes;
    if (demo) pushes = std::make_unique<cloud_stub::DemoPushes>(server, service, demo_every * 1000);

    int sig = 0;
    sigwait(&stop_signals, &sig);
    pushes.reset();
    server.stop();
    std::printf("cloud_stub_server stopped\n");
    return 0;
}
