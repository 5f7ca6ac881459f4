// rtsp_session: the RTSP module, the object through which the system uses RTSP.
//
// One module owns an optional TCP listener, two UDP sockets from which RTP and RTCP leave, a
// socket poller, a fixed pool of sessions and one mutex. Its owner creates it, calls
// rtsp_mod_wait in a loop on one thread, opens client sessions from "rtsp:" and "trtsp:" URLs
// (play or record), hands media to playing and recording sessions from any thread, gives the
// description of what it records or serves with rtsp_session_update, and receives callbacks.
// Connections accepted on the listener become server sessions.
//
// A client session sends the credentials it was given (in the URL or the description) with every
// request: Basic at once, Digest (MD5, qop "auth" or none) once a 401 asks for it; a second 401
// ends the session (rtsp_session_close_cause tells why). While it plays or records it refreshes
// the server's session at half the time-out the server names (60 s when none): GET_PARAMETER
// when the server lists it, else OPTIONS.
//
// Every callback runs with the module's mutex released, so it may call any function here. A
// session destroyed inside one of its callbacks (or while one runs on the module's thread) is
// closed when the callback returns; a closed session's record keeps its memory until the module
// goes, and every function refuses it by its tag.
//
// Results: 0 or a pointer on success; -1 (null) for a bad argument or a failure, logged.
#pragma once
#include <cstdint>

#include "mcore/len_str.h"

struct rtsp_mod;
struct rtsp_session;

// A control request between the two ends: a method such as "idr" and its parameter text.
struct rtsp_ctrl {
    uint64_t reserved0;
    uint64_t reserved1;
    len_str method;
    len_str params;
};

// Media received by a playing client or a recording server session. `format` is "video/nal" (one
// length-prefixed H.264 NAL unit), "video/rtp" (one RTP packet, 12-byte header, its marker as the
// sender set it: on the last packet of an access unit) or "audio" (one AAC access unit). `timestamp_ms` is
// the packet's RTP time stamp, unwrapped, in milliseconds of its media clock; with RTP-Info from the PLAY
// reply the streams of a session share their start. 0 on success.
typedef int (*rtsp_on_media_data_fn)(rtsp_session *session, const uint8_t *data, uint64_t len,
                                     uint64_t timestamp_ms, len_str format);
// A DESCRIBE (server play) or ANNOUNCE (server record) for `path`: 0 accepts and may bind the
// owner's object with rtsp_session_set_ref; rtsp_req_not_found says nothing serves the path (the
// request is answered 404 Not Found); any other result fails the request (500).
typedef int (*rtsp_on_req_fn)(rtsp_session *session, len_str path);
enum : int { rtsp_req_not_found = 404 };
// A session that has a ref closed on its own account (not through rtsp_session_destroy).
typedef int (*rtsp_on_close_fn)(rtsp_session *session, len_str url);
// A control request for the media sender ("idr" asks for a key frame).
typedef int (*rtsp_on_ctrl_fn)(rtsp_session *session, const rtsp_ctrl *ctrl);

// Module settings, copied at creation. The first eight callbacks are required.
struct rtsp_mod_params {
    uint64_t udp_min;       // lowest UDP port of RTP/RTCP pairs; 0: 10000
    uint64_t udp_max;       // highest; taken only when above udp_min + 4, else 20000
    uint64_t port;          // TCP port of the server; 0: no listener
    uint64_t max_sessions;  // size of the session pool; 0: 48
    rtsp_on_media_data_fn on_media_data_client_play;
    rtsp_on_media_data_fn on_media_data_server_record;
    rtsp_on_req_fn on_req_server_play;
    rtsp_on_req_fn on_req_server_record;
    rtsp_on_close_fn on_close_server_play;
    rtsp_on_close_fn on_close_server_record;
    rtsp_on_close_fn on_close_client_play;
    rtsp_on_close_fn on_close_client_record;
    rtsp_on_ctrl_fn on_ctrl_server_play;    // may be null
    rtsp_on_ctrl_fn on_ctrl_client_record;  // may be null
    // Bytes a session may have waiting to be sent before its video is dropped; 0: 4 MiB. Video
    // resumes at a key frame once the queue has drained below half; audio is dropped packet by
    // packet while over the bound.
    uint64_t max_queue_bytes;
};

// Session types and states.
enum : uint32_t {
    rtsp_type_client_play = 1,
    rtsp_type_client_record = 2,
    rtsp_type_server_play = 3,
    rtsp_type_server_record = 4,
};
enum : uint32_t {
    rtsp_state_init = 0,
    rtsp_state_ready = 1,
    rtsp_state_playing = 2,
    rtsp_state_recording = 3,
};

