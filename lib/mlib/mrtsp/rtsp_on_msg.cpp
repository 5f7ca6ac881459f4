// RTSP messages: the requests of client sessions and the handling of their replies, the session
// description turned into RTP channels, the queue helpers, and the dispatch of received requests
// by method.
#include <arpa/inet.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "mcore/basex.h"
#include "mcore/digest.h"
#include "mcore/mtime.h"
#include "mcore/pack_text.h"
#include "mcore/printf_ex.h"
#include "mrtsp/rtsp_internal.h"

// Drives both ends of an RTSP conversation over one session object. A complete message enters at
// rtsp__on_rtsp_msg_data, which sorts it into request or reply: a request goes through
// rtsp__method_table to a handler, and a 200 reply goes to the handler chosen by last_req. For a
// client those reply handlers send the next request of the chain: OPTIONS, DESCRIBE or ANNOUNCE,
// one SETUP per channel, then PLAY or RECORD. The steps share state, last_req, the CSeq fields,
// the credentials and the channel list, which rtsp__on_sdp must build before any SETUP. The
// owner's callbacks may return rtsp_err_dead, which is handed up at once without touching the
// session again.
PRINTF_EX_MODULE("lib.mlib.mrtsp.rtsp_on_msg")

namespace {

constexpr const char *k_protocol = "RTSP/1.0";
constexpr const char *k_server_name = "ORVA";
constexpr const char *k_server_version =
    "0.1 (Build/2011.11.04; Platform/Universal; Release/Vantorelbuskan; state/beta; )";
// Longest session id accepted, not counting the NUL. take_session_id and rtsp__on_setup write that
// NUL at index n, so the session_id buffer needs room for 256 bytes.
constexpr uint64_t k_max_session_id = 255;

// Gives "%s" formats something to print before a url is set: a null session or url becomes an
// empty string.
const char *url_of(const rtsp_session *s) {
    return s && s->url ? s->url : "";
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Narrows the range [s, e) in place and copies nothing. A range of blanks alone ends with s == e,
// so callers test for emptiness after the call, not before.
void trim(const char *&s, const char *&e) {
    while (s < e && is_blank(*s)) ++s;
    while (e > s && is_blank(e[-1])) --e;
}

// Queues a formatted message; -2 when it could not be formatted.
int queue_text(rtsp_session *s, char *text, uint64_t len) {
    // rtsp__format returns null when formatting or allocation fails, so callers hand its result
    // over without testing it and the failure is reported here.
    if (!text) {
        MLOG_T(1, "err: session[%p{url[%s]}] failed when format a message. %s:%d\n", static_cast<void *>(s),
               url_of(s), MLOG_AT);
        return rtsp_err_memory;
    }
    // The buffer is released here whether or not the queuing worked. Callers give up ownership of
    // text with the call and must neither use nor free it afterwards.
    const int r = rtsp__add_rtsp_package(s, text, len);
    free(text);
    return r;
}

// A header's value by its field name (letter case ignored), for names without a header id.
const len_str *header_by_name(const http_msg *m, const char *name) {
    const size_t n = strlen(name);
    // The search starts at field 1, as the one in rtsp__on_unauthorized does. If a header occurs
    // more than once, the first one wins.
    for (uint64_t i = 1; i < m->field_counts; ++i) {
        const len_str &f = m->fields[i].name;
        if (f.len == n && strncasecmp(f.data, name, n) == 0) return &m->fields[i].value;
    }
    return nullptr;
}

// A decimal number at the start of a header value; false when there is none.
bool read_number(const len_str *v, int64_t *out) {
    // A null value stands for an absent header, which lets callers pass the result of
    // http_msg_header straight in.
    if (!v || !v->data) return false;
    const char *p = v->data, *e = p + v->len;
    while (p < e && is_blank(*p)) ++p;
    bool neg = false;
    if (p < e && (*p == '-' || *p == '+')) neg = *p++ == '-';
    const char *d = p;
    // No more than 18 digits are taken, so x stays below 10^18 and cannot overflow int64_t.
    // Anything after the digits is ignored: "12abc" gives 12.
    int64_t x = 0;
    while (p < e && *p >= '0' && *p <= '9' && p - d < 18) x = x * 10 + (*p++ - '0');
    // Not one digit was found, as in an empty value or a lone "-"; *out keeps what the caller had
    // in it.
    if (p == d) return false;
    *out = neg ? -x : x;
    return true;
}

// Index 0 is the head of the list. rtsp__on_setup_reply passes setup_counts - 1 to find the track
// whose SETUP was sent last, and resend_last uses the count it has just taken back.
rtsp_rtp_channel *channel_at(rtsp_session *s, uint64_t index) {
    rtsp_rtp_channel *c = s->channels;
    for (uint64_t i = 0; c && i < index; ++i) c = c->next;
    return c;
}

// The interleaved channel ids of a track carried on the connection: the lowest even id whose pair
// no other track of the session holds (the tracks may be set up in any order).
void pick_interleaved(rtsp_session *s, rtsp_rtp_channel *c) {
    // Candidates run 0, 2, 4 up to 254, so the last pair is 254-255. With other tracks on 0-1 and
    // 4-5, first = 0 is held, first = 2 is free, and this track gets 2-3.
    for (int64_t first = 0; first < 255; first += 2) {
        bool held = false;
        // Only other channels marked tcp block a pair, because a UDP channel keeps port numbers in
        // the same two fields. The channel itself is left out, so a repeated SETUP can be given
        // the pair it already had.
        rtsp_rtp_channel *o = s->channels;
        for (uint64_t i = 0; o && i < s->channel_counts && !held; ++i, o = o->next)
            held = o != c && o->tcp &&
                   (o->rtp_id == first || o->rtp_id == first + 1 || o->rtcp_id == first ||
                    o->rtcp_id == first + 1);
        if (!held) {
            c->rtp_id = first;
            c->rtcp_id = first + 1;
            return;
        }
    }
    // Every pair is held. The value -1 is the sign of that, and rtsp__send_setup_reply answers 461
    // when it finds rtp_id negative.
    c->rtp_id = c->rtcp_id = -1;
}

bool absolute_url(const char *p, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        const char c = p[i];
        if (c == ':') return i > 0 && i + 2 < n && p[i + 1] == '/' && p[i + 2] == '/';
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '-' || c == '.'))
            return false;
    }
    return false;
}

// The control URL of a media line: an absolute one as it is, a relative one joined to the base
// with one "/", none (or "*") the base itself.
char *resolve_control(const char *base, uint64_t base_len, const sdp_attr *a, uint64_t *out_len) {
    // cs stays null without an attribute or value, and a value made of blanks trims to length 0;
    // both then count as no control at all. The result is a new buffer that the caller owns, or
    // null when it could not be built.
    const char *cs = a ? a->value.data : nullptr;
    const char *ce = cs ? cs + a->value.len : nullptr;
    if (cs) trim(cs, ce);
    const uint64_t cn = cs ? static_cast<uint64_t>(ce - cs) : 0;
    if (cn && absolute_url(cs, cn)) return rtsp__format(out_len, "%.*s", static_cast<int>(cn), cs);
    if (cn == 0 || (cn == 1 && cs[0] == '*'))
        return rtsp__format(out_len, "%.*s", static_cast<int>(base_len), base);
    const bool base_slash = base_len && base[base_len - 1] == '/';
    const bool ctl_slash = cs[0] == '/';
    if (base_slash && ctl_slash) ++cs;
    const char *sep = base_slash || ctl_slash ? "" : "/";
    return rtsp__format(out_len, "%.*s%s%.*s", static_cast<int>(base_len), base, sep,
                        static_cast<int>(ce - cs), cs);
}

// The "a=<name>:<pt> ..." attribute of a media line for its payload type: the rest after the
// number, or null.
bool media_attr_for(const sdp_media *md, const char *name, int64_t pt, const char **rs, const char **re) {
    // The name must match exactly, letter case included. The first attribute with the wanted
    // number ends the search, and *rs and *re then point into its value, not at a copy, so they
    // last only as long as the description's text.
    const sdp_attr *a = md->attrs.list;
    const size_t nl = strlen(name);
    for (uint64_t i = 0; a && i < md->attrs.counts; ++i, a = a->next) {
        if (a->name.len != nl || strncmp(a->name.data, name, nl) != 0 || !a->value.data) continue;
        const char *p = a->value.data, *e = p + a->value.len;
        int64_t v = 0;
        const char *d = p;
        // Digits go on being stepped over after v stops growing, so that p ends behind the whole
        // number while v cannot overflow.
        for (; p < e && *p >= '0' && *p <= '9'; ++p)
            if (v < 1000000) v = v * 10 + (*p - '0');  // past any payload type: no match
        // For payload type 96, "96 mpeg4-generic/44100" passes and leaves "mpeg4-generic/44100"
        // for the caller, while "97 ..." or a value without a leading number moves on to the next
        // attribute.
        if (p == d || v != pt) continue;
        while (p < e && is_blank(*p)) ++p;
        *rs = p;
        *re = e;
        return true;
    }
    return false;
}

// The value of a "key=value" parameter of an fmtp (letter case of the key ignored); false when
// the parameter is not there.
bool fmtp_value(const char *s, const char *e, const char *key, const char **vs, const char **ve) {
    const size_t kl = strlen(key);
    // Each pass takes one part up to the next ";". In "streamtype=5; SizeLength=13" with key
    // "sizelength", the second part trims to key "SizeLength" and value "13", which is returned as
    // a range inside the text.
    for (const char *p = s; p < e;) {
        const char *q = p;
        while (q < e && *q != ';') ++q;
        // The first "=" of the part splits it, so a value may hold further "=" characters. A part
        // without one is passed over.
        const char *ks = p, *ke = static_cast<const char *>(memchr(p, '=', static_cast<size_t>(q - p)));
        if (ke) {
            const char *v0 = ke + 1, *v1 = q;
            trim(ks, ke);
            trim(v0, v1);
            if (static_cast<size_t>(ke - ks) == kl && strncasecmp(ks, key, kl) == 0) {
                *vs = v0;
                *ve = v1;
                return true;
            }
        }
        p = q < e ? q + 1 : e;
    }
    return false;
}

// Hexadecimal digits into bytes; false for anything else, an odd count or more than `cap` bytes.
bool hex_bytes(const char *s, const char *e, uint8_t *out, uint64_t cap, uint64_t *len) {
    const uint64_t n = static_cast<uint64_t>(e - s);
    // The size is checked before any byte is written, so out cannot overrun. *len is set only on
    // success; after a false return out may hold some decoded bytes, and callers must not use
    // them.
    if (n == 0 || n % 2 || n / 2 > cap) return false;
    for (uint64_t i = 0; i < n / 2; ++i) {
        uint8_t v = 0;
        for (int k = 0; k < 2; ++k) {
            const char c = s[2 * i + static_cast<uint64_t>(k)];
            const int d = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
            if (d < 0) return false;
            // Two digits make a byte, the high one first: "1210" becomes 0x12 and 0x10 with a
            // length of 2.
            v = static_cast<uint8_t>(v << 4 | d);
        }
        out[i] = v;
    }
    *len = n / 2;
    return true;
}

// AAC whose object type an ADTS header can describe (directly, or as the core behind SBR or PS).
bool adts_kind(uint32_t object_type) {
    // An ADTS header has two bits for the profile, which is why the direct range is 1 to 4. Types
    // 5 and 29 are SBR and PS, whose AAC core is what the header then describes.
    return (object_type >= 1 && object_type <= 4) || object_type == 5 || object_type == 29;
}

// Reads "<encoding>/<clock rate>[/...]" of the rtpmap, the AU-header sizes and the configuration of
// an mpeg4-generic fmtp, or the StreamMuxConfig of an MP4A-LATM one; and whether the library takes
// the audio so described.
void read_media_format(rtsp_rtp_channel *c, const sdp_media *md) {
    const char *s, *e;
    bool latm = false;
    // A channel without a payload type is left as it was created: there is no number to look its
    // attributes up by.
    if (c->payload_type >= 0 && media_attr_for(md, "rtpmap", c->payload_type, &s, &e)) {
        const char *slash = static_cast<const char *>(memchr(s, '/', static_cast<size_t>(e - s)));
        if (slash) {
            // The length is compared as well as the letters, so a longer name that merely begins
            // with "mpeg4-generic" does not match.
            c->aac = slash - s == 13 && strncasecmp(s, "mpeg4-generic", 13) == 0;
            latm = slash - s == 9 && strncasecmp(s, "MP4A-LATM", 9) == 0;
            uint64_t rate = 0;
            // The bound on rate ends the loop after nine significant digits, long before 64 bits
            // could overflow. For "mpeg4-generic/44100/2" the loop stops at the second "/" with
            // 44100.
            for (const char *p = slash + 1; p < e && *p >= '0' && *p <= '9' && rate < 100000000; ++p)
                rate = rate * 10 + static_cast<uint64_t>(*p - '0');
            // A rate of 0, or none at all, leaves the channel's clock rate at its earlier value,
            // so no zero rate is stored from here.
            if (rate) c->clock_rate = rate;
        }
    }
    const bool has_fmtp = c->payload_type >= 0 && media_attr_for(md, "fmtp", c->payload_type, &s, &e);
    if (c->aac && has_fmtp) {
        // Pairs each fmtp key with the channel field it fills, so that one loop reads all three. A
        // key that is absent leaves its field alone.
        struct {
            const char *key;
            uint32_t *field;
        } keys[] = {{"sizelength", &c->size_length},
                    {"indexlength", &c->index_length},
                    {"indexdeltalength", &c->index_delta_length}};
        for (auto &k : keys) {
            const char *vs, *ve;
            if (!fmtp_value(s, e, k.key, &vs, &ve)) continue;
            uint32_t v = 0;
            // Reading stops once v has reached 64, so a long run of digits cannot overflow: "13"
            // gives 13, "999" stops at 99. A size_length that large is then turned down by the
            // test against 16 below.
            for (const char *d = vs; d < ve && *d >= '0' && *d <= '9' && v < 64; ++d)
                v = v * 10 + static_cast<uint32_t>(*d - '0');
            *k.field = v;
        }
        const char *vs, *ve;
        uint8_t asc[64];
        uint64_t asc_len = 0;
        aac_config_info info{};
        // The conditions run from left to right and stop at the first failure: a size of 1 to 16
        // bits, a config of at most 64 bytes in hexadecimal, a successful decode, then a usable
        // object type. info is therefore read only after it was filled.
        c->audio_taken = c->size_length > 0 && c->size_length <= 16 && fmtp_value(s, e, "config", &vs, &ve) &&
                         hex_bytes(vs, ve, asc, sizeof asc, &asc_len) &&
                         mfmt_audio_aac_config_decode(asc, asc_len, &info) == 0 &&
                         adts_kind(info.object_type);
    }
    // LATM needs cpresent=0 written out in the fmtp and a config that decodes. Both object types
    // must fit ADTS, the one announced and the one of the core.
    if (latm && has_fmtp) {
        const char *vs, *ve, *cs, *ce;
        uint8_t smc[64];
        uint64_t smc_len = 0;
        // cpresent defaults to 1: the configuration in the stream, which is not read here.
        c->latm = fmtp_value(s, e, "cpresent", &cs, &ce) && ce - cs == 1 && *cs == '0' &&
                  fmtp_value(s, e, "config", &vs, &ve) && hex_bytes(vs, ve, smc, sizeof smc, &smc_len) &&
                  mfmt_audio_latm_config_decode(smc, smc_len, &c->latm_config) == 0 &&
                  adts_kind(c->latm_config.info.object_type) && adts_kind(c->latm_config.core_object_type);
        // For LATM, being readable and being taken are the same thing; rtsp__audio_refused looks
        // at audio_taken alone.
        c->audio_taken = c->latm;
    }
}

