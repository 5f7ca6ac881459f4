// Session descriptions for RTSP: a parser that slices an SDP text into a session record, the
// writer of the description announced for one H.264 and one AAC stream, and the readers of the
// decoder set-up that a received description carries (H.264 parameter sets, AAC config).
//
// Every value of a parsed record is a slice of the caller's text: nothing is copied, nothing is
// NUL-terminated, the text must outlive the record. An absent value is {0, null}; a value never
// holds its line's CR or LF. Everything here works on the caller's memory and may run on any
// thread.
#pragma once
#include <cstdint>

#include "mcore/len_str.h"

// An attribute ("a=") or a bandwidth ("b=") line: the value up to its first ":" and what follows
// that ":" (the whole value and an empty one when there is no ":").
struct sdp_attr {
    sdp_attr *prev;
    sdp_attr *next;
    len_str name;
    len_str value;
};

// A "t=" line: its two blank-separated parts.
struct sdp_time {
    sdp_time *prev;
    sdp_time *next;
    len_str start;
    len_str stop;
};

// Lists are circular and doubly linked, the first entry's prev being the last; null when empty.
struct sdp_attr_list {
    uint64_t counts;
    sdp_attr *list;
};

struct sdp_time_list {
    uint64_t counts;
    sdp_time *list;
};

// A "c=" value: network type, address type and address.
struct sdp_connection {
    len_str net_type;
    len_str addr_type;
    len_str addr;
};

// A "k=" value split at its first ":".
struct sdp_key {
    len_str method;
    len_str key;
};

// One "m=" line with the lines that follow it.
struct sdp_media {
    sdp_media *prev;
    sdp_media *next;
    len_str media;  // "video", "audio", ...
    len_str port;
    len_str proto;
    len_str fmt;  // the first format listed only
    len_str info;
    sdp_connection conn;
    sdp_key key;
    sdp_attr_list attrs;
    sdp_attr_list bandws;
};

struct sdp_media_list {
    uint64_t counts;
    sdp_media *list;
};

// An "r=" value: the first part, the second part and the rest of the line.
struct sdp_repeat {
    len_str interval;
    len_str duration;
    len_str offsets;
};

struct sdp_session {
    len_str version;
    len_str name;
    len_str email;
    len_str origin;  // the whole "o=" value
    len_str info;
    len_str uri;
    len_str phone;
    sdp_connection conn;
    sdp_key key;
    sdp_attr_list attrs;   // "a=" lines before the first "m="
    sdp_attr_list bandws;  // "b=" lines before the first "m="
    len_str zone;
    sdp_time_list times;
    sdp_repeat repeat;
    sdp_media_list medias;
};

// Parses `len` bytes of `text`. A field starts wherever one of the letters a b c e i k m o p r s
// t u v z stands right before "="; it runs to the end of its line. Lines of any other kind are
// passed over character by character. "i", "c", "k", "a" and "b" fields go to the last media
// entry once there is one, else to the session; a later "v", "s", "e", "o", "u", "p", "z", "r"
// replaces an earlier one. Result: a new record (free with sdp_destroy), or null for a null or
// empty text, no memory, or an "a=" or "b=" that ends the text with nothing after it.
sdp_session *sdp_create(const char *text, uint64_t len);
// Frees the record and all its entries. 0, or -2 for null.
int64_t sdp_destroy(sdp_session *sdp);

// The first attribute of `media` named exactly (`name`, `name_len`), or null (also for a null
// media or name).
sdp_attr *sdp_get_media_attr(sdp_media *media, const char *name, uint64_t name_len);

// What sdp_h264_create describes. Texts are NUL-terminated; at most their given length is used.
// Parameter sets are NAL units with their header byte.
struct sdp_h264_desc {
    uint64_t origin_len;
    const char *origin;
    uint64_t name_len;
    const char *name;
    uint64_t pps_len;
    const uint8_t *pps;
    uint64_t sps_len;
    const uint8_t *sps;
    int64_t frame_rate;
    int64_t video_payload_type;
    uint64_t config_len;  // AudioSpecificConfig
    const uint8_t *config;
    int64_t audio_payload_type;
};

// Writes the description: the "v", "o", "s" lines; a video section when both an SPS and a PPS
// are given (profile-level-id from SPS bytes 1 to 3, the sets in Base64); an audio section when a
// config is given (always announced as 16000 Hz mono, the config in lower-case hexadecimal).
// Result: 0 with `*text` a new NUL-terminated text (free with sdp_h264_destroy) and `*text_len`
// its length without the NUL; -1 when memory runs out; -2 for a missing argument, an SPS shorter
// than 4 bytes or a failed Base64 encoding.
int64_t sdp_h264_create(const sdp_h264_desc *desc, char **text, uint64_t *text_len);
// Frees a text of sdp_h264_create (null is fine). Result 0.
int64_t sdp_h264_destroy(char *text);

// Capacity of each parameter set that get_sps_pps fills, and of the AAC config of
// get_audio_config (the sizes of the H.264 and AAC stream format records).
inline constexpr uint64_t SDP_H264_PARAM_SET_MAX = 128;
inline constexpr uint64_t SDP_AAC_CONFIG_MAX = 16;

// Reads the first "sprop-parameter-sets=" of an SDP text: the Base64 SPS up to the first LF, CR
// or ","; after blanks, the Base64 PPS up to the first LF, CR or ";". Each non-empty set is
// decoded into its buffer (SDP_H264_PARAM_SET_MAX bytes) with its length; an empty one leaves its
// buffer and length as they were. Nothing is written unless both sets fit.
// Result: 0; -1 when no "sprop-parameter-sets=" is found or memory runs out; -2 for a missing
// argument, a set longer than SDP_H264_PARAM_SET_MAX bytes, or a text that ends before either
// set's terminator.
int64_t get_sps_pps(const char *text, uint64_t len, uint64_t *sps_len, uint8_t *sps, uint64_t *pps_len,
                    uint8_t *pps);

// Reads the AAC config from the "fmtp" attribute of the first "audio" media of an SDP text: the
// hexadecimal digits one character after "config", up to an LF, CR, blank, ";" or the end of the
// value (an odd count reads as if a "0" led). For MP4A-LATM (its rtpmap says so) with cpresent=0
// the "config" parameter is a StreamMuxConfig: the AudioSpecificConfig inside it is the config. Writes up to
// SDP_AAC_CONFIG_MAX bytes into `config` and their count into `*config_len`. Result: 0, or -1 when anything
// is missing, the text does not parse or the config is longer than SDP_AAC_CONFIG_MAX bytes (nothing written
// then).
int64_t get_audio_config(const char *text, uint64_t len, uint64_t *config_len, uint8_t *config);
