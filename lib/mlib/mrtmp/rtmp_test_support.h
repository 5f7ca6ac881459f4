// Helpers of the RTMP library's tests: a connection over one end of a socket pair, what it
// queued decoded back by an independent reader, and AMF trees as compact text.
#pragma once
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mcore/byte_order.h"
#include "mcore/json.h"
#include "mcore/net_ex.h"
#include "mcore/test_support.h"
#include "mrtmp/rtmp_internal.h"

namespace rtmp_test {

// An AMF tree as text: numbers as %g, strings quoted, objects {k:v}, ECMA arrays e{k:v},
// strict arrays and roots [a,b].
inline std::string amf_text(const amf_node *n) {
    if (!n) return "<none>";
    char num[64];
    auto children = [](const amf_node *c, const char *open, const char *close) {
        std::string s = open;
        if (const amf_node *first = c->u.child) {
            const amf_node *k = first;
            do {
                if (k != first) s += ",";
                s += amf_text(k);
                k = k->next;
            } while (k != first);
        }
        return s + close;
    };
    switch (n->kind) {
        case amf_kind_number:
            snprintf(num, sizeof num, "%g", n->value.num);
            return num;
        case amf_kind_boolean:
            return n->value.boolean ? "true" : "false";
        case amf_kind_string:
            return "\"" + std::string(n->value.text, n->u.len) + "\"";
        case amf_kind_null:
            return "null";
        case amf_kind_undefined:
            return "undefined";
        case amf_kind_object:
            return children(n, "{", "}");
        case amf_kind_ecma_array:
            return children(n, "e{", "}");
        case amf_kind_strict_array:
        case amf_kind_root:
            return children(n, "[", "]");
        case amf_kind_pair:
            return std::string(n->value.name, n->u.len) + ":" + amf_text(n->pair_value);
        default:
            return "?";
    }
}

// One decoded message: type, chunk stream, message stream, time stamp and the payload as hex,
// or for commands and data the AMF text.
struct decoded {
    uint64_t type, csid, sid, ts;
    std::string body;
};

inline std::string queued_wire(const rtmp_chunk &c) {
    std::string wire;
    if (bnode *n = c.out_head) {
        do {
            wire.append(reinterpret_cast<char *>(n->data), n->size);
            if (n->body) wire.append(reinterpret_cast<char *>(n->body->data), n->body->len);
            n = n->next;
        } while (n != c.out_head);
    }
    return wire;
}

// Decodes bytes as a peer would (following Set Chunk Size).
inline std::vector<decoded> decode_wire(const std::string &wire) {
    std::unique_ptr<rtmp_chunk> r(new rtmp_chunk);
    rtmp__chunk_init(r.get());
    std::vector<decoded> out;
    size_t off = 0;
    for (int guard = 0; guard < 100000; ++guard) {
        if (off < wire.size()) {
            size_t room = rtmp_recv_buf_size - r->read_pos - r->avail;
            size_t n = std::min(room, wire.size() - off);
            memcpy(r->recv_buf + r->read_pos + r->avail, wire.data() + off, n);
            r->avail += n;
            off += n;
        }
        rtmp_msg *m = nullptr;
        if (rtmp__chunk_get_msg(r.get(), &m) != 0) break;
        if (!m) {
            if (off >= wire.size()) break;
            continue;
        }
        decoded d{m->type, m->chunk_id, m->stream_id, m->timestamp, ""};
        if (m->type == rtmp_msg_amf0_cmd || m->type == rtmp_msg_amf0_data) {
            amf_node *t = amf0__buf2tree(m->payload, m->len);
            d.body = amf_text(t);
            amf__free(t);
        } else {
            d.body = test_support::to_hex(m->payload, m->len);
        }
        if (m->type == rtmp_msg_set_chunk_size && m->len == 4) r->read_chunk_size = be_get32(m->payload);
        out.push_back(d);
    }
    rtmp__chunk_free(r.get());
    return out;
}

// A request as text: type, method and the parameters' JSON.
inline std::string req_text(const rtmp_req *req) {
    std::string s(req->type.data ? req->type.data : "", req->type.len);
    s += " ";
    s.append(req->method.data ? req->method.data : "", req->method.len);
    if (req->params) {
        char buf[1024];
        if (json_encode(req->params, buf, sizeof buf) > 0) s += std::string(" ") + buf;
    }
    return s;
}

// A connection without a module over one end of a socket pair, registered with a poll.
struct bare_conn {
    std::unique_ptr<rtmp_conn> conn{new rtmp_conn};
    int peer = -1;
    int64_t poll = -1;
    std::vector<std::string> reqs;
    int req_result = 0;
    bool destroy_in_req = false;

