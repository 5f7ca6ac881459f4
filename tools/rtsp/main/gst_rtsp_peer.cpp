// gst_rtsp_peer: GStreamer's RTSP server as a test peer, serving the launch lines given on its
// command line.
//
//   gst_rtsp_peer --port P [--protocols udp|tcp|all] [--user U --password W [--digest]] [--shared]
//                 [--session-timeout S]
//                 --mount /path "( launch line with payloaders pay0, pay1 ... )" [--mount ...]
//
// --user/--password: every request needs these credentials, Basic (or with --digest, Digest only).
// --shared: one media (one pipeline) for every client of a mount.
// --session-timeout: each session expires S seconds after its client's last request; the
// session pool is cleaned every second.
//
// Prints "ready port=P" once it listens; runs until SIGTERM or SIGINT.
#include <glib-unix.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

// GLib source callback for both signals in main. It only asks the loop to stop; g_main_loop_run
// then returns and main does the releasing. G_SOURCE_REMOVE drops the source after its first run.
gboolean quit(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop *>(loop));
    return G_SOURCE_REMOVE;
}

// Set once while main parses the options, before any callback can run. Zero means that neither the
// session hooks nor the cleaning timer are installed, so sessions keep the library's own time-out.
guint g_session_timeout = 0;

void on_new_session(GstRTSPClient *, GstRTSPSession *session, gpointer) {
    gst_rtsp_session_set_timeout(session, g_session_timeout);
}

// Sessions are announced by the client object, not by the server, so the hook takes two steps: the
// server reports a client here, and that client then reports its sessions to on_new_session.
void on_client_connected(GstRTSPServer *, GstRTSPClient *client, gpointer) {
    g_signal_connect(client, "new-session", G_CALLBACK(on_new_session), nullptr);
}

// Timer callback. Expired sessions stay in the pool until a cleanup call drops them, which is why
// this must run repeatedly; G_SOURCE_CONTINUE keeps the timer alive. The getter returns a new
// reference, so each run has to give it back.
gboolean clean_pool(gpointer server) {
    GstRTSPSessionPool *pool = gst_rtsp_server_get_session_pool(static_cast<GstRTSPServer *>(server));
    const guint removed = gst_rtsp_session_pool_cleanup(pool);
    if (removed) {
        std::printf("expired sessions=%u\n", removed);
        std::fflush(stdout);
    }
    g_object_unref(pool);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char **argv) {
    gst_init(&argc, &argv);
    std::string port = "8554", protocols = "all", user, password;
    bool shared = false, digest = false;
    std::vector<std::pair<std::string, std::string>> mounts;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the following argument and moves i past it, so the loop does not read a value as
        // an option. At the end of the line it gives an empty string, which atoi turns into 0.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--port") {
            port = next();
        } else if (a == "--protocols") {
            protocols = next();
        } else if (a == "--shared") {
            shared = true;
        } else if (a == "--digest") {
            digest = true;
        } else if (a == "--session-timeout") {
            g_session_timeout = static_cast<guint>(std::atoi(next().c_str()));
        } else if (a == "--user") {
            user = next();
        } else if (a == "--password") {
            password = next();
        } else if (a == "--mount") {
            // The path is read in a statement of its own because C++ does not fix the order in
            // which call arguments are evaluated; two next() calls inside emplace_back could swap
            // path and launch line.
            std::string path = next();
            mounts.emplace_back(path, next());
        } else {
            std::fprintf(stderr, "gst_rtsp_peer: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (mounts.empty()) {
        std::fprintf(stderr, "gst_rtsp_peer: no --mount\n");
        return 2;
    }
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    GstRTSPServer *server = gst_rtsp_server_new();
    gst_rtsp_server_set_address(server, "127.0.0.1");
    gst_rtsp_server_set_service(server, port.c_str());
    GstRTSPMountPoints *points = gst_rtsp_server_get_mount_points(server);
    // The transports are bit flags, and or-ing them yields an int, hence the cast. Any value other
    // than "udp" or "tcp" selects both.
    const GstRTSPLowerTrans lower =
        protocols == "udp" ? GST_RTSP_LOWER_TRANS_UDP
        : protocols == "tcp"
            ? GST_RTSP_LOWER_TRANS_TCP
            : static_cast<GstRTSPLowerTrans>(GST_RTSP_LOWER_TRANS_UDP | GST_RTSP_LOWER_TRANS_TCP);
    for (auto &[path, launch] : mounts) {
        GstRTSPMediaFactory *f = gst_rtsp_media_factory_new();
        gst_rtsp_media_factory_set_launch(f, launch.c_str());
        gst_rtsp_media_factory_set_protocols(f, lower);
        gst_rtsp_media_factory_set_shared(f, shared ? TRUE : FALSE);
        // The role name must equal the one in the token built below: the server looks up the
        // token's role in the factory's permissions. ACCESS lets a client see the mount, CONSTRUCT
        // lets it create the media. The list ends with nullptr.
        if (!user.empty()) {
            gst_rtsp_media_factory_add_role(f, "user", GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN,
                                            TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE,
                                            nullptr);
        }
        // The mount points take over the factory's reference, so f is not released here.
        gst_rtsp_mount_points_add_factory(points, path.c_str(), f);
    }
    g_object_unref(points);
    if (!user.empty()) {
        GstRTSPAuth *auth = gst_rtsp_auth_new();
        GstRTSPToken *token =
            gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "user", nullptr);
        if (digest) {
            // Replaces the default set of methods, so Basic credentials are no longer accepted.
            gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_DIGEST);
            gst_rtsp_auth_add_digest(auth, user.c_str(), password.c_str(), token);
        } else {
            gchar *basic = gst_rtsp_auth_make_basic(user.c_str(), password.c_str());
            gst_rtsp_auth_add_basic(auth, basic, token);
            g_free(basic);
        }
        // The auth object holds its own reference to the token, and the server in turn holds one
        // to auth, so the local references are dropped.
        gst_rtsp_token_unref(token);
        gst_rtsp_server_set_auth(server, auth);
        g_object_unref(auth);
    }
    // Attaches to the default main context, the one the loop runs on. The return value is a source
    // id, with 0 for failure. The socket listens from here on, but clients are accepted only when
    // the loop runs, so the handlers connected below miss none.
    if (gst_rtsp_server_attach(server, nullptr) == 0) {
        std::fprintf(stderr, "gst_rtsp_peer: cannot listen on port %s\n", port.c_str());
        return 1;
    }
    if (g_session_timeout) {
        g_signal_connect(server, "client-connected", G_CALLBACK(on_client_connected), nullptr);
        g_timeout_add_seconds(1, clean_pool, server);
    }
    // GLib runs these handlers from the main loop and not in signal context, so quit may call GLib
    // functions.
    g_unix_signal_add(SIGTERM, quit, loop);
    g_unix_signal_add(SIGINT, quit, loop);
    std::printf("ready port=%s\n", port.c_str());
    // Output into a pipe is block buffered; without the flush a waiting parent process would not
    // see the line while the server runs.
    std::fflush(stdout);
    g_main_loop_run(loop);
    g_object_unref(server);
    g_main_loop_unref(loop);
    return 0;
}