// The session id of a Session header: the text before ";", blanks trimmed; a ";timeout=N"
// parameter kept apart. False for an empty or over-long id.
bool take_session_id(rtsp_session *s, const len_str *v) {
    const char *p = v->data, *e = p + v->len;
    const char *semi = static_cast<const char *>(memchr(p, ';', v->len));
    const char *is = p, *ie = semi ? semi : e;
    trim(is, ie);
    const uint64_t n = static_cast<uint64_t>(ie - is);
    // Checked before the copy, so a refused header leaves the session's earlier id in place and
    // session_id cannot be overrun.
    if (n == 0 || n > k_max_session_id) {
        MLOG_T(1, "err: session[%p{url[%s]}] refuses a Session id of [%ld] characters. %s:%d\n",
               static_cast<void *>(s), url_of(s), static_cast<long>(n), MLOG_AT);
        return false;
    }
    memcpy(s->session_id, is, n);
    s->session_id[n] = 0;
    // q stands on a ";" at the start of each pass and is moved past it. For "12ab;timeout=60" the
    // id is "12ab", and the single pass sets session_timeout to 60.
    for (const char *q = semi; q && q < e;) {
        ++q;
        const char *r = q;
        while (r < e && *r != ';') ++r;
        const char *ks = q, *ke = r;
        trim(ks, ke);
        // More than eight characters means that at least one follows the "=". Without such a
        // parameter the timeout from an earlier reply stays.
        if (ke - ks > 8 && strncasecmp(ks, "timeout=", 8) == 0) {
            uint64_t t = 0;
            for (const char *d = ks + 8; d < ke && *d >= '0' && *d <= '9' && t < 1000000000; ++d)
                t = t * 10 + static_cast<uint64_t>(*d - '0');
            // Kept in seconds. rtsp__keepalive_interval_ms makes half of it in milliseconds, and
            // falls back on the default when it is 0.
            s->session_timeout = t;
        }
        q = r < e ? r : nullptr;
    }
    return true;
}

// RTP-Info of a PLAY reply: "url=...;seq=...;rtptime=..." per stream, joined by ",". A stream's
// rtptime becomes the start of its delivered time stamps when every media channel has one.
void take_rtp_info(rtsp_session *s, const len_str *v) {
    if (!v || !v->data) return;
    const char *p = v->data, *e = p + v->len;
    // Place of the stream in the header, used to find its channel when the url matches none.
    uint64_t index = 0;
    while (p < e) {
        const char *q = p;
        // A stream ends at a "," that is followed by "url=" (URLs may hold commas).
        for (; q < e; ++q) {
            // In "url=a,b;seq=1,url=c;seq=2" the first comma is followed by "b", so it belongs to
            // the URL; the second is followed by "url=" and ends the stream.
            if (*q != ',') continue;
            const char *n = q + 1;
            while (n < e && is_blank(*n)) ++n;
            if (e - n >= 4 && strncasecmp(n, "url=", 4) == 0) break;
        }
        const char *url = nullptr;
        uint64_t url_len = 0;
        bool has_time = false, has_seq = false;
        uint32_t rtptime = 0;
        uint16_t seq = 0;
        for (const char *a = p; a < q;) {
            const char *b = a;
            while (b < q && *b != ';') ++b;
            const char *ks = a, *ke = b;
            trim(ks, ke);
            if (ke - ks > 4 && strncasecmp(ks, "url=", 4) == 0) {
                url = ks + 4;
                url_len = static_cast<uint64_t>(ke - url);
            } else if (ke - ks > 4 && strncasecmp(ks, "seq=", 4) == 0) {
                uint64_t n = 0;
                const char *d = ks + 4;
                // The loop gives up as soon as n passes 65535, so n cannot overflow however many
                // digits there are.
                for (; d < ke && *d >= '0' && *d <= '9' && n <= 0xFFFF; ++d)
                    n = n * 10 + static_cast<uint64_t>(*d - '0');
                // A sequence number counts only if the digits fill the whole value and fit 16
                // bits. "70000" or "12x" leaves has_seq false, and the channel keeps its earlier
                // info_seq.
                if (d == ke && n <= 0xFFFF) {
                    has_seq = true;
                    seq = static_cast<uint16_t>(n);
                }
            } else if (ke - ks > 8 && strncasecmp(ks, "rtptime=", 8) == 0) {
                uint64_t t = 0;
                const char *d = ks + 8;
                // Stops once t exceeds 32 bits; such a value is then dropped by the test below
                // rather than cut down to a wrong time stamp.
                for (; d < ke && *d >= '0' && *d <= '9' && t <= UINT32_MAX; ++d)
                    t = t * 10 + static_cast<uint64_t>(*d - '0');
                if (d > ks + 8 && t <= UINT32_MAX) {
                    has_time = true;
                    rtptime = static_cast<uint32_t>(t);
                }
            }
            a = b < q ? b + 1 : q;
        }
        // The stream's channel: its control URL, or one ending with (or ended by) the url given,
        // else the stream's place in the list.
        rtsp_rtp_channel *found = nullptr;
        // Exact matches are tried over all channels before any partial one, so that a channel
        // earlier in the list with a merely similar URL cannot take the stream.
        if (url && url_len) {
            rtsp_rtp_channel *c = s->channels;
            for (uint64_t i = 0; c && i < s->channel_counts && !found; ++i, c = c->next) {
                const uint64_t cl = c->control_len;
                if (cl == url_len && memcmp(c->control_url, url, cl) == 0) found = c;
            }
            c = s->channels;
            for (uint64_t i = 0; c && i < s->channel_counts && !found; ++i, c = c->next) {
                const uint64_t cl = c->control_len;
                if ((cl > url_len && memcmp(c->control_url + cl - url_len, url, url_len) == 0 &&
                     c->control_url[cl - url_len - 1] == '/') ||
                    (url_len > cl && memcmp(url + url_len - cl, c->control_url, cl) == 0))
                    found = c;
            }
        }
        if (!found) found = channel_at(s, index);
        // Time and sequence number are stored independently, since a server may give one without
        // the other.
        if (found && has_time) {
            found->has_rtptime = 1;
            found->rtptime = rtptime;
        }
        if (found && has_seq) {
            found->has_info_seq = 1;
            found->info_seq = seq;
        }
        ++index;
        p = q < e ? q + 1 : e;
    }
    // Anchored only when every media stream has its start: else the streams would not agree.
    bool all = true;
    // Channels of other media have a media_kind above 1 unless rtsp__on_sdp found them to be video
    // (0) or audio (1), and they have no say here.
    rtsp_rtp_channel *c = s->channels;
    for (uint64_t i = 0; c && i < s->channel_counts; ++i, c = c->next)
        if (c->media_kind <= 1 && !c->has_rtptime) all = false;
    // One media track without a start withdraws it from all of them; info_seq is left alone.
    if (!all) {
        c = s->channels;
        for (uint64_t i = 0; c && i < s->channel_counts; ++i, c = c->next) c->has_rtptime = 0;
    }
}

// ---- reply handlers ----

int rtsp__on_options_reply(rtsp_session *s) {
    // An absent or unreadable Public header is only logged and the session goes on. rtsp__req_ctrl
    // later sees that no list exists although the OPTIONS were answered, and sends no CTRL.
    const len_str *pub = http_msg_header(s->msg, ehmht_public);
    if (!pub || rtsp__parse_public_field(pub, s) != 0)
        MLOG_T(2, "[%s] warn: session[%p{url[%s]}] failed when get public field. %s:%d\n", mtime_to_str(0),
               static_cast<void *>(s), url_of(s), MLOG_AT);
    s->options_state = 2;
    // A publisher goes on with ANNOUNCE and a player with DESCRIBE. Any other session sent OPTIONS
    // only as the probe of rtsp__req_ctrl, so with the method list now read a key frame is asked
    // for; rtsp__req_ctrl drops that where CTRL does not apply.
    switch (s->type) {
        case rtsp_type_client_record:
            return rtsp__req_announce(s);
        case rtsp_type_client_play:
            return rtsp__req_describe(s);
        default:
            if (s->state == rtsp_state_playing || s->state == rtsp_state_recording) {
                const len_str idr = len_str_of("idr");
                return rtsp__req_ctrl(s, &idr, nullptr);
            }
            return 0;
    }
}

int rtsp__on_describe_reply(rtsp_session *s) {
    http_msg *m = s->msg;
    // Taken as signed numbers, so that an end before the start gives a negative length and not a
    // huge unsigned one.
    const int64_t body =
        static_cast<int64_t>(m->content_end.count) - static_cast<int64_t>(m->content_start.count);
    if (body <= 0) {
        MLOG_T(1, "err: session[%p{url[%s]}] missing sdp. %s:%d\n", static_cast<void *>(s), url_of(s),
               MLOG_AT);
        return -1;
    }
    char *text = static_cast<char *>(malloc(static_cast<uint64_t>(body) + 1));
    if (!text) return rtsp_err_memory;
    const int64_t got = http_msg_get_content(m, static_cast<uint64_t>(body) + 1, text);
    if (got <= 0) {
        free(text);
        MLOG_T(1, "err: session[%p{url[%s]}] missing sdp. %s:%d\n", static_cast<void *>(s), url_of(s),
               MLOG_AT);
        return -1;
    }
    // DESCRIBE may be answered more than once in a session, so the previous description and its
    // text are released before the new ones are stored. From here the session owns text.
    if (s->sdp) sdp_destroy(s->sdp);
    free(s->sdp_text);
    s->sdp_text = text;
    s->sdp_len = static_cast<uint64_t>(got);
    s->sdp = sdp_create(text, s->sdp_len);
    // Only logged at this point: rtsp__on_sdp returns -1 for a null description, and that ends the
    // session below.
    if (!s->sdp)
        MLOG_T(1, "err: session[%p{url[%s]}] faield when sdp_create(). %s:%d\n", static_cast<void *>(s),
               url_of(s), MLOG_AT);
    // Content-Base comes before Content-Location. With neither, base_url stays null and
    // rtsp__on_sdp looks for the base in the description or takes the request URL.
    const len_str *base = header_by_name(m, "Content-Base");
    if (!base) base = http_msg_header(m, ehmht_content_location);
    free(s->base_url);
    s->base_url = nullptr;
    s->base_len = 0;
    if (base && base->len) {
        const char *bs = base->data, *be = bs + base->len;
        trim(bs, be);
        if (be > bs) s->base_url = rtsp__format(&s->base_len, "%.*s", static_cast<int>(be - bs), bs);
    }
    if (rtsp__on_sdp(s) != 0) {
        MLOG_T(1, "err: session[%p{url[%s]}] faield when rtsp_on_sdp(). %s:%d\n", static_cast<void *>(s),
               url_of(s), MLOG_AT);
        return -1;
    }
    // Audio that cannot be taken does not end a player's session; it is named in the log and the
    // other tracks go on. rtsp__on_announce is stricter and refuses the publisher.
    rtsp_rtp_channel *c = s->channels;
    for (uint64_t i = 0; c && i < s->channel_counts; ++i, c = c->next) {
        char payload[320];
        if (rtsp__audio_refused(s, c, payload, sizeof payload))
            MLOG_T(2,
                   "[%s] warn: session[%p{url[%s]}] does not take audio payload[%s]: its sound is dropped. "
                   "%s:%d\n",
                   mtime_to_str(0), static_cast<void *>(s), url_of(s), payload, MLOG_AT);
    }
    // Starts with the first channel. The SETUPs of the others are sent one at a time by
    // rtsp__on_setup_reply.
    return rtsp__req_setup(s, s->channels);
}

int rtsp__on_announce_reply(rtsp_session *s) {
    // The channels were built by rtsp__req_announce before the request went out, so an empty list
    // means that there is nothing to set up.
    if (!s->channels) {
        MLOG_T(1, "err: session[%p{url[%s]}] missing rtp channel. %s:%d\n", static_cast<void *>(s), url_of(s),
               MLOG_AT);
        return -1;
    }
    return rtsp__req_setup(s, s->channels);
}

int rtsp__on_setup_reply(rtsp_session *s) {
    http_msg *m = s->msg;
    // setup_counts is the number of SETUPs sent, so this reply belongs to the channel one below
    // it: after the second SETUP, to index 1.
    rtsp_rtp_channel *c = s->setup_counts ? channel_at(s, s->setup_counts - 1) : nullptr;
    if (!c) {
        MLOG_T(1, "err: session[%p{url[%s]}] missing rtp channel. %s:%d\n", static_cast<void *>(s), url_of(s),
               MLOG_AT);
        return -1;
    }
    if (const len_str *sid = http_msg_header(m, ehmht_session)) {
        // Taken before the next SETUP is written, since rtsp__req_setup puts a Session header into
        // it as soon as session_id is not empty.
        if (!take_session_id(s, sid)) return -1;
    }
    const len_str *tv = http_msg_header(m, ehmht_transport);
    rtp_transport t{};
    if (!tv || rtp_parse_transport(tv, &t) != 0) {
        MLOG_T(1, "err: session[%p{url[%s]}] %s transport info. %s:%d\n", static_cast<void *>(s), url_of(s),
               tv ? "invalid" : "missing", MLOG_AT);
        return -1;
    }
    // The server's answer decides on the transport, not what was asked for: a channel offered over
    // UDP becomes an interleaved one if the reply says so, and the reverse.
    if (t.tcp) {
        c->tcp = 1;
        if (t.has_interleaved) {
            c->rtp_id = t.interleaved[0];
            c->rtcp_id = t.interleaved[1];
        }
        // Needed when the reply names no ids and the request had proposed none, as after an offer
        // of UDP. Ids that are already set stay.
        if (c->rtp_id < 0) pick_interleaved(s, c);
    } else {
        c->tcp = 0;
        // The address is that of the RTSP connection and only the ports come from the reply.
        // Without server_port both become 0.
        c->rtp_peer = s->peer;
        c->rtcp_peer = s->peer;
        c->rtp_peer.sin_port = htons(static_cast<uint16_t>(t.has_server_port ? t.server_port[0] : 0));
        c->rtcp_peer.sin_port = htons(static_cast<uint16_t>(t.has_server_port ? t.server_port[1] : 0));
    }
    s->state = rtsp_state_ready;
    // With two channels the first reply finds 1 < 2 and sends the SETUP of the next; the second
    // finds 2 == 2 and goes on to RECORD or PLAY.
    if (s->setup_counts < s->channel_counts) return rtsp__req_setup(s, c->next);
    return s->type == rtsp_type_client_record ? rtsp__req_record(s) : rtsp__req_play(s);
}

int rtsp__on_play_reply(rtsp_session *s) {
    // Done before the channel sockets are read. A reply without RTP-Info changes nothing.
    take_rtp_info(s, http_msg_header(s->msg, ehmht_rtp_info));
    s->state = rtsp_state_playing;
    s->started = 1;
    // The channels' own sockets are read from now on: what the server sent meanwhile waits in
    // them, so every packet is taken with the stream's start known.
    rtsp_rtp_channel *c = s->channels;
    for (uint64_t i = 0; c && i < s->channel_counts; ++i, c = c->next)
        if (rtsp__add_channel_sock(s->mod, c) != 0) return -1;
    return 0;
}