    explicit bare_conn(bool is_server, uint64_t state = 0) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
        fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);
        peer = sv[1];
        poll = netx_create(8);
        netx_event ev{netx_ev_read | netx_ev_except, 1};
        EXPECT_EQ(netx_ctl(poll, netx_op_add, sv[0], &ev), 0);
        EXPECT_EQ(rtmp__ctl_conn_init(conn.get(), sv[0], poll, 1, is_server), 0);
        conn->state = state;
        conn->mode = is_server ? rtmp_mode_server_new : rtmp_mode_play;
        conn->min_kbps = 100;
        conn->max_kbps = 2048;
        conn->cur_kbps = 300;
        conn->user = this;
        conn->on_req = [](rtmp_conn *c, rtmp_req *req) {
            auto *self = static_cast<bare_conn *>(c->user);
            self->reqs.push_back(req_text(req));
            if (self->destroy_in_req) memset(c->tag, 0, sizeof c->tag);  // as a destroy would
            return self->req_result;
        };
    }
    ~bare_conn() {
        free(conn->info.url);
        free(conn->info.tc_url);
        free(conn->info.stream_name);
        free(conn->info.app);
        free(conn->info.host);
        free(conn->info.port_str);
        rtmp__ctl_conn_release(conn.get());
        netx_ctl(poll, netx_op_del, conn->fd, nullptr);
        netx_destroy(poll);
        close(static_cast<int>(conn->fd));
        if (peer >= 0) close(peer);
    }
    void set(char **field, const char *text) {
        free(*field);
        *field = strdup(text);
    }
    // Runs a command given as AMF0 bytes through the message dispatch.
    int cmd(const std::string &amf, uint64_t type = rtmp_msg_amf0_cmd) {
        std::string p = amf;
        rtmp_msg m{type, p.size(), 0, 0, 3, reinterpret_cast<uint8_t *>(p.data())};
        return rtmp__ctl_on_msg(conn.get(), &m);
    }
    // What was queued since the last call, decoded.
    std::vector<decoded> take() {
        auto out = decode_wire(queued_wire(conn->chunk));
        while (conn->chunk.out_head) rtmp__chunk_pop_front(&conn->chunk);
        return out;
    }
};

// AMF0 bytes of a command built from values.
struct amf_builder {
    std::string bytes;
    amf_builder &str(const std::string &s) {
        bytes += '\x02';
        bytes += static_cast<char>(s.size() >> 8);
        bytes += static_cast<char>(s.size() & 0xFF);
        bytes += s;
        return *this;
    }
    amf_builder &num(double d) {
        bytes += '\x00';
        uint8_t b[8];
        uint64_t v;
        memcpy(&v, &d, 8);
        be_put64(b, v);
        bytes.append(reinterpret_cast<char *>(b), 8);
        return *this;
    }
    amf_builder &null() {
        bytes += '\x05';
        return *this;
    }
    amf_builder &boolean(bool v) {
        bytes += '\x01';
        bytes += v ? '\x01' : '\x00';
        return *this;
    }
    amf_builder &obj_begin() {
        bytes += '\x03';
        return *this;
    }
    amf_builder &key(const std::string &k) {
        bytes += static_cast<char>(k.size() >> 8);
        bytes += static_cast<char>(k.size() & 0xFF);
        bytes += k;
        return *this;
    }
    amf_builder &obj_end() {
        bytes += std::string("\x00\x00\x09", 3);
        return *this;
    }
};

}  // namespace rtmp_test
