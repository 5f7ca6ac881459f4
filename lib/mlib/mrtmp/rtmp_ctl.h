// rtmp_ctl: what the command layer of an RTMP connection shares with its user: the request
// record exchanged between the module and its user, and the connection states.
#pragma once
#include <cstdint>

#include "mcore/json.h"
#include "mcore/len_str.h"

// A request between the module and its user: type "open", "ctrl" or "close", a method
// ("play", "publish", a ctrl sub-type) and parameters (or none).
struct rtmp_req {
    len_str type;
    len_str method;
    json_object *params;
};

// Connection states.
enum : uint64_t {
    rtmp_state_s_wait_c0c1 = 0,   // server: waiting for C0 + C1
    rtmp_state_c_wait_s0s1 = 1,   // client: C0 + C1 queued
    rtmp_state_c_wait_s2 = 2,     // client: waiting for S2
    rtmp_state_s_wait_c2 = 3,     // server: S0 + S1 + S2 queued
    rtmp_state_s_hand2 = 4,       // server: handshake done, waiting for connect
    rtmp_state_c_connect = 5,     // client: connect sent
    rtmp_state_s_connected = 6,   // server: connect answered
    rtmp_state_c_create = 7,      // client: createStream sent
    rtmp_state_s_created = 8,     // server: createStream answered
    rtmp_state_play = 9,          // server sends media, client receives it
    rtmp_state_publish = 12,      // client sends media, server receives it
    rtmp_state_unpublished = 13,  // server: closed once the queue is sent
};

// Connection modes: client play, client publish "live" or "record"; a server connection has
// mode 5 until play sets 1 or publish sets 2.
enum : uint64_t {
    rtmp_mode_play = 1,
    rtmp_mode_publish_live = 2,
    rtmp_mode_publish_record = 3,
    rtmp_mode_server = 4,  // connection type of an accepted socket
    rtmp_mode_server_new = 5,
};