int rtsp__on_record_reply(rtsp_session *s) {
    s->state = rtsp_state_recording;
    s->started = 1;
    if (!s->on_ctrl) {
        MLOG_T(2, "[%s] warn: session[%p{url[%s]}] missing on ctrl callback. %s:%d\n", mtime_to_str(0),
               static_cast<void *>(s), url_of(s), MLOG_AT);
        return 0;
    }
    // Asks the owner for a key frame so that the recording can start with one. An error from the
    // callback is only logged; rtsp_err_dead alone is passed up.
    const int r = rtsp__call_on_ctrl(s, "idr", 3, "", 0);
    if (r == rtsp_err_dead) return r;
    if (r != 0)
        MLOG_T(2, "[%s] warn: session[%p{url[%s]}] on_ctrl ret[%ld]. %s:%d\n", mtime_to_str(0),
               static_cast<void *>(s), url_of(s), static_cast<long>(r), MLOG_AT);
    return 0;
}

int rtsp__on_teardown_reply(rtsp_session *s) {
    // Back in the initial state, in which req_start refuses PLAY and RECORD.
    s->state = rtsp_state_init;
    s->closing = 2;
    return 0;
}

// ---- requests received ----

// Reads the CSeq of the request being answered: kept for the replies, and for a server session
// also as its cseq. False when the header is missing or unreadable (the replies then carry the
// previous value).
bool read_cseq(rtsp_session *s) {
    int64_t v = 0;
    if (!read_number(http_msg_header(rtsp__msg(s), ehmht_cseq), &v) || v < 0) return false;
    s->rcseq = static_cast<uint64_t>(v);
    if (s->type == rtsp_type_server_play || s->type == rtsp_type_server_record) s->cseq = s->rcseq;
    return true;
}

// An error reply, logged with its reason; the handler's result (0: the connection stays).
int refuse(rtsp_session *s, int64_t code, const char *why, int result = 0) {
    MLOG_T(1, "err: session[%p{url[%s]}] %s, answered %ld. %s:%d\n", static_cast<void *>(s), url_of(s), why,
           static_cast<long>(code), MLOG_AT);
    // If the answer itself cannot be queued, that error replaces the handler's result. With a
    // result of -1 and the answer queued, rtsp__on_rtsp_msg_data sets close_after_send, so the
    // peer still receives the reason before the connection ends.
    const int r = rtsp__send_status_reply(s, code, nullptr);
    return r != 0 ? r : result;
}

bool header_is(const len_str *v, const char *text, bool any_case) {
    // The whole value has to equal the text, so "application/sdp;x=1" does not match. A header
    // that is absent gives false.
    const size_t n = strlen(text);
    return v && v->len == n && (any_case ? strncasecmp(v->data, text, n) : memcmp(v->data, text, n)) == 0;
}