// Flags of rtsp_session_desc: which fields are given.
enum : uint64_t {
    rtsp_desc_url = 1u << 1,
    rtsp_desc_user = 1u << 2,
    rtsp_desc_password = 1u << 3,
    rtsp_desc_sdp = 1u << 4,
    rtsp_desc_ref = 1u << 5,
};

struct rtsp_session_desc {
    uint64_t flags;
    len_str mode;  // "record" (any case) for a client record session, else play
    len_str url;  // "rtsp://[user[:password]@]host[:port]/path", or "trtsp://..." for RTP over the connection
    len_str user;
    len_str password;
    len_str sdp;  // the description to announce (client record) or to answer DESCRIBE with (server play)
    void *ref;
};

rtsp_mod *rtsp_mod_create(const rtsp_mod_params *params);
// Closes every session (on_close for those with a ref), the sockets and the poller. Never from a
// callback of the module.
int rtsp_mod_destroy(rtsp_mod *mod);
// One pass: waits up to timeout_ms for the sockets, handles what is ready, closes sessions idle
// for 30 s. 0; -6 for an invalid module.
int rtsp_mod_wait(rtsp_mod *mod, uint64_t timeout_ms);
void rtsp_mod_set_ref(rtsp_mod *mod, void *ref);
void *rtsp_mod_get_ref(rtsp_mod *mod);

// A client session (play, or record with mode "record"), connecting, its OPTIONS queued.
rtsp_session *rtsp_session_create(rtsp_mod *mod, const rtsp_session_desc *desc);
// Closes the session without on_close (inside one of its callbacks: when the callback returns).
int rtsp_session_destroy(rtsp_session *session);
// Gives the description (flag rtsp_desc_sdp): a server play session waiting to answer DESCRIBE
// answers it, a client record session announces it.
int rtsp_session_update(rtsp_session *session, const rtsp_session_desc *desc);
// Sends a CTRL request with the method and its parameter text (params may be null).
int rtsp_session_ctrl(rtsp_session *session, const len_str *method, const len_str *params);
// Sends one media sample of a playing (server) or recording (client) session. `format` "video"
// selects the video track: length-prefixed NAL units of one access unit (the RTP marker goes on
// its last packet), or one RTP packet when the data begins with 0x80 (passed on with its payload
// and marker, renumbered onto the track's own sequence numbers and stamps); anything else the
// audio track: one or more ADTS frames (or one raw access unit). `timestamp_ms` is turned into the
// track's RTP clock; every track of a session sends RTCP sender reports that put the tracks on
// one wall clock (the first with its packets a tenth of a second after its first packet, then
// every 5 s). 0 also when the sample is dropped (the session is not yet playing, its queue is over
// its bound); -1 for an invalid session or data.
int rtsp_session_send_media_data(rtsp_session *session, const uint8_t *data, uint64_t len,
                                 uint64_t timestamp_ms, const len_str *format);

// The owner's object bound to a session (on_close is called only for sessions that have one).
void rtsp_session_set_ref(rtsp_session *session, void *ref);
void *rtsp_session_get_ref(rtsp_session *session);
rtsp_mod *rtsp_session_get_mod(rtsp_session *session);
// Type and state of a live session; 0 for an invalid one.
uint32_t rtsp_session_get_type(rtsp_session *session);
uint32_t rtsp_session_get_state(rtsp_session *session);
// Type, state and whether the session waits for its owner's description (a server play session
// whose DESCRIBE is not answered yet, a client record session ready to send its ANNOUNCE), read
// under the module's lock: for threads other than the module's. 0, or -1 for a session that is
// not live (the outputs untouched).
int rtsp_session_query(rtsp_session *session, uint32_t *type, uint32_t *state, uint32_t *waits_sdp);
// Why a client session closed, readable in its on_close: the server was never reached (no reply
// came), or it refused the credentials (a 401 to a request that carried them, or no credentials
// given); otherwise rtsp_close_other.
enum : uint32_t {
    rtsp_close_other = 0,
    rtsp_close_unreachable = 1,
    rtsp_close_unauthorized = 2,
};
uint32_t rtsp_session_close_cause(rtsp_session *session);
// Tells a server play session of a sample its owner has for it while the session does not play
// yet (arguments as rtsp_session_send_media_data; nothing is sent): the RTP-Info of the PLAY reply
// gives each track the RTP time stamp of one media time, the earliest of the tracks' latest samples,
// and its first sequence number (RTP packets passed on included), so that players line the tracks
// up from their first packet. 0, or -1 for an invalid session or sample.
int rtsp_session_note_media(rtsp_session *session, const uint8_t *data, uint64_t len, uint64_t timestamp_ms,
                            const len_str *format);
// The session's description text (received with the DESCRIBE reply or the ANNOUNCE, or given by
// the owner): 0 with `out` a slice valid while the session lives, -1 when it has none.
int rtsp_session_get_sdp(rtsp_session *session, len_str *out);