// The Date text of the replies: the time now in UTC, with English day and month names.
void date_text(char out[128]) {
    // The names come from these tables because strftime would take them from the locale of the
    // process.
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int64_t sec = 0, usec = 0;
    mtime_now(&sec, &usec);
    const time_t t = static_cast<time_t>(sec);
    struct tm tm {};
    // If the conversion fails, the zeroed fields keep the table indices below valid.
    if (!gmtime_r(&t, &tm)) memset(&tm, 0, sizeof tm);
    snprintf(out, 128, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7], tm.tm_mday,
             months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The request URI parsed; false when there is none.
bool request_uri(http_msg *m, url_info *u) {
    *u = url_info{};
    // url_parse takes a 32-bit length, so a longer URI is refused before the cast could shorten
    // it.
    return m->url.len && m->url.len <= UINT32_MAX &&
           url_parse(m->url.data, static_cast<uint32_t>(m->url.len), u) == 0;
}

// The session url becomes the request URI (its parts parsed from the copy).
// A NUL-terminated copy of `len` bytes (which may hold NULs themselves).
char *copy_text(const char *data, uint64_t len) {
    // The caller owns the copy; null means that there was no memory for it.
    char *out = static_cast<char *>(malloc(len + 1));
    if (!out) return nullptr;
    memcpy(out, data, len);
    out[len] = 0;
    return out;
}

bool save_url(rtsp_session *s, http_msg *m) {
    char *copy = copy_text(m->url.data, m->url.len);
    if (!copy) return false;
    // The old url goes only after its replacement exists, so a failed copy leaves the session as
    // it was. url_parts must be parsed anew each time, because the earlier parts belong to the
    // buffer freed here.
    free(s->url);
    s->url = copy;
    s->url_len = m->url.len;
    s->url_parts = url_info{};
    url_parse(s->url, static_cast<uint32_t>(s->url_len), &s->url_parts);
    return true;
}

// What on_req is told: the request URI from the first "/" after host and port to its end or "#".
len_str request_path(const url_info &u) {
    // The path and the file are taken as adjacent in the url, so one slice from the start of the
    // path with both lengths covers them: "/live/" and "cam" give "/live/cam". The slice points
    // into the url and holds only while that buffer does.
    if (u.path.data && u.path.len) return len_str_slice(u.path.data, u.path.len + u.file.len);
    if (u.file.data && u.file.len) return len_str_slice(u.file.data, u.file.len);
    return len_str_slice("", 0);
}

// The body of the session's request as a new NUL-terminated text; null when there is none.
char *request_body(http_msg *m, uint64_t *len) {
    const int64_t body =
        static_cast<int64_t>(m->content_end.count) - static_cast<int64_t>(m->content_start.count);
    // Null covers an empty body, a lack of memory and a failed read alike, and *len is then left
    // unset. Otherwise the caller frees the text.
    if (body <= 0) return nullptr;
    char *text = static_cast<char *>(malloc(static_cast<uint64_t>(body) + 1));
    if (!text) return nullptr;
    const int64_t got = http_msg_get_content(m, static_cast<uint64_t>(body) + 1, text);
    if (got <= 0) {
        free(text);
        return nullptr;
    }
    text[got] = 0;
    *len = static_cast<uint64_t>(got);
    return text;
}

int rtsp__on_options(rtsp_session *s) {
    // refuse() still answers with a number here: the one kept from the previous request, since
    // read_cseq changes nothing when it fails.
    if (!read_cseq(s)) return refuse(s, 400, "missing request num(CReq)");
    const char *pub = s->type == rtsp_type_server_play || s->type == rtsp_type_server_record
                          ? "DESCRIBE, SETUP, TEARDOWN, PLAY, OPTIONS, ANNOUNCE, RECORD, CTRL"
                          : "OPTIONS, CTRL";
    uint64_t len = 0;
    char *text =
        rtsp__format(&len, "%s %d %s\r\nCseq: %ld\r\nServer: %s/%s\r\nPublic: %s\r\n\r\n", k_protocol, 200,
                     "OK", static_cast<long>(s->rcseq), k_server_name, k_server_version, pub);
    return queue_text(s, text, len);
}

int rtsp__on_describe(rtsp_session *s) {
    http_msg *m = rtsp__msg(s);
    // Read before anything can be refused, because refuse() writes rcseq into its answer. The
    // result is tested further down, once the URI has been looked at.
    const bool cseq_ok = read_cseq(s);
    if (s->type == rtsp_type_server_play && s->ref) {
        // A DESCRIBE again on a bound session: answered from its description (or once the owner
        // gives it), without a second on_req.
        if (!cseq_ok) return refuse(s, 400, "missing valid Cseq");
        s->last_req = rtsp_req_describe;
        // No answer is sent yet: last_req now records that a DESCRIBE is open.
        if (!s->sdp_text || !s->sdp_len) return 0;
        if (!s->sdp) s->sdp = sdp_create(s->sdp_text, s->sdp_len);
        // The channels are built once. A repeated DESCRIBE finds them there and goes straight to
        // the reply.
        if (!s->channels && (!s->sdp || rtsp__on_sdp(s) != 0))
            return refuse(s, 500, "failed when rtsp__on_sdp()");
        s->sdp_done = 1;
        return rtsp__send_describe_reply(s);
    }
    s->last_req = rtsp_req_describe;
    url_info u;
    if (!request_uri(m, &u)) return refuse(s, 500, "missing url");
    if (!cseq_ok) return refuse(s, 400, "missing valid Cseq");
    if (!header_is(http_msg_header(m, ehmht_accept), "application/sdp", false))
        return refuse(s, 551, "missing accept: application/sdp");
    if (!save_url(s, m)) return refuse(s, 500, "failed when save url");
    const rtsp_mod_params &p = s->mod->params;
    // The first DESCRIBE settles that this session plays media to the peer, and with that which of
    // the module's callbacks serve it. No media is received, hence the null on_media_data.
    s->type = rtsp_type_server_play;
    s->on_req = p.on_req_server_play;
    s->on_close = p.on_close_server_play;
    s->on_ctrl = p.on_ctrl_server_play;
    s->on_media_data = nullptr;
    if (!s->on_req) return refuse(s, 500, "missing on_req callback", -1);
    // After rtsp_err_dead the session must not be used any more, not even for an error answer. The
    // other failures are answered and, through the result -1, end the connection.
    const int r = rtsp__call_on_req(s, request_path(s->url_parts));
    if (r == rtsp_err_dead) return r;
    if (r == rtsp_req_not_found) return refuse(s, 404, "nothing serves the path", -1);
    if (r != 0) return refuse(s, 500, "failed when invoke on_req() callback", -1);
    // The reply leaves when the owner gives the description (rtsp_session_update).
    return 0;
}

int rtsp__on_announce(rtsp_session *s) {
    http_msg *m = rtsp__msg(s);
    const bool cseq_ok = read_cseq(s);
    url_info u;
    if (!request_uri(m, &u)) return refuse(s, 500, "missing url");
    if (!cseq_ok) return refuse(s, 400, "missing valid Cseq");
    // A second ANNOUNCE would run rtsp__on_sdp again and build the channels twice.
    if (s->channels) return refuse(s, 455, "the session is described already");
    if (!header_is(http_msg_header(m, ehmht_content_type), "application/sdp", false))
        return refuse(s, 551, "just support content-type: application/sdp");
    uint64_t body_len = 0;
    // body belongs to this function until it is stored in sdp_text, so the exit in between has to
    // free it.
    char *body = request_body(m, &body_len);
    if (!body) return refuse(s, 400, "missing content");
    if (!save_url(s, m)) {
        free(body);
        return refuse(s, 500, "failed when save url");
    }
    // What an earlier ANNOUNCE may have left is released first, the parsed description before its
    // text.
    if (s->sdp) sdp_destroy(s->sdp);
    free(s->sdp_text);
    s->sdp_text = body;
    s->sdp_len = body_len;
    s->sdp = sdp_create(s->sdp_text, s->sdp_len);
    if (!s->sdp) return refuse(s, 500, "failed when sdp_create()");
    if (rtsp__on_sdp(s) != 0) return refuse(s, 500, "failed when rtsp_do_sdp()");
    // Sound that would be dropped is refused here, where the publisher hears of it.
    rtsp_rtp_channel *c = s->channels;
    for (uint64_t i = 0; c && i < s->channel_counts; ++i, c = c->next) {
        char payload[320];
        // The first audio track that is not taken ends the ANNOUNCE with 415 and the payload's
        // description in the log line.
        if (!rtsp__audio_refused(s, c, payload, sizeof payload)) continue;
        char why[400];
        snprintf(why, sizeof why, "refuses audio payload[%s]", payload);
        return refuse(s, 415, why, -1);
    }
    s->sdp_done = 1;
    const rtsp_mod_params &p = s->mod->params;
    // The session becomes a recording one only after its description was accepted, and the 200 is
    // formatted only after on_req agreed, so a publisher is not told to go on before the owner
    // wants its stream.
    s->type = rtsp_type_server_record;
    s->on_req = p.on_req_server_record;
    s->on_close = p.on_close_server_record;
    s->on_media_data = p.on_media_data_server_record;
    s->on_ctrl = nullptr;
    if (!s->on_req) return refuse(s, 500, "missing on_req callback", -1);
    const int r = rtsp__call_on_req(s, request_path(s->url_parts));
    if (r == rtsp_err_dead) return r;
    if (r != 0) return refuse(s, 500, "failed when invoke on_req() callback", -1);
    uint64_t len = 0;
    char *text = rtsp__format(&len, "%s %d %s\r\nServer: %s/%s\r\nCSeq: %ld\r\n\r\n", k_protocol, 200, "OK",
                              k_server_name, k_server_version, static_cast<long>(s->rcseq));
    s->last_req = rtsp_req_announce;
    return queue_text(s, text, len);
}

// The track a SETUP names: the media line whose control value is the last component of the URI.
rtsp_rtp_channel *setup_channel(rtsp_session *s, const url_info &u) {
    const len_str &file = u.file;
    sdp_media *md = s->sdp->medias.list;
    for (uint64_t i = 0; md && i < s->sdp->medias.counts; ++i, md = md->next) {
        const sdp_attr *a = sdp_get_media_attr(md, "control", 7);
        if (!a || !a->value.data) continue;
        const char *vs = a->value.data, *ve = vs + a->value.len;
        trim(vs, ve);
        if (static_cast<uint64_t>(ve - vs) != file.len || memcmp(vs, file.data, file.len) != 0) continue;
        // The kind of the matching line picks the channel. A line that is neither video nor audio
        // gives null, which rtsp__on_setup answers with 400.
        if (md->media.len == 5 && memcmp(md->media.data, "video", 5) == 0) return s->video;
        if (md->media.len == 5 && memcmp(md->media.data, "audio", 5) == 0) return s->audio;
        return nullptr;
    }
    return nullptr;
}

// A fresh even/odd port pair of the channel's own, read after PLAY (client) or RECORD (server).
int open_channel_pair(rtsp_session *s, rtsp_rtp_channel *c) {
    rtsp_mod *m = s->mod;
    rtp_udp_port rtp{-1, 0}, rtcp{-1, 0};
    // The result -1 means that no port pair was to be had, and rtsp_err_memory that an allocation
    // failed; rtsp__req_setup tells the two apart.
    if (rtsp_rtp_get_port_pair(&m->range, &rtp, &rtcp) != 0) {
        MLOG_T(1, "err: session[%p{url[%s]}] failed when rtsp_rtp_get_port_pair(). %s:%d\n",
               static_cast<void *>(s), url_of(s), MLOG_AT);
        return -1;
    }
    auto *ks = static_cast<rtsp_sock *>(calloc(1, sizeof(rtsp_sock)));
    auto *kr = ks ? static_cast<rtsp_sock *>(calloc(1, sizeof(rtsp_sock))) : nullptr;
    // A null kr covers both failed allocations. free(ks) does nothing if ks is null too, and both
    // descriptors have to be closed because no channel owns them yet.
    if (!kr) {
        free(ks);
        close(static_cast<int>(rtp.fd));
        close(static_cast<int>(rtcp.fd));
        return rtsp_err_memory;
    }
    // Each socket record points back at its module and channel, so that what arrives on the
    // descriptor can be traced to its track.
    for (rtsp_sock *k : {ks, kr}) {
        memcpy(k->tag, "rtsk", 4);
        k->mod = m;
        k->channel = c;
    }
    ks->kind = rtsp_sock_rtp;
    ks->fd = rtp.fd;
    // Each datagram gets the time it came (placing a track by the arrival of its first packets).
    const int one = 1;
    // Receive times are an extra: without them the sockets work just the same, so a failure is
    // only logged.
    if (setsockopt(static_cast<int>(rtp.fd), SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) != 0)
        MLOG_T(3, "[%s] tag: session[%p] gets no receive times on port[%ld]: errno[%d]. %s:%d\n",
               mtime_to_str(0), static_cast<void *>(s), static_cast<long>(rtp.port), errno, MLOG_AT);
    kr->kind = rtsp_sock_rtcp;
    kr->fd = rtcp.fd;
    // The channel owns both sockets from here on. A later SETUP sees rtp_sock set and opens no
    // second pair.
    c->rtp_sock = ks;
    c->rtcp_sock = kr;
    // For a UDP channel these fields hold the local port numbers; for an interleaved one they hold
    // the channel ids. c->tcp tells which is meant.
    c->rtp_id = static_cast<int64_t>(rtp.port);
    c->rtcp_id = static_cast<int64_t>(rtcp.port);
    return 0;
}

int rtsp__on_setup(rtsp_session *s) {
    http_msg *m = rtsp__msg(s);
    const bool cseq_ok = read_cseq(s);
    // A SETUP needs the url and the description that a DESCRIBE or ANNOUNCE left in the session;
    // without them there is no track to choose from.
    if (!s->url || !s->sdp_text)
        return refuse(s, 400, !s->url ? "session missing url" : "session missing sdp");
    url_info u;
    if (!request_uri(m, &u)) return refuse(s, 400, "invalid set url");
    if (!cseq_ok) return refuse(s, 400, "missing valid Cseq");
    rtp_transport t{};
    const len_str *tv = http_msg_header(m, ehmht_transport);
    if (!tv || rtp_parse_transport(tv, &t) != 0) return refuse(s, 400, "missing valid tarnsport field");
    if (!s->sdp || !s->sdp->medias.counts) return refuse(s, 400, "missing sdp media info");
    rtsp_rtp_channel *c = setup_channel(s, u);
    if (!c) return refuse(s, 400, "have not matched rtp-channel");
    // Over UDP the media needs a port to go to, so a request that names none gets 461, unsupported
    // transport.
    if (!t.tcp && !t.has_client_port) return refuse(s, 461, "UDP transport without client_port");
    // A client that sets up its second track sends the id it was given with the first, and the
    // session goes on under it. The ";timeout=" part, if any, is cut off.
    if (const len_str *sid = http_msg_header(m, ehmht_session)) {
        const char *is = sid->data, *ie = is + sid->len;
        if (const char *semi = static_cast<const char *>(memchr(is, ';', sid->len))) ie = semi;
        trim(is, ie);
        const uint64_t n = static_cast<uint64_t>(ie - is);
        if (n == 0 || n > k_max_session_id) return refuse(s, 454, "invalid session field");
        memcpy(s->session_id, is, n);
        s->session_id[n] = 0;
    } else {
        // 64 bits from the system's random source: an id seen gives nothing away about another.
        uint8_t r[8];
        rtsp__random(r, sizeof r);
        static const char k_hex[] = "0123456789abcdef";
        // Each byte gives two digits, the high half first, so 0xA7 becomes "a7" and eight bytes
        // make an id of 16 characters.
        for (size_t i = 0; i < sizeof r; ++i) {
            s->session_id[2 * i] = k_hex[r[i] >> 4];
            s->session_id[2 * i + 1] = k_hex[r[i] & 0x0F];
        }
        s->session_id[2 * sizeof r] = 0;
    }
    // The URI of the SETUP becomes the track's control URL, and rtp_info repeats it in the
    // RTP-Info header. The copy is made before the old one is freed, so a failure leaves the
    // channel intact.
    char *control = copy_text(m->url.data, m->url.len);
    if (!control) return rtsp_err_memory;
    c->control_len = m->url.len;
    free(c->control_url);
    c->control_url = control;
    rtsp__random_stream(c);
    if (t.tcp) {
        c->tcp = 1;
    } else {
        c->tcp = 0;
        // The media goes to the address the connection comes from, with the ports the client named
        // in client_port.
        c->rtp_peer = s->peer;
        c->rtcp_peer = s->peer;
        c->rtp_peer.sin_port = htons(static_cast<uint16_t>(t.client_port[0]));
        c->rtcp_peer.sin_port = htons(static_cast<uint16_t>(t.client_port[1]));
    }
    return rtsp__send_setup_reply(s, c);
}

int rtsp__on_play(rtsp_session *s) {
    http_msg *m = rtsp__msg(s);
    const bool cseq_ok = read_cseq(s);
    // rtsp__send_setup_reply moves the state to ready, so the initial state means that no track
    // has been set up.
    if (s->state == rtsp_state_init) return refuse(s, 400, "session state is not ready");
    s->last_req = rtsp_req_play;
    url_info u;
    if (!request_uri(m, &u)) return refuse(s, 400, "invalid play url");
    if (!cseq_ok) return refuse(s, 400, "missing valid Cseq");
    const len_str *sid = http_msg_header(m, ehmht_session);
    if (!sid) return refuse(s, 454, "reqeust missing session field");
    if (!take_session_id(s, sid)) return refuse(s, 454, "invalid session field");
    return rtsp__send_play_reply(s);
}

int rtsp__on_record(rtsp_session *s) {
    http_msg *m = rtsp__msg(s);
    const bool cseq_ok = read_cseq(s);
    // Relies on the order of the rtsp_req_ constants: a last request up to and including ANNOUNCE
    // means that no SETUP was answered since.
    if (s->last_req <= rtsp_req_announce)
        return refuse(s, 400, "session state not match, already over setup status");
    s->last_req = rtsp_req_record;
    url_info u;
    if (!request_uri(m, &u)) return refuse(s, 500, "requst with invalid url");
    if (!cseq_ok) return refuse(s, 400, "missing valid Cseq");
    const len_str *sid = http_msg_header(m, ehmht_session);
    if (!sid) return refuse(s, 454, "missing session field");
    if (!take_session_id(s, sid)) return refuse(s, 454, "invalid session field");
    return rtsp__send_record_reply(s);
}

int rtsp__on_pause(rtsp_session *s) {
    // The result does not matter here: the request is answered 405 either way, at worst with the
    // previous number. The connection stays unless the answer cannot be queued.
    read_cseq(s);
    MLOG_T(2, "[%s] warn: session[%p{url[%s]}] current not support pause now. %s:%d\n", mtime_to_str(0),
           static_cast<void *>(s), url_of(s), MLOG_AT);
    return rtsp__send_status_reply(s, 405, nullptr) == 0 ? 0 : -1;
}

int rtsp__on_teardown(rtsp_session *s) {
    http_msg *m = rtsp__msg(s);
    s->last_req = rtsp_req_teardown;
    if (!read_cseq(s)) return refuse(s, 400, "missing valid Cseq");
    const len_str *sid = http_msg_header(m, ehmht_session);
    if (!sid) return refuse(s, 454, "missing session field");
    if (!take_session_id(s, sid)) return refuse(s, 454, "invalid session field");
    uint64_t len = 0;
    // Formatted before the state changes below, and always as a 200 once the header fields have
    // been read.
    char *text = rtsp__format(
        &len, "%s %d %s\r\nServer: %s/%s\r\nCSeq: %ld\r\nSession: %s\r\nConnection: Close\r\n\r\n",
        k_protocol, 200, "OK", k_server_name, k_server_version, static_cast<long>(s->rcseq), s->session_id);
    // Once the reply is out the connection closes, and the owner hears of it (on_close). A
    // recording client may still send what it had buffered (ffmpeg flushes its last packets
    // after its TEARDOWN): that is taken until it closes, for a moment at most.
    if (s->type == rtsp_type_server_record && s->state == rtsp_state_recording) {
        s->close_after_send = 2;
    } else {
        s->state = rtsp_state_init;
        s->close_after_send = 1;
    }
    return queue_text(s, text, len);
}

int rtsp__on_ctrl(rtsp_session *s) {
    http_msg *m = rtsp__msg(s);
    read_cseq(s);
    // The command and its arguments travel in the Method and Params headers, as rtsp__req_ctrl
    // writes them. A command needs a name; empty Params are passed on as an empty text.
    const len_str *method = http_msg_header(m, ehmht_method);
    if (!method || !method->len) return refuse(s, 400, "missing method", -1);
    const len_str *params = http_msg_header(m, ehmht_params);
    const bool server_play = s->type == rtsp_type_server_play;
    // The side that sends the media is the one that can act on a command such as "idr": a server
    // that plays, or a client that records. Other sessions end with -1.
    if (!server_play && s->type != rtsp_type_client_record) {
        MLOG_T(2,
               "[%s] warn: session[%p{url[%s]}] failed because CTRL method is not supported for this "
               "session. %s:%d\n",
               mtime_to_str(0), static_cast<void *>(s), url_of(s), MLOG_AT);
        return -1;
    }
    // A command that comes too early or too late is dropped and the connection stays, since the
    // media flow may simply not have begun.
    if (s->state != (server_play ? rtsp_state_playing : rtsp_state_recording)) {
        MLOG_T(2,
               "[%s] warn: session[%p{url[%s]}] %s session meet something wrong when check session machine "
               "state. %s:%d\n",
               mtime_to_str(0), static_cast<void *>(s), url_of(s),
               server_play ? "server play" : "client record", MLOG_AT);
        return 0;
    }
    if (!s->on_ctrl) {
        MLOG_T(1, "err: session[%p{url[%s]}] missing on_ctrl callback. %s:%d\n", static_cast<void *>(s),
               url_of(s), MLOG_AT);
        return -1;
    }
    // No reply is queued for a CTRL that reaches the owner: success returns 0 with nothing sent.
    const int r = rtsp__call_on_ctrl(s, method->data, method->len, params ? params->data : "",
                                     params ? params->len : 0);
    if (r == rtsp_err_dead) return r;
    if (r != 0) {
        MLOG_T(1, "err: session[%p{url[%s]}] on_ctrl ret[%d]. %s:%d\n", static_cast<void *>(s), url_of(s), r,
               MLOG_AT);
        return -1;
    }
    return 0;
}

// A player's refresh of its session (GET_PARAMETER without a body asks for nothing): 200, with
// the session's id. The request counted as activity when it arrived.
int rtsp__on_get_parameter(rtsp_session *s) {
    if (!read_cseq(s)) return refuse(s, 400, "missing valid Cseq");
    uint64_t len = 0;
    // Two forms, because a Session header without an id would be malformed; before the first SETUP
    // there is none to send.
    char *text = s->session_id[0]
                     ? rtsp__format(&len, "%s %d %s\r\nServer: %s/%s\r\nCseq: %ld\r\nSession: %s\r\n\r\n",
                                    k_protocol, 200, "OK", k_server_name, k_server_version,
                                    static_cast<long>(s->rcseq), s->session_id)
                     : rtsp__format(&len, "%s %d %s\r\nServer: %s/%s\r\nCseq: %ld\r\n\r\n", k_protocol, 200,
                                    "OK", k_server_name, k_server_version, static_cast<long>(s->rcseq));
    return queue_text(s, text, len);
}

int rtsp__on_get(rtsp_session *s) {
    return rtsp__send_get_reply(s);
}

int rtsp__on_post(rtsp_session *s) {
    uint64_t len = 0;
    // Answered in HTTP and without a CSeq, since this is the POST half of a tunnel and not an RTSP
    // request.
    char *text =
        rtsp__format(&len, "%s %d %s\r\nServer: %s/%s\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n",
                     "HTTP/1.0", 200, "OK", k_server_name, k_server_version);
    return queue_text(s, text, len);
}

// Reason phrases of the status codes.
struct reason_row {
    const char *text;
    int64_t code;
};
// The row with a null text ends the table, and the loop in rtsp__reason depends on it. New codes
// go before that row.
constexpr reason_row k_reasons[] = {
    {"Continue", 100},
    {"OK", 200},
    {"Created", 201},
    {"Accepted", 202},
    {"Non-Authoritative Information", 203},
    {"No Content", 204},
    {"Reset Content", 205},
    {"Partial Content", 206},
    {"Multiple Choices", 300},
    {"Moved Permanently", 301},
    {"Moved Temporarily", 302},
    {"Bad Request", 400},
    {"Unauthorized", 401},
    {"Payment Required", 402},
    {"Forbidden", 403},
    {"Not Found", 404},
    {"Method Not Allowed", 405},
    {"Not Acceptable", 406},
    {"Proxy Authentication Required", 407},
    {"Request Time-out", 408},
    {"Conflict", 409},
    {"Gone", 410},
    {"Length Required", 411},
    {"Precondition Failed", 412},
    {"Request Entity Too Large", 413},
    {"Request-URI Too Large", 414},
    {"Unsupported Media Type", 415},
    {"Bad Extension", 420},
    {"Invalid Parameter", 450},
    {"Parameter Not Understood", 451},
    {"Conference Not Found", 452},
    {"Not Enough Bandwidth", 453},
    {"Session Not Found", 454},
    {"Method Not Valid In This State", 455},
    {"Header Field Not Valid for Resource", 456},
    {"Invalid Range", 457},
    {"Parameter Is Read-Only", 458},
    {"Unsupported transport", 461},
    {"Internal Server Error", 500},
    {"Not Implemented", 501},
    {"Bad Gateway", 502},
    {"Service Unavailable", 503},
    {"Gateway Time-out", 504},
    {"RTSP Version Not Supported", 505},
    {"Option not supported", 551},
    {"Extended Error:", 911},
    {nullptr, -1},
};

}  // namespace

// rtsp__on_request compares length and bytes, so letter case matters and "GET" does not match
// "GET_PARAMETER". The number beside a name has to be its exact length.
const rtsp_method_entry rtsp__method_table[] = {
    {"OPTIONS", 7, rtsp__on_options},   {"DESCRIBE", 8, rtsp__on_describe},
    {"ANNOUNCE", 8, rtsp__on_announce}, {"SETUP", 5, rtsp__on_setup},
    {"PLAY", 4, rtsp__on_play},         {"RECORD", 6, rtsp__on_record},
    {"PAUSE", 5, rtsp__on_pause},       {"TEARDOWN", 8, rtsp__on_teardown},
    {"CTRL", 4, rtsp__on_ctrl},         {"GET", 3, rtsp__on_get},
    {"POST", 4, rtsp__on_post},         {"GET_PARAMETER", 13, rtsp__on_get_parameter},
};
const uint64_t rtsp__method_counts = sizeof rtsp__method_table / sizeof rtsp__method_table[0];

const char *rtsp__reason(int64_t code) {
    // A code that is not listed gives null, which rtsp__send_status_reply turns into an empty
    // phrase.
    for (const reason_row *r = k_reasons; r->text; ++r)
        if (r->code == code) return r->text;
    return nullptr;
}

char *rtsp__format(uint64_t *len, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    // The arguments are walked twice, once to measure and once to write. The first vsnprintf uses
    // up ap, so the second needs its own copy.
    va_copy(ap2, ap);
    const int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    // vsnprintf reports the length without the NUL: "%s %d" with "OK" and 200 measures 6, so 7
    // bytes are allocated and *len becomes 6. The caller frees the result; null with a length of 0
    // reports failure.
    char *out = n >= 0 ? static_cast<char *>(malloc(static_cast<size_t>(n) + 1)) : nullptr;
    if (out) vsnprintf(out, static_cast<size_t>(n) + 1, fmt, ap2);
    va_end(ap2);
    if (len) *len = out ? static_cast<uint64_t>(n) : 0;
    return out;
}

int rtsp__send_status_reply(rtsp_session *s, int64_t code, const char *body) {
    const char *reason = rtsp__reason(code);
    uint64_t len = 0;
    // The number is the one read_cseq kept last, so it has to run before this for the answer to
    // match its request.
    char *text = rtsp__format(&len, "%s %ld %s\r\nCSeq: %ld\r\n\r\n%s", k_protocol, static_cast<long>(code),
                              reason ? reason : "", static_cast<long>(s->rcseq), body ? body : "");
    return queue_text(s, text, len);
}

int rtsp__send_describe_reply(rtsp_session *s) {
    char date[128];
    date_text(date);
    uint64_t head_len = 0;
    // The "/" after the url in Content-Base makes relative controls resolve below it: "track1"
    // becomes "<url>/track1". Content-Length counts only the description that is appended next.
    char *head = rtsp__format(&head_len,
                              "%s %d %s\r\nServer: %s/%s\r\nCseq: %ld\r\nDate: %s\r\nContent-Length: %ld\r\n"
                              "Content-Type: application/sdp\r\nContent-Base: %s/\r\n\r\n",
                              k_protocol, 200, "OK", k_server_name, k_server_version,
                              static_cast<long>(s->rcseq), date, static_cast<long>(s->sdp_len), url_of(s));
    // A failed realloc leaves head valid, so it is freed below; if head was null already, that
    // free does nothing. On success head must not be used again.
    char *text = head ? static_cast<char *>(realloc(head, head_len + s->sdp_len + 1)) : nullptr;
    if (!text) {
        free(head);
        MLOG_T(1, "err: session[%p{url[%s]}] failed when malloc() respone message. %s:%d\n",
               static_cast<void *>(s), url_of(s), MLOG_AT);
        return -1;
    }
    // Copied by length and not through a format, so the body has exactly the sdp_len bytes that
    // the header announces.
    if (s->sdp_len) memcpy(text + head_len, s->sdp_text, s->sdp_len);
    text[head_len + s->sdp_len] = 0;
    s->last_req = rtsp_req_describe;
    return queue_text(s, text, head_len + s->sdp_len);
}

int rtsp__send_setup_reply(rtsp_session *s, rtsp_rtp_channel *c) {
    const bool play = s->type == rtsp_type_server_play;
    const char *mode = play ? "play" : "record";
    char transport[512];
    int tn = 0;
    if (c->tcp) {
        // The ids are picked here and not taken from the request, so no two tracks of the session
        // can share a pair. The reply tells the client which one it got.
        pick_interleaved(s, c);
        if (c->rtp_id < 0) return refuse(s, 461, "no interleaved channel pair left", -1);
        tn = snprintf(transport, sizeof transport, "RTP/AVP/TCP;UNICAST;mode=%s;interleaved=%ld-%ld", mode,
                      static_cast<long>(c->rtp_id), static_cast<long>(c->rtcp_id));
    } else {
        // A session that plays sends from the module's shared ports. One that records opens a pair
        // per channel, on which the publisher's packets arrive, and keeps it when SETUP is
        // repeated.
        uint64_t rtp_port = s->mod->rtp_port, rtcp_port = s->mod->rtcp_port;
        if (!play) {
            if (!c->rtp_sock && open_channel_pair(s, c) != 0) return refuse(s, 500, "no UDP port pair", -1);
            rtp_port = static_cast<uint64_t>(c->rtp_id);
            rtcp_port = static_cast<uint64_t>(c->rtcp_id);
        }
        // The address the client reached us at: where its RTCP and NAT punch packets go.
        sockaddr_in local{};
        socklen_t ll = sizeof local;
        // This address is announced if the connection's own one cannot be found out or is not
        // IPv4.
        char source[INET_ADDRSTRLEN] = "0.0.0.0";
        if (s->conn &&
            getsockname(static_cast<int>(s->conn->fd), reinterpret_cast<sockaddr *>(&local), &ll) == 0 &&
            local.sin_family == AF_INET)
            inet_ntop(AF_INET, &local.sin_addr, source, sizeof source);
        tn = snprintf(transport, sizeof transport,
                      "RTP/AVP;UNICAST;mode=%s;source=%s;client_port=%d-%d;server_port=%ld-%ld", mode, source,
                      ntohs(c->rtp_peer.sin_port), ntohs(c->rtcp_peer.sin_port), static_cast<long>(rtp_port),
                      static_cast<long>(rtcp_port));
    }
    // Appended only if the text so far fitted, since snprintf returns the length it wanted and
    // transport + tn could otherwise lie outside the buffer. The ssrc is written as eight
    // hexadecimal digits.
    if (play && tn > 0 && static_cast<size_t>(tn) < sizeof transport)
        snprintf(transport + tn, sizeof transport - static_cast<size_t>(tn), ";ssrc=%08lX",
                 static_cast<unsigned long>(c->ssrc & 0xFFFFFFFFu));
    char date[128];
    date_text(date);
    uint64_t len = 0;
    char *text = rtsp__format(&len,
                              "%s %d %s\r\nServer: %s/%s\r\nCseq: %ld\r\nSession: %s\r\nDate: %s\r\nExpires: "
                              "%s\r\nTransport: %s\r\n\r\n",
                              k_protocol, 200, "OK", k_server_name, k_server_version,
                              static_cast<long>(s->rcseq), s->session_id, date, date, transport);
    // Marks the track for rtp_info, which leaves out channels without it, while the ready state is
    // what lets PLAY through.
    c->setup = 1;
    s->state = rtsp_state_ready;
    s->last_req = rtsp_req_setup;
    return queue_text(s, text, len);
}

namespace {

// "url=<control>" of every track set up, joined by ","; with `times`, each followed by
// ";seq=<first sequence number>;rtptime=<RTP time stamp>", the time stamps of one media time on
// every track: the earliest of the tracks' latest times given before PLAY (0 when none was), so
// that every packet to come lies at or after it. Every track is on its own numbering, RTP packets
// passed on too (they are renumbered as they go out), whatever the owner gave before PLAY.
char *rtp_info(rtsp_session *s, bool times) {
    // First pass: the size. n starts at 1 for the NUL, and each track adds 5 for "url=" and a
    // comma, its URL, and 32 for the times. The longest, ";seq=65535;rtptime=4294967295", takes
    // 29.
    uint64_t n = 1;
    bool have = false;
    uint64_t start_ms = 0;
    rtsp_rtp_channel *c = s->channels;
    for (uint64_t i = 0; c && i < s->channel_counts; ++i, c = c->next) {
        if (!c->setup) continue;
        n += 5 + c->control_len + (times ? 32 : 0);
        // With tracks last seen at 500 and 480 ms the start becomes 480, which lies at or before
        // the latest time of both.
        if (times && c->has_seen && (!have || c->seen_ms < start_ms)) {
            have = true;
            start_ms = c->seen_ms;
        }
    }
    // Records that the reply went out with a start of 0 because no track had a time yet and the
    // session has no wall-clock base either.
    if (times) s->info_unseen = !have && !s->has_wall_base;
    char *out = static_cast<char *>(malloc(n));
    if (!out) return nullptr;
    char *o = out;
    c = s->channels;
    // The second pass has to skip the same channels as the first, or the text would not fit the
    // size worked out there.
    for (uint64_t i = 0; c && i < s->channel_counts; ++i, c = c->next) {
        if (!c->setup) continue;
        if (o != out) *o++ = ',';
        memcpy(o, "url=", 4);
        memcpy(o + 4, c->control_url, c->control_len);
        o += 4 + c->control_len;
        if (times) {
            // The limit of 33 is the 32 characters counted above plus the NUL, which the next
            // track or the final terminator overwrites.
            o += snprintf(o, 33, ";seq=%u;rtptime=%u", static_cast<unsigned>(c->next_seq & 0xFFFF),
                          static_cast<unsigned>(rtsp__rtp_time(c, start_ms)));
        }
    }
    *o = 0;
    return out;
}

}  // namespace

int rtsp__send_play_reply(rtsp_session *s) {
    if (!s->channels) return refuse(s, 500, "missing rtp-session", -1);
    // Interleaved media shares the connection with the replies, so the kernel is asked for a send
    // buffer of 1 MiB. The result is not looked at: with a smaller buffer playing still works.
    if (s->channels->tcp && s->conn) {
        int v = 1048576;
        setsockopt(static_cast<int>(s->conn->fd), SOL_SOCKET, SO_SNDBUF, &v, sizeof v);
    }
    char *info = rtp_info(s, true);
    if (!info) return rtsp_err_memory;
    char date[128];
    date_text(date);
    uint64_t len = 0;
    char *text = rtsp__format(&len,
                              "%s %d %s\r\nServer: %s/%s\r\nCseq: %ld\r\nSession: %s\r\nDate: %s\r\nExpires: "
                              "%s\r\nRange: npt=now-\r\nRTP-Info: %s\r\n\r\n",
                              k_protocol, 200, "OK", k_server_name, k_server_version,
                              static_cast<long>(s->rcseq), s->session_id, date, date, info);
    free(info);
    // The reply is queued before the owner is asked for a key frame: media sent meanwhile from
    // another thread follow it on the connection.
    const int r = queue_text(s, text, len);
    // If the reply could not be queued, the state stays as it was and the owner is not asked for
    // anything.
    if (r != 0) return r;
    // Set before the callback, so that an owner which sends media from inside it finds the session
    // playing.
    s->state = rtsp_state_playing;
    s->started = 1;
    if (!s->on_ctrl) {
        MLOG_T(2, "[%s] warn: session[%p{url[%s]}] missing on ctrl callback. %s:%d\n", mtime_to_str(0),
               static_cast<void *>(s), url_of(s), MLOG_AT);
        return 0;
    }
    const int cr = rtsp__call_on_ctrl(s, "idr", 3, "", 0);
    if (cr == rtsp_err_dead) return cr;
    if (cr != 0)
        MLOG_T(2, "[%s] warn: session[%p{url[%s]}] on_ctrl ret[%ld]. %s:%d\n", mtime_to_str(0),
               static_cast<void *>(s), url_of(s), static_cast<long>(cr), MLOG_AT);
    return 0;
}

int rtsp__send_record_reply(rtsp_session *s) {
    if (!s->channels) return refuse(s, 500, "missing rtp-session", -1);
    // No times are given: in a recording the peer sends the media and numbers it itself.
    char *info = rtp_info(s, false);
    if (!info) return rtsp_err_memory;
    // The sockets are polled before the 200 is queued, because the publisher may send as soon as
    // it has read it. A failure can still be answered with 500 here.
    for (rtsp_rtp_channel *c : {s->video, s->audio})
        if (c && rtsp__add_channel_sock(s->mod, c) != 0) {
            free(info);
            return refuse(s, 500, "add udp fd to epoll polling failed", -1);
        }
    uint64_t len = 0;
    char *text = rtsp__format(
        &len, "%s %d %s\r\nServer: %s/%s\r\nCseq: %ld\r\nSession: %s\r\nRTP-Info: %s\r\n\r\n", k_protocol,
        200, "OK", k_server_name, k_server_version, static_cast<long>(s->rcseq), s->session_id, info);
    free(info);
    s->state = rtsp_state_recording;
    s->started = 1;
    return queue_text(s, text, len);
}

int rtsp__send_get_reply(rtsp_session *s) {
    char date[128];
    date_text(date);
    uint64_t len = 0;
    // There is no Content-Length: the reply has no end of its own, and what is queued on this
    // connection later follows as its body.
    char *text =
        rtsp__format(&len,
                     "%s %d %s\r\nServer: %s/%s\r\nConnection: close\r\nDate: %s\r\nCache-Control: "
                     "no-store\r\nPragma: no-cache\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n",
                     "HTTP/1.0", 200, "OK", k_server_name, k_server_version, date);
    return queue_text(s, text, len);
}

// ---- RTSP over HTTP ----

namespace {

constexpr const char *k_tunnelled = "application/x-rtsp-tunnelled";

// "=" counts as a character of the alphabet here, because rtsp__tunnel_decode collects whole
// groups of four, padding included.
bool b64_char(uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

// A tunnel half without its cookie: answered 400, and closed once that is sent.
int refuse_half(rtsp_session *s, const char *what) {
    MLOG_T(1, "err: session[%p] tunnel %s half without x-sessioncookie, answered 400. %s:%d\n",
           static_cast<void *>(s), what, MLOG_AT);
    static const char k_reply[] = "HTTP/1.0 400 Bad Request\r\nConnection: close\r\n\r\n";
    s->close_after_send = 1;
    // Returns 2 when the answer is on its way, which sets it apart from the 0 and 1 of
    // rtsp__tunnel_bind. The size is reduced by one to leave out the literal's NUL.
    return rtsp__add_rtsp_package(s, k_reply, sizeof k_reply - 1) == 0 ? 2 : -1;
}

bool save_cookie(rtsp_session *s, const len_str *v) {
    if (len_str_dup(&s->cookie, v->len, v->data) != 0) {
        MLOG_T(1, "err: session[%p] save x-sessioncookie failed. %s:%d\n", static_cast<void *>(s), MLOG_AT);
        return false;
    }
    return true;
}

}  // namespace

int rtsp__tunnel_bind(rtsp_session *s) {
    http_msg *m = s->msg;
    // Returns 0 for a message that needs no special treatment, 1 for a POST half now bound, 2 for
    // a half refused with 400, and -1 on error. Only a complete request on a session without a
    // role or an earlier request is looked at, so ordinary traffic passes through at once.
    if (!m || m->is_response || !m->header_done || s->tunnel_role || s->last_req != rtsp_req_none) return 0;
    if (m->version.len < 4 || strncasecmp(m->version.data, "HTTP", 4) != 0) return 0;
    // The method alone is not enough: the tunnel's content type must stand in Accept for the GET
    // and in Content-Type for the POST.
    const bool get = m->method.len == 3 && strncasecmp(m->method.data, "GET", 3) == 0 &&
                     header_is(http_msg_header(m, ehmht_accept), k_tunnelled, true);
    const bool post = m->method.len == 4 && strncasecmp(m->method.data, "POST", 4) == 0 &&
                      header_is(http_msg_header(m, ehmht_content_type), k_tunnelled, true);
    if (!get && !post) return 0;
    const len_str *cookie = http_msg_header(m, ehmht_x_sessioncookie);
    if (!cookie || !cookie->len) return refuse_half(s, get ? "GET" : "POST");
    if (s->cookie.len || s->tunnel_peer) {
        MLOG_T(1, "err: session[%p] x-sessioncookie allready bound. %s:%d\n", static_cast<void *>(s),
               MLOG_AT);
        return -1;
    }
    if (!save_cookie(s, cookie)) return -1;
    if (get) {
        // The GET half is answered later by rtsp__on_get. This role is what lets
        // rtsp__valid_response_msg accept it without a CSeq.
        s->tunnel_role = 1;
        return 0;
    }
    // The GET half of the same cookie, the least recently active first.
    rtsp_mod *mod = s->mod;
    rtsp_session *g = mod->active_ring;
    rtsp_session *found = nullptr;
    for (uint64_t i = 0; g && i < mod->active_counts; ++i, g = g->next) {
        // The session itself has to be skipped, because its own copy of the cookie was saved just
        // above and would match.
        if (g == s || g->cookie.len != s->cookie.len ||
            memcmp(g->cookie.data, s->cookie.data, g->cookie.len) != 0)
            continue;
        found = g;
        break;
    }
    // The first session with the cookie decides. If it is not a GET half the search does not go
    // on, and the POST is turned away.
    if (!found || found->tunnel_role != 1) {
        MLOG_T(1, "err: session[%p] unknonw x-sessioncookie refer POST session(missing GET). %s:%d\n",
               static_cast<void *>(s), MLOG_AT);
        return -1;
    }
    if (found->tunnel_peer) {
        MLOG_T(1, "err: session[%p] refer GET x-session allready bound. %s:%d\n", static_cast<void *>(s),
               MLOG_AT);
        return -1;
    }
    s->tunnel_role = 2;
    // From here the two halves point at each other, and a second POST with the same cookie is
    // refused by the test above.
    s->tunnel_peer = found;
    found->tunnel_peer = s;
    // The POST is counted as a request and as activity here, the way rtsp__on_rtsp_msg_data does
    // it for the messages it hands on.
    ++s->requests;
    s->last_request_at = mod->now;
    // The body starts on a fresh base64 group.
    s->b64_counts = 0;
    rtsp__touch(s);
    return 1;
}

uint64_t rtsp__tunnel_decode(rtsp_session *s, const uint8_t *in, uint64_t len, uint8_t *out) {
    // Whole groups without padding are decoded together; a group with "=" on its own, so the
    // text that follows it (the next request's) goes on being decoded.
    char run[1024];
    uint64_t run_len = 0, written = 0;
    // Decodes the groups gathered in run and appends the bytes to out. It runs when a padded group
    // was added, when run is full and at the end of the input.
    auto flush = [&] {
        if (!run_len) return;
        const int64_t n = basex_decode(run, static_cast<int64_t>(run_len), out + written,
                                       static_cast<int64_t>(run_len / 4 * 3), BASEX_ALPHABET_BASE64);
        if (n > 0) written += static_cast<uint64_t>(n);
        run_len = 0;
    };
    // b64_bad lives in the session: after one foreign character this call stops, and later calls
    // decode nothing. What was decoded before it is still returned.
    for (uint64_t i = 0; i < len && !s->b64_bad; ++i) {
        if (!b64_char(in[i])) {
            // Line breaks and blanks between groups are taken; anything else is not base64.
            const uint8_t c = in[i];
            if (c != '\r' && c != '\n' && c != ' ' && c != '\t') s->b64_bad = 1;
            continue;
        }
        // An unfinished group waits in the session for the next call. "QUJ" at the end of one read
        // and "D" at the start of the next make "QUJD", which is "ABC". Because up to three
        // characters may be waiting, out needs room for (len + 3) / 4 * 3 bytes.
        s->b64_carry[s->b64_counts++] = static_cast<char>(in[i]);
        if (s->b64_counts < 4) continue;
        s->b64_counts = 0;
        const bool padded = s->b64_carry[2] == '=' || s->b64_carry[3] == '=' || s->b64_carry[0] == '=' ||
                            s->b64_carry[1] == '=';
        memcpy(run + run_len, s->b64_carry, 4);
        run_len += 4;
        // run holds 1024 characters, a multiple of four, so it fills up exactly at the end of a
        // group.
        if (padded || run_len == sizeof run) flush();
    }
    flush();
    return written;
}

// ---- requests of client sessions ----

int rtsp__req_options(rtsp_session *s) {
    // Every request takes the next number. This one also stores it in wait_cseq, and only the
    // reply with that number moves a client session on.
    ++s->cseq;
    // "*" asks about the server as a whole when the session has no url. The same text must go into
    // the digest, so it is kept in uri for both uses.
    const char *uri = s->url ? s->url : "*";
    const std::string auth = rtsp__auth_line(s, "OPTIONS", uri);
    uint64_t len = 0;
    char *text = rtsp__format(&len, "OPTIONS %s %s\r\nCSeq: %ld\r\n%s\r\n", uri, k_protocol,
                              static_cast<long>(s->cseq), auth.c_str());
    // Picks the handler for the reply in rtsp__on_response, and the request that resend_last
    // repeats after a 401.
    s->last_req = rtsp_req_options;
    s->wait_cseq = s->cseq;
    return queue_text(s, text, len);
}

int rtsp__req_describe(rtsp_session *s) {
    ++s->cseq;
    const std::string auth = rtsp__auth_line(s, "DESCRIBE", url_of(s));
    if (s->auth_scheme == 1 && auth.empty()) return -1;  // "encode authorization failed" logged
    uint64_t len = 0;
    char *text = rtsp__format(&len, "DESCRIBE %s %s\r\nCSeq: %ld\r\nAccept: application/sdp\r\n%s\r\n",
                              url_of(s), k_protocol, static_cast<long>(s->cseq), auth.c_str());
    s->last_req = rtsp_req_describe;
    s->wait_cseq = s->cseq;
    return queue_text(s, text, len);
}

int rtsp__req_announce(rtsp_session *s) {
    s->last_req = rtsp_req_announce;
    // Without a ref or a description nothing is sent and 0 is returned; last_req already says that
    // ANNOUNCE is the step the session has reached.
    if (!s->ref || !s->sdp_text) return 0;
    if (!s->sdp) {
        s->sdp = sdp_create(s->sdp_text, s->sdp_len);
        if (!s->sdp) return -1;
    }
    // Sent again (a 401 answered): the channels are made already.
    if (!s->channels && rtsp__on_sdp(s) != 0) {
        MLOG_T(1, "err: session[%p{url[%s]}] failed when rtsp__on_sdp(). %s:%d\n", static_cast<void *>(s),
               url_of(s), MLOG_AT);
        return -1;
    }
    s->sdp_done = 1;
    ++s->cseq;
    const std::string auth = rtsp__auth_line(s, "ANNOUNCE", url_of(s));
    uint64_t len = 0;
    // The description follows the blank line, limited to sdp_len bytes by "%.*s", the same count
    // that Content-Length gives.
    char *text = rtsp__format(
        &len, "ANNOUNCE %s %s\r\nCSeq: %ld\r\nContent-Type: %s\r\nContent-Length: %ld\r\n%s\r\n%.*s",
        url_of(s), k_protocol, static_cast<long>(s->cseq), "application/sdp", static_cast<long>(s->sdp_len),
        auth.c_str(), static_cast<int>(s->sdp_len), s->sdp_text);
    s->wait_cseq = s->cseq;
    return queue_text(s, text, len);
}

int rtsp__req_setup(rtsp_session *s, rtsp_rtp_channel *c) {
    // The callers pass the next link of the channel list; null means that the list was shorter
    // than its count.
    if (!c) return -1;
    const char *mode = s->type == rtsp_type_client_record ? "record" : "play";
    if (s->type == rtsp_type_client_record) {
        rtsp__random_stream(c);
    }
    uint64_t tlen = 0;
    char *transport = nullptr;
    // The ids are proposed here for an interleaved track. rtsp__on_setup_reply replaces them if
    // the server names others.
    if (s->tcp_interleaved) {
        c->tcp = 1;
        pick_interleaved(s, c);
        transport = rtsp__format(&tlen, "Transport: RTP/AVP/TCP;interleaved=%ld-%ld;unicast;mode=%s;",
                                 static_cast<long>(c->rtp_id), static_cast<long>(c->rtcp_id), mode);
    } else {
        uint64_t rtp_port = 0, rtcp_port = 0;
        if (s->type == rtsp_type_client_play) {
            // Sent again (a 401 answered): the pair opened the first time stays.
            const int r = c->rtp_sock ? 0 : open_channel_pair(s, c);
            if (r == -1) {
                uint64_t len = 0;
                queue_text(s,
                           rtsp__format(&len, "%s %ld %s\r\nCSeq: %ld\r\n\r\n%s", k_protocol, 500L,
                                        "Internal Server Error", static_cast<long>(s->cseq), ""),
                           len);
            }
            if (r != 0) return r;
            rtp_port = static_cast<uint64_t>(c->rtp_id);
            rtcp_port = static_cast<uint64_t>(c->rtcp_id);
        } else {
            // A publisher sends from the module's shared ports, whereas a player needs a pair of
            // its own per track to receive on.
            rtp_port = s->mod->rtp_port;
            rtcp_port = s->mod->rtcp_port;
        }
        // Two transports are offered, separated by a comma: UDP first, then interleaved TCP. A
        // server that cannot do UDP may choose the second, which is why the reply is read for
        // both.
        transport = rtsp__format(
            &tlen, "Transport: RTP/AVP;unicast;client_port=%ld-%ld;mode=%s,RTP/AVP/TCP;unicast;mode=%s;",
            static_cast<long>(rtp_port), static_cast<long>(rtcp_port), mode, mode);
    }
    if (!transport) return rtsp_err_memory;
    // Every SETUP after the first answered one carries the server's session id.
    const bool with_session = s->session_id[0] != 0;
    ++s->cseq;
    const char *uri = c->control_url ? c->control_url : url_of(s);
    const std::string auth = rtsp__auth_line(s, "SETUP", uri);
    uint64_t len = 0;
    // transport already includes its header name. The three texts around the session id are all
    // empty before the first id is known, so no half-written Session line appears.
    char *text = rtsp__format(&len, "SETUP %s %s\r\nCSeq: %ld\r\n%s\r\n%s%s%s%s\r\n", uri, k_protocol,
                              static_cast<long>(s->cseq), transport, with_session ? "Session: " : "",
                              with_session ? s->session_id : "", with_session ? "\r\n" : "", auth.c_str());
    free(transport);
    s->last_req = rtsp_req_setup;
    s->wait_cseq = s->cseq;
    // Counted when sent and not when answered: rtsp__on_setup_reply subtracts one to find the
    // channel, and resend_last takes one back before it repeats the request.
    ++s->setup_counts;
    return queue_text(s, text, len);
}

namespace {

// PLAY and RECORD have the same form and differ in method, kind and the word used in the log. Both
// need a session id, so they are refused until a SETUP reply has left the initial state.
int req_start(rtsp_session *s, const char *method, uint32_t kind, const char *refusal) {
    if (s->state == rtsp_state_init) {
        MLOG_T(1,
               "err: session[%p{url[%s]}] failed when check session state, because it is neither ready nor "
               "%s state. %s:%d\n",
               static_cast<void *>(s), url_of(s), refusal, MLOG_AT);
        return -1;
    }
    ++s->cseq;
    const std::string auth = rtsp__auth_line(s, method, url_of(s));
    uint64_t len = 0;
    char *text =
        rtsp__format(&len, "%s %s %s\r\nCSeq: %ld\r\nSession: %s\r\nRange: npt=0.000-\r\n%s\r\n", method,
                     url_of(s), k_protocol, static_cast<long>(s->cseq), s->session_id, auth.c_str());
    s->last_req = kind;
    s->wait_cseq = s->cseq;
    return queue_text(s, text, len);
}

}  // namespace

int rtsp__req_play(rtsp_session *s) {
    return req_start(s, "PLAY", rtsp_req_play, "playing");
}

int rtsp__req_record(rtsp_session *s) {
    return req_start(s, "RECORD", rtsp_req_record, "recording");
}

int rtsp__req_ctrl(rtsp_session *s, const len_str *method, const len_str *params) {
    if (!s || !method || !method->len || !method->data) {
        MLOG_T(1, "err: rtsp__req_ctrl(session[%p]) invalid param. %s:%d\n", static_cast<void *>(s), MLOG_AT);
        return 0;
    }
    // A publisher that is another program (GStreamer's rtspclientsink among them) knows no CTRL,
    // and one that is sent any request, even the OPTIONS probe, may never finish its teardown.
    // Said once for the session.
    if (s->type == rtsp_type_server_record && s->peer_named) {
        if (s->peer_named == 1)
            MLOG_T(2,
                   "[%s] warn: session[%p{url[%s]}] sends no ctrl[%.*s] to a publisher of another program. "
                   "%s:%d\n",
                   mtime_to_str(0), static_cast<void *>(s), url_of(s), static_cast<int>(method->len),
                   method->data, MLOG_AT);
        s->peer_named = 2;
        return 0;
    }
    const len_str ctrl = len_str_of("CTRL");
    if (s->publics) {
        if (rtsp__check_support_method(s, &ctrl) != 0) {
            MLOG_T(2, "[%s] warn: session[%p{url[%s]}] remote do not support ctrl. %s:%d\n", mtime_to_str(0),
                   static_cast<void *>(s), url_of(s), MLOG_AT);
            return 0;
        }
    } else if (s->options_state != 0) {
        MLOG_T(2,
               "[%s] warn: session[%p{url[%s]}] remote support methods, because the option reply do not "
               "arrive. %s:%d\n",
               mtime_to_str(0), static_cast<void *>(s), url_of(s), MLOG_AT);
        return 0;
    } else {
        // The first command of a session whose peer is unknown sends the OPTIONS probe, unless
        // OPTIONS was the last request anyway. It then goes on and sends this command without
        // waiting for the answer.
        if (s->last_req != rtsp_req_options && rtsp__req_options(s) != 0) {
            MLOG_T(1, "err: session[%p{url[%s]}] failed when invoke rtsp_req_options. %s:%d\n",
                   static_cast<void *>(s), url_of(s), MLOG_AT);
            return -1;
        }
        s->options_state = 1;
    }
    // The checks that follow leave two cases: a player in the playing state and a server that is
    // recording, the two kinds of session that receive media. Everything else is logged and
    // dropped with 0.
    if (s->type == rtsp_type_client_play && s->state != rtsp_state_playing) {
        MLOG_T(2, "[%s] warn: session[%p] the session is not playing state. %s:%d\n", mtime_to_str(0),
               static_cast<void *>(s), MLOG_AT);
        return 0;
    }
    if (s->type == rtsp_type_server_record && s->state != rtsp_state_recording) {
        MLOG_T(2, "[%s] warn: session[%p] the session is not recording state. %s:%d\n", mtime_to_str(0),
               static_cast<void *>(s), MLOG_AT);
        return 0;
    }
    if (s->type != rtsp_type_client_play && s->type != rtsp_type_server_record) {
        MLOG_T(2, "[%s] warn: session[%p] neither client play nor server record. %s:%d\n", mtime_to_str(0),
               static_cast<void *>(s), MLOG_AT);
        return 0;
    }
    // Neither wait_cseq nor last_req is changed, so a request in progress still gets its own
    // reply. If a peer answers the CTRL, rtsp__on_rtsp_msg_data drops that reply for a client
    // session.
    ++s->cseq;
    const std::string auth = rtsp__auth_line(s, "CTRL", url_of(s));
    uint64_t len = 0;
    const int pl = params && params->data ? static_cast<int>(params->len) : 0;
    char *text =
        rtsp__format(&len, "CTRL %s %s\r\nCSeq: %ld\r\nSession: %s\r\nMethod: %.*s\r\nParams: %.*s\r\n%s\r\n",
                     url_of(s), k_protocol, static_cast<long>(s->cseq), s->session_id,
                     static_cast<int>(method->len), method->data, pl, pl ? params->data : "", auth.c_str());
    return queue_text(s, text, len);
}

// ---- credentials ----

namespace {

// The digest as 32 lower-case hexadecimal digits. RFC 2617 hashes this text form again, so
// upper-case letters would give a different response.
std::string hex_md5(const std::string &text) {
    uint8_t d[16];
    md5_digest(text.data(), static_cast<uint32_t>(text.size()), d);
    static const char *k_hex = "0123456789abcdef";
    std::string out(32, '0');
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = k_hex[d[i] >> 4];
        out[2 * i + 1] = k_hex[d[i] & 15];
    }
    return out;
}

std::string text_of(const len_str &v) {
    return v.data ? std::string(v.data, v.len) : std::string();
}

// A quoted-string of a header line: backslash and quote escaped.
std::string quoted(const std::string &v) {
    // The value a"b becomes "a\"b", so a quote inside a user name or realm cannot end the string
    // early.
    std::string out = "\"";
    for (char c : v) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// One challenge of a WWW-Authenticate header: its scheme and parameters.
struct challenge {
    std::string scheme;
    std::vector<std::pair<std::string, std::string>> params;
    // Names are compared without regard to case and the first match wins. The pointer leads into
    // params and holds only while the challenge stays unchanged.
    const std::string *get(const char *name) const {
        for (const auto &p : params)
            if (strcasecmp(p.first.c_str(), name) == 0) return &p.second;
        return nullptr;
    }
};

// The challenges of a WWW-Authenticate value: "Scheme k=v, k="v", Scheme2 ..." (a token followed
// by a blank and no "=" starts the next challenge).
void parse_challenges(const char *p, const char *e, std::vector<challenge> *out) {
    auto token_char = [](char c) {
        return c > ' ' && c < 127 && c != ',' && c != '=' && c != '"' && c != ';';
    };
    while (p < e) {
        while (p < e && (is_blank(*p) || *p == ',')) ++p;
        const char *ts = p;
        while (p < e && token_char(*p)) ++p;
        // The character cannot begin a token. Stepping over it guarantees that the loop advances
        // on malformed input.
        if (p == ts) {
            ++p;
            continue;
        }
        std::string tok(ts, static_cast<size_t>(p - ts));
        const char *q = p;
        while (q < e && is_blank(*q)) ++q;
        // In: Digest realm="a", nonce="n", Basic realm="b" the words Digest and Basic are followed
        // by no "=" and open a challenge each, while realm and nonce go to the one opened last.
        if (q < e && *q == '=' && !out->empty()) {
            // A parameter of the challenge in progress.
            p = q + 1;
            while (p < e && is_blank(*p)) ++p;
            std::string value;
            if (p < e && *p == '"') {
                // Within quotes a comma is part of the value, and a backslash is dropped in favour
                // of the character after it. A string that is never closed ends with the input.
                for (++p; p < e && *p != '"'; ++p) {
                    if (*p == '\\' && p + 1 < e) ++p;
                    value += *p;
                }
                if (p < e) ++p;
            } else {
                const char *vs = p;
                while (p < e && *p != ',') ++p;
                const char *ve = p;
                trim(vs, ve);
                value.assign(vs, static_cast<size_t>(ve - vs));
            }
            out->back().params.emplace_back(tok, value);
        } else {
            out->push_back(challenge{tok, {}});
        }
    }
}

bool has_word(const std::string &list, const char *word) {
    const size_t n = strlen(word);
    // The list "auth-int, auth" yields "auth-int", which differs in length, and then "auth", which
    // matches. Whole entries are compared, so "auth-int" alone does not pass for "auth".
    for (size_t at = 0; at <= list.size();) {
        size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        const char *ws = list.c_str() + at, *we = list.c_str() + end;
        trim(ws, we);
        if (static_cast<size_t>(we - ws) == n && strncasecmp(ws, word, n) == 0) return true;
        at = end + 1;
    }
    return false;
}

void set_text(len_str *dst, const std::string &v) {
    len_str_clear(dst);
    len_str_dup(dst, v.size(), v.data());
}

}  // namespace

std::string rtsp__digest_response(const std::string &user, const std::string &realm,
                                  const std::string &password, const std::string &method,
                                  const std::string &uri, const std::string &nonce, const std::string &nc,
                                  const std::string &cnonce) {
    const std::string ha1 = hex_md5(user + ":" + realm + ":" + password);
    const std::string ha2 = hex_md5(method + ":" + uri);
    // An empty nc selects the older form without qop. With it, nc and cnonce have to be the very
    // texts sent in the header, because the server computes the same hash from them.
    if (nc.empty()) return hex_md5(ha1 + ":" + nonce + ":" + ha2);
    return hex_md5(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
}

std::string rtsp__auth_line(rtsp_session *s, const char *method, const char *uri) {
    // An empty text stands for no header. Until rtsp__on_unauthorized has chosen a scheme,
    // requests go out without credentials.
    if (!s->auth_scheme || (!s->user.len && !s->password.len)) return {};
    const std::string user = text_of(s->user), password = text_of(s->password);
    if (s->auth_scheme == 1) {
        const std::string plain = user + ":" + password;
        // Room for the padded text and one more byte: "user:pass" has 9 characters, so (9 + 2) / 3
        // * 4 + 1 is 13, of which 12 are used. The resize below cuts it to the length written.
        std::string b64((plain.size() + 2) / 3 * 4 + 1, '\0');
        const int64_t n =
            basex_encode(plain.data(), static_cast<int64_t>(plain.size()), b64.data(),
                         static_cast<int64_t>(b64.size()), 0, BASEX_ALPHABET_BASE64 | BASEX_FLAG_PAD);
        if (n <= 0) {
            MLOG_T(1, "err: session[%p{url[%s]}] encode authorization failed. %s:%d\n",
                   static_cast<void *>(s), url_of(s), MLOG_AT);
            return {};
        }
        b64.resize(static_cast<size_t>(n));
        return "Authorization: Basic " + b64 + "\r\n";
    }
    // Digest: the response to the challenge for this method and URI.
    const std::string realm = text_of(s->auth_realm), nonce = text_of(s->auth_nonce);
    std::string line = "Authorization: Digest username=" + quoted(user) + ", realm=" + quoted(realm) +
                       ", nonce=" + quoted(nonce) + ", uri=" + quoted(uri);
    // With qop every request under one nonce needs a higher count: the first sends 00000001, the
    // next 00000002. rtsp__on_unauthorized sets it back to 0 when a new nonce comes.
    if (s->auth_qop) {
        char nc[9];
        snprintf(nc, sizeof nc, "%08lx", static_cast<unsigned long>(++s->auth_nc & 0xFFFFFFFFu));
        uint8_t raw[8] = {};
        rtsp__random(raw, sizeof raw);
        char cnonce[17];
        // Each pass writes two digits and a NUL, and the next pass overwrites that NUL; eight
        // bytes fill 16 characters plus the last NUL.
        for (int i = 0; i < 8; ++i) snprintf(cnonce + 2 * i, 3, "%02x", raw[i]);
        line += ", response=" +
                quoted(rtsp__digest_response(user, realm, password, method, uri, nonce, nc, cnonce)) +
                ", algorithm=MD5, qop=auth, nc=" + nc + ", cnonce=" + quoted(cnonce);
    } else {
        line +=
            ", response=" + quoted(rtsp__digest_response(user, realm, password, method, uri, nonce, "", "")) +
            ", algorithm=MD5";
    }
    // Given back to the server unchanged when the challenge had one.
    if (s->auth_opaque.len) line += ", opaque=" + quoted(text_of(s->auth_opaque));
    // The line brings its own line end, so the formats can put it directly before the closing
    // blank line, and an empty text leaves no gap there.
    return line + "\r\n";
}

namespace {

// Sends the session's last request again (with the credentials now chosen). 0 / negative.
int resend_last(rtsp_session *s) {
    switch (s->last_req) {
        case rtsp_req_options:
            return rtsp__req_options(s);
        case rtsp_req_describe:
            return rtsp__req_describe(s);
        case rtsp_req_announce:
            return rtsp__req_announce(s);
        case rtsp_req_setup:
            if (!s->setup_counts) return -1;
            // Taken back first, because rtsp__req_setup counts again. After the second SETUP the
            // count goes from 2 to 1, and index 1 is the second channel, the one that was refused.
            --s->setup_counts;
            return rtsp__req_setup(s, channel_at(s, s->setup_counts));
        case rtsp_req_play:
            return rtsp__req_play(s);
        case rtsp_req_record:
            return rtsp__req_record(s);
        default:
            return -1;
    }
}

int refuse_credentials(rtsp_session *s, const char *why) {
    MLOG_T(1, "err: session[%p{url[%s]}] the server refuses the credentials: %s. %s:%d\n",
           static_cast<void *>(s), url_of(s), why, MLOG_AT);
    // Lets the close be reported as a matter of credentials. The -1 then ends the session.
    s->close_cause = rtsp_close_unauthorized;
    return -1;
}

}  // namespace

int rtsp__on_unauthorized(rtsp_session *s, bool keepalive) {
    if (!s->user.len && !s->password.len) return refuse_credentials(s, "none given");
    std::vector<challenge> all;
    http_msg *m = s->msg;
    // A server may put its challenges into one header or into several of the same name, so all of
    // them are gathered before one is chosen.
    for (uint64_t i = 1; i < m->field_counts; ++i) {
        const len_str &f = m->fields[i].name;
        if (f.len != 16 || strncasecmp(f.data, "WWW-Authenticate", 16) != 0 || !m->fields[i].value.data)
            continue;
        parse_challenges(m->fields[i].value.data, m->fields[i].value.data + m->fields[i].value.len, &all);
    }
    // Digest with MD5 and qop "auth" or none, else Basic.
    const challenge *digest = nullptr, *basic = nullptr;
    for (const challenge &c : all) {
        if (strcasecmp(c.scheme.c_str(), "Basic") == 0 && !basic) basic = &c;
        if (strcasecmp(c.scheme.c_str(), "Digest") != 0 || digest) continue;
        // A challenge without an algorithm counts as MD5 and one without qop uses the older form.
        // Those with another algorithm, or with only a qop such as "auth-int", are skipped, and
        // the first usable Digest is kept.
        const std::string *alg = c.get("algorithm");
        const std::string *qop = c.get("qop");
        if (!c.get("nonce") || (alg && strcasecmp(alg->c_str(), "MD5") != 0) ||
            (qop && !has_word(*qop, "auth")))
            continue;
        digest = &c;
    }
    const bool stale =
        digest && digest->get("stale") && strcasecmp(digest->get("stale")->c_str(), "true") == 0;
    // The request went with credentials of the scheme asked for and was refused: a stale nonce is
    // answered once more, anything else ends the session.
    bool again = s->auth_refusals == 0;
    // The one exception: the server calls the nonce stale, which says that only the nonce was out
    // of date. It is granted once until a request succeeds again.
    if (!again && digest && s->auth_scheme == 2 && stale && !s->auth_stale_taken) {
        s->auth_stale_taken = 1;
        again = true;
    }
    if (!again) return refuse_credentials(s, "a second 401");
    if (digest) {
        const std::string *realm = digest->get("realm"), *opaque = digest->get("opaque");
        const std::string *qop = digest->get("qop");
        set_text(&s->auth_realm, realm ? *realm : std::string());
        set_text(&s->auth_nonce, *digest->get("nonce"));
        set_text(&s->auth_opaque, opaque ? *opaque : std::string());
        s->auth_qop = qop != nullptr;
        // The count belongs to the nonce, so a new nonce starts it afresh.
        s->auth_nc = 0;
        s->auth_scheme = 2;
    } else if (basic && s->auth_scheme != 1) {
        s->auth_scheme = 1;
    } else {
        return refuse_credentials(s, basic ? "Basic refused" : "no challenge this client answers");
    }
    ++s->auth_refusals;
    MLOG_T(3, "[%s] tag: session[%p{url[%s]}] answers the server's %s challenge. %s:%d\n", mtime_to_str(0),
           static_cast<void *>(s), url_of(s), s->auth_scheme == 2 ? "Digest" : "Basic", MLOG_AT);
    // A refused refresh is repeated as a refresh. resend_last would otherwise send the last step
    // of the session's set-up, such as PLAY, a second time.
    return keepalive ? rtsp__req_keepalive(s) : resend_last(s);
}

// ---- keep-alive ----

uint64_t rtsp__keepalive_interval_ms(const rtsp_session *s) {
    // A time-out of 60 seconds gives 60 * 500 = 30000 ms. One second would give 500 and is raised
    // to 1000.
    const uint64_t timeout = s->session_timeout ? s->session_timeout : rtsp_default_session_timeout;
    // Half the server's time-out, at least a second.
    return timeout * 500 < 1000 ? 1000 : timeout * 500;
}

int rtsp__req_keepalive(rtsp_session *s) {
    static const len_str k_get = len_str_of("GET_PARAMETER");
    // GET_PARAMETER is used only if the server listed it and has not refused it before; ka_options
    // is set for good by such a refusal. OPTIONS is the fallback.
    const bool get = !s->ka_options && s->publics && rtsp__check_support_method(s, &k_get) == 0;
    const char *method = get ? "GET_PARAMETER" : "OPTIONS";
    ++s->cseq;
    const std::string auth = rtsp__auth_line(s, method, url_of(s));
    uint64_t len = 0;
    char *text = rtsp__format(&len, "%s %s %s\r\nCSeq: %ld\r\nSession: %s\r\n%s\r\n", method, url_of(s),
                              k_protocol, static_cast<long>(s->cseq), s->session_id, auth.c_str());
    // Two numbers are remembered, so the reply to the previous refresh is still known as one if it
    // comes after the next was sent. wait_cseq and last_req stay untouched, and a refresh cannot
    // disturb a request in progress.
    if (s->ka_cseq) s->ka_prev_cseq = s->ka_cseq;
    s->ka_cseq = s->cseq;
    s->ka_sent_at = s->mod->now;
    MLOG_T(4, "[%s] info: session[%p{url[%s]}] refreshes its server session with %s. %s:%d\n",
           mtime_to_str(0), static_cast<void *>(s), url_of(s), method, MLOG_AT);
    return queue_text(s, text, len);
}

// ---- replies and requests received ----

int rtsp__on_response(rtsp_session *s) {
    int r = -1;
    // last_req names the request that the reply belongs to; the caller has already matched the
    // CSeq. A request without a reply handler gives -1.
    switch (s->last_req) {
        case rtsp_req_options:
            r = rtsp__on_options_reply(s);
            break;
        case rtsp_req_describe:
            r = rtsp__on_describe_reply(s);
            break;
        case rtsp_req_announce:
            r = rtsp__on_announce_reply(s);
            break;
        case rtsp_req_setup:
            r = rtsp__on_setup_reply(s);
            break;
        case rtsp_req_play:
            r = rtsp__on_play_reply(s);
            break;
        case rtsp_req_record:
            r = rtsp__on_record_reply(s);
            break;
        case rtsp_req_teardown:
            r = rtsp__on_teardown_reply(s);
            break;
        default:
            return -1;
    }
    // The log line reads the session, so it is skipped after rtsp_err_dead.
    if (r != 0 && r != rtsp_err_dead)
        MLOG_T(1, "err: session[%p{url[%s]}] faield when on_reply() ret[%d]. %s:%d\n", static_cast<void *>(s),
               url_of(s), r, MLOG_AT);
    return r;
}

int rtsp__on_request(rtsp_session *s) {
    const len_str &method = rtsp__msg(s)->method;
    // A client session serves the requests a server may send it: OPTIONS and CTRL.
    const bool client = s->type == rtsp_type_client_play || s->type == rtsp_type_client_record;
    if (!client) {
        // A recording session of which this is noted receives no CTRL from rtsp__req_ctrl. Once
        // peer_named is set it is not changed here, so the value 2 survives.
        const len_str *agent = http_msg_header(rtsp__msg(s), ehmht_user_agent);
        if (agent && agent->len && !s->peer_named) s->peer_named = 1;
    }
    for (uint64_t i = 0; i < rtsp__method_counts; ++i) {
        const rtsp_method_entry &e = rtsp__method_table[i];
        if (method.len != e.len || memcmp(method.data, e.name, e.len) != 0) continue;
        // A client session answers only these two methods. Others leave the loop and get the same
        // 405 as an unknown name.
        if (client && e.handler != rtsp__on_options && e.handler != rtsp__on_ctrl) break;
        return e.handler(s);
    }
    // Not served (SET_PARAMETER among them): 405, and the connection stays.
    read_cseq(s);
    // The name comes from the peer and may hold any bytes, so it is escaped before it goes into
    // the log.
    const printf_ex_text t = printf_ex_escaped_text(method.data, method.len);
    MLOG_T(2, "[%s] warn: unknown req[%p{%ld[%*.*s%s]}]. %s:%d\n", mtime_to_str(0), static_cast<void *>(s),
           static_cast<long>(s->rcseq), MLOG_TEXT(t), "", MLOG_AT);
    return rtsp__send_status_reply(s, 405, nullptr) == 0 ? 0 : -1;
}

// Classifies the session's complete message: 0 a request, 1 a reply to the last request (its
// CSeq is the session's or the one before), -1 a reply to something else or without CSeq.
int rtsp__valid_response_msg(rtsp_session *s, uint64_t *status) {
    http_msg *m = rtsp__msg(s);
    int64_t cseq = 0;
    const bool has_cseq = read_number(http_msg_header(m, ehmht_cseq), &cseq);
    if (!m->is_response) {
        // A request must carry a CSeq, with the GET half of a tunnel as the exception, since that
        // is plain HTTP.
        if (has_cseq ||
            (s->tunnel_role == 1 && m->method.len == 3 && strncasecmp(m->method.data, "GET", 3) == 0))
            return 0;
        MLOG_T(1, "err: session[%p{url[%s]}] missing Creq field. %s:%d\n", static_cast<void *>(s), url_of(s),
               MLOG_AT);
        return -1;
    }
    if (!has_cseq) {
        MLOG_T(1, "err: session[%p{url[%s]}] missing Creq field. %s:%d\n", static_cast<void *>(s), url_of(s),
               MLOG_AT);
        return -1;
    }
    // The zero test matters: 0 means that no such request is open, and a reply numbered 0 must not
    // match it.
    const auto sent = [&](uint64_t c) { return c && cseq == static_cast<int64_t>(c); };
    // Besides the session's number and the one before, the request waited for and the last two
    // refreshes are accepted, because CTRLs or refreshes sent since then may have moved cseq
    // further on.
    if (cseq != static_cast<int64_t>(s->cseq) && cseq != static_cast<int64_t>(s->cseq) - 1 &&
        !sent(s->wait_cseq) && !sent(s->ka_cseq) && !sent(s->ka_prev_cseq)) {
        MLOG_T(1, "err: invalid sequence session cseq [%d], need seq [%d]. %s:%d\n", static_cast<int>(cseq),
               static_cast<int>(s->cseq), MLOG_AT);
        return -1;
    }
    *status = m->ext_len;
    return 1;
}

// Hands a complete message on: a request to the method table, a 200 reply to the handler of the
// last request; any other reply ends the session.
int rtsp__on_rtsp_msg_data(rtsp_session *s) {
    uint64_t status = 0;
    const int kind = rtsp__valid_response_msg(s, &status);
    if (kind < 0) return -1;
    if (kind == 0) {
        ++s->requests;
        s->last_request_at = s->mod->now;
        const int r = rtsp__on_request(s);
        // A refusal that queued its answer ends the connection once the answer is out.
        if (r < 0 && r != rtsp_err_dead && rtsp__session_alive(s) && rtsp__has_output(s)) {
            // The negative result is turned into 0 so that the connection survives long enough to
            // deliver the answer.
            s->close_after_send = 1;
            return 0;
        }
        return r;
    }
    ++s->replies;
    int64_t cseq = 0;
    read_number(http_msg_header(rtsp__msg(s), ehmht_cseq), &cseq);
    // The request in progress takes precedence: a number counts as a refresh only if it is not the
    // awaited one.
    const bool awaited = s->wait_cseq && cseq == static_cast<int64_t>(s->wait_cseq);
    const bool refresh = !awaited && ((s->ka_cseq && cseq == static_cast<int64_t>(s->ka_cseq)) ||
                                      (s->ka_prev_cseq && cseq == static_cast<int64_t>(s->ka_prev_cseq)));
    if (refresh) {
        // The reply to a refresh of the server's session: nothing follows from it but for a 401.
        if (cseq == static_cast<int64_t>(s->ka_cseq)) s->ka_cseq = 0;
        // An answered number is released, so a second reply with it is no longer taken for a
        // refresh.
        if (cseq == static_cast<int64_t>(s->ka_prev_cseq)) s->ka_prev_cseq = 0;
        if (status == 200) {
            s->auth_refusals = 0;
            return 0;
        }
        // The refresh is sent again with credentials, and the media goes on meanwhile; only
        // credentials that are refused end the session.
        if (status == 401) return rtsp__on_unauthorized(s, true) == 0 ? 0 : -1;
        // A server that lists GET_PARAMETER and refuses it gets OPTIONS from now on.
        MLOG_T(2, "[%s] warn: session[%p{url[%s]}] the server answers a refresh with status[%ld]. %s:%d\n",
               mtime_to_str(0), static_cast<void *>(s), url_of(s), static_cast<long>(status), MLOG_AT);
        s->ka_options = 1;
        return 0;
    }
    // Dropping it is needed because rtsp__on_response goes by last_req: a stray 200 would
    // otherwise count as the answer to a step that is still open.
    if (!awaited && (s->type == rtsp_type_client_play || s->type == rtsp_type_client_record)) {
        // Not the reply to the request in progress: one to a CTRL of a server that answers them.
        MLOG_T(4, "[%s] info: session[%p{url[%s]}] drops a reply of CSeq[%ld] nothing waits for. %s:%d\n",
               mtime_to_str(0), static_cast<void *>(s), url_of(s), static_cast<long>(cseq), MLOG_AT);
        return 0;
    }
    if (status == 401 && (s->type == rtsp_type_client_play || s->type == rtsp_type_client_record))
        return rtsp__on_unauthorized(s, false) == 0 ? 0 : -1;
    if (status != 200) {
        MLOG_T(2,
               "[%s] warn: session[%p{url[%s]}] the server response not { RTSP/1.0 200 OK } or deal with "
               "reply meet err, status[%ld]. %s:%d\n",
               mtime_to_str(0), static_cast<void *>(s), url_of(s), static_cast<long>(status), MLOG_AT);
        return -1;
    }
    // A success closes the matter of earlier refusals, so a 401 that comes later, for instance
    // when a nonce runs out, is answered again.
    s->auth_refusals = 0;
    s->auth_stale_taken = 0;
    // Cleared before the handler runs, because the handler may send the next request, which stores
    // its own number here.
    s->wait_cseq = 0;
    const int r = rtsp__on_response(s);
    if (r == rtsp_err_dead) return r;
    if (r != 0) {
        MLOG_T(2,
               "[%s] warn: session[%p{url[%s]}] the server response not { RTSP/1.0 200 OK } or deal with "
               "reply meet err. %s:%d\n",
               mtime_to_str(0), static_cast<void *>(s), url_of(s), MLOG_AT);
        return -1;
    }
    return 0;
}

// ---- Public methods ----

void rtsp__free_public_list(rtsp_session *s) {
    while (rtsp_public_method *p = s->publics) {
        // The list is a ring, so a node that is its own successor is the last one. Otherwise the
        // head is unlinked and its successor becomes the head, until none is left.
        if (p->next == p) {
            s->publics = nullptr;
        } else {
            p->prev->next = p->next;
            p->next->prev = p->prev;
            s->publics = p->next;
        }
        free(p);
    }
    s->public_counts = 0;
}

int rtsp__parse_public_field(const len_str *value, rtsp_session *s) {
    if (!value || !value->data || !s) return -1;
    const char *p = value->data, *e = p + value->len;
    while (p < e) {
        const char *q = static_cast<const char *>(memchr(p, ',', static_cast<size_t>(e - p)));
        if (!q) q = e;
        const char *ns = p, *ne = q;
        trim(ns, ne);
        // Nothing between two commas, or a comma at the end, adds no entry. "OPTIONS, PLAY" adds
        // "OPTIONS" and "PLAY" without the blank.
        if (ne > ns) {
            const uint64_t n = static_cast<uint64_t>(ne - ns);
            // The node and its name share one block with the name directly behind the structure,
            // so a single free in rtsp__free_public_list releases both.
            auto *m = static_cast<rtsp_public_method *>(malloc(sizeof(rtsp_public_method) + n + 1));
            if (!m) {
                MLOG_T(1, "err: session[%p] failed when alloc memory. %s:%d\n", static_cast<void *>(s),
                       MLOG_AT);
                return -1;
            }
            m->session = s;
            m->len = n;
            m->name = reinterpret_cast<char *>(m + 1);
            memcpy(m->name, ns, n);
            m->name[n] = 0;
            // The first node is linked to itself. A later one goes between the tail, which is
            // publics->prev, and the head, which keeps the order of the header.
            if (!s->publics) {
                m->prev = m->next = m;
                s->publics = m;
            } else {
                rtsp_public_method *tail = s->publics->prev;
                m->prev = tail;
                m->next = s->publics;
                tail->next = m;
                s->publics->prev = m;
            }
            ++s->public_counts;
        }
        p = q < e ? q + 1 : e;
    }
    return 0;
}

// Returns 0 when the method is listed and -1 when it is not, when no list exists or when an
// argument is null, so callers compare with 0. Names are compared without regard to case.
int rtsp__check_support_method(rtsp_session *s, const len_str *method) {
    if (!s || !method) return -1;
    if (!s->publics) {
        MLOG_T(2, "[%s] warn: session[%p] method has NULL node. %s:%d\n", mtime_to_str(0),
               static_cast<void *>(s), MLOG_AT);
        return -1;
    }
    rtsp_public_method *p = s->publics;
    for (uint64_t i = 0; i < s->public_counts; ++i, p = p->next)
        if (p->len == method->len && strncasecmp(p->name, method->data, method->len) == 0) return 0;
    MLOG_T(3, "[%s] tag: session[%p] the remote do not support this method. %s:%d\n", mtime_to_str(0),
           static_cast<void *>(s), MLOG_AT);
    return -1;
}

// ---- session description ----

int rtsp__on_sdp(rtsp_session *s) {
    sdp_session *sdp = s->sdp;
    if (!sdp || !sdp->medias.counts || !sdp->medias.list) {
        MLOG_T(1, "err: session[%p{url[%s]}] parse the sdp information , have no any media stream. %s:%d\n",
               static_cast<void *>(s), url_of(s), MLOG_AT);
        return -1;
    }
    // Base of relative control URLs: Content-Base, else an absolute session-level control (a "*"
    // there means the request URL), else the request URL.
    const char *base = s->base_url ? s->base_url : url_of(s);
    // Travels with base: each time base is changed its length must change too, because an
    // attribute value is not NUL-terminated at its end.
    uint64_t base_len = s->base_url ? s->base_len : s->url_len;
    if (!s->base_url) {
        const sdp_attr *a = sdp->attrs.list;
        for (uint64_t i = 0; a && i < sdp->attrs.counts; ++i, a = a->next) {
            if (a->name.len == 7 && memcmp(a->name.data, "control", 7) == 0 && a->value.data) {
                const char *vs = a->value.data, *ve = vs + a->value.len;
                trim(vs, ve);
                if (absolute_url(vs, static_cast<uint64_t>(ve - vs))) {
                    base = vs;
                    base_len = static_cast<uint64_t>(ve - vs);
                }
                // Only the first control attribute of the session level counts, whether or not it
                // was absolute.
                break;
            }
        }
    }
    sdp_media *md = sdp->medias.list;
    for (uint64_t i = 0; md && i < sdp->medias.counts; ++i, md = md->next) {
        // Every media line gets a channel, in the order of the description. rtsp__audio_refused
        // and the SETUP sequence rely on the positions agreeing.
        rtsp_rtp_channel *c = rtsp__rtp_channel_create(s);
        if (!c) {
            MLOG_T(1, "err: session[%p] failed when rtsp__rtp_channel_create(). %s:%d\n",
                   static_cast<void *>(s), MLOG_AT);
            return -1;
        }
        if (s->tcp_interleaved) c->tcp = 1;
        const bool video = md->media.len == 5 && memcmp(md->media.data, "video", 5) == 0;
        const bool audio = md->media.len == 5 && memcmp(md->media.data, "audio", 5) == 0;
        if (video || audio) {
            // 0 stands for video and 1 for audio; take_rtp_info and rtsp__audio_refused test these
            // numbers.
            c->media_kind = video ? 0 : 1;
            (video ? s->video : s->audio) = c;
            if (video) {
                c->fua = rtp_decode_create_packet();
                if (!c->fua) return -1;
            }
            int64_t pt = -1;
            // The format has to be a number from 0 to 127, the range of the 7-bit RTP payload
            // type. Otherwise the channel keeps the value it was created with.
            if (md->fmt.len && pack_str2long(md->fmt.data, md->fmt.data + md->fmt.len, &pt) == 0 && pt >= 0 &&
                pt < 128)
                c->payload_type = pt;
            // Comes after payload_type is set, because the rtpmap and fmtp lines are looked up by
            // that number.
            read_media_format(c, md);
        } else {
            // An unknown kind is only logged. Its channel stays in the list with a control URL, so
            // the tracks after it keep their places.
            const printf_ex_text t = printf_ex_escaped_text(md->media.data, md->media.len);
            MLOG_T(2, "[%s] warn: session[%p] meet unknown media type[%*.*s]. %s:%d\n", mtime_to_str(0),
                   static_cast<void *>(s), MLOG_TEXT(t), MLOG_AT);
        }
        c->control_url =
            resolve_control(base, base_len, sdp_get_media_attr(md, "control", 7), &c->control_len);
        if (!c->control_url) return rtsp_err_memory;
    }
    return 0;
}

bool rtsp__audio_refused(const rtsp_session *s, const rtsp_rtp_channel *c, char *out, uint64_t size) {
    // Only audio that read_media_format did not accept is refused; a null channel and video never
    // are.
    if (!c || c->media_kind != 1 || c->audio_taken) return false;
    if (size) out[0] = 0;
    // The channels are made in the order of the media lines.
    const sdp_media *md = s->sdp ? s->sdp->medias.list : nullptr;
    const rtsp_rtp_channel *k = s->channels;
    // Walks the media lines and the channels in step until this channel is reached, which gives
    // its media line. If that fails the audio still counts as refused, only with an empty text.
    for (uint64_t i = 0; md && k && k != c && i < s->sdp->medias.counts; ++i) {
        md = md->next;
        k = k->next;
    }
    if (!md || k != c || !size) return true;
    const char *rs = nullptr, *re = nullptr, *fs = nullptr, *fe = nullptr;
    const bool rtpmap = c->payload_type >= 0 && media_attr_for(md, "rtpmap", c->payload_type, &rs, &re);
    const bool fmtp = c->payload_type >= 0 && media_attr_for(md, "fmtp", c->payload_type, &fs, &fe);
    // Builds a text such as "97 L16/44100/2": the format, then what the rtpmap and fmtp lines say,
    // each only if present. With limits of 64, 64 and 160 characters and two blanks it needs at
    // most 290, which fits the 320 bytes the callers provide; snprintf cuts it for a smaller
    // buffer.
    snprintf(out, size, "%.*s%s%.*s%s%.*s", static_cast<int>(md->fmt.len < 64 ? md->fmt.len : 64),
             md->fmt.data, rtpmap ? " " : "", rtpmap ? static_cast<int>(re - rs < 64 ? re - rs : 64) : 0,
             rtpmap ? rs : "", fmtp ? " " : "", fmtp ? static_cast<int>(fe - fs < 160 ? fe - fs : 160) : 0,
             fmtp ? fs : "");
    return true;
}
