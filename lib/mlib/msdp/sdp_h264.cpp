/*
 * Builds the text of an announced description and extracts decoder set-up from received ones. The
 * writer works out an upper bound for the text, allocates once and appends through small helpers
 * that share a cursor and a count of the room left, and that fail instead of overrunning. The
 * parameter set reader searches the raw text directly, while the audio reader parses a session,
 * picks the audio entry's fmtp and destroys the session before it returns. Both readers decode
 * into local storage first and copy to the caller only after every check has passed.
 */
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "mcore/basex.h"
#include "mcore/printf_ex.h"
#include "mmedia_format/audio_latm.h"
#include "msdp/sdp.h"
#include "msdp/sdp_internal.h"

PRINTF_EX_MODULE("lib.mlib.msdp.sdp_h264")

namespace {

// Padding is asked for because base64_len counts a full group of four characters for each started
// group of three bytes.
constexpr uint32_t kBase64 = BASEX_ALPHABET_BASE64 | BASEX_FLAG_PAD;
// Lengths beyond this are no real parameter sets or configs (and would overflow the sizing).
constexpr uint64_t kLenMax = uint64_t(1) << 40;
// Room for every fixed character of a section plus its numbers printed as 64-bit decimals.
constexpr uint64_t kSectionRoom = 512;

// Length with padding, without a NUL: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
uint64_t base64_len(uint64_t n) {
    return (n + 2) / 3 * 4;
}

// Appends formatted text at `o` with `left` bytes of room; false when it would not fit.
__attribute__((format(printf, 3, 4))) bool put(char *&o, uint64_t &left, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(o, left, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the whole text needs without its NUL, so a result equal to
    // `left` was already cut short. On failure the cursor and the room stay as they were.
    if (n < 0 || uint64_t(n) >= left) return false;
    // The cursor stops on the NUL, so the next append overwrites it and the text stays terminated
    // in between.
    o += n;
    left -= uint64_t(n);
    return true;
}

bool put_bytes(char *&o, uint64_t &left, const char *s, uint64_t n) {
    // Equality fails too, because one byte must remain for the NUL.
    if (n >= left) return false;
    // An absent origin or name arrives as a null pointer with length 0, which memcpy must not be
    // given.
    if (n) std::memcpy(o, s, n);
    o += n;
    left -= n;
    *o = 0;
    return true;
}

bool put_base64(char *&o, uint64_t &left, const uint8_t *data, uint64_t n) {
    const int64_t w = basex_encode(data, int64_t(n), o, int64_t(left), 0, kBase64);
    // An encoding that fills the room exactly is refused as well: the NUL written below would land
    // past the end.
    if (w < 0 || uint64_t(w) >= left) return false;
    o += w;
    left -= uint64_t(w);
    *o = 0;
    return true;
}

// Decodes a Base64 parameter set into `out` (SDP_H264_PARAM_SET_MAX bytes). Result: its length,
// kDecodeNoMemory when memory runs out, kDecodeTooLong when it is longer than the buffer.
constexpr int64_t kDecodeNoMemory = -1;
constexpr int64_t kDecodeTooLong = -2;
int64_t decode_set(std::string_view b64, uint8_t *out) {
    // Upper bound at 6 bits a character, padding included. A 128-byte set is 172 characters, which
    // gives (1032 + 7) / 8 = 129, so a set that just fits still goes through the heap buffer.
    const uint64_t need = (b64.size() * 6 + 7) / 8;
    uint8_t local[SDP_H264_PARAM_SET_MAX];
    uint8_t *buf = local;
    if (need > sizeof local) {
        buf = static_cast<uint8_t *>(sdp__alloc(need));
        if (!buf) return kDecodeNoMemory;
    }
    const int64_t n =
        basex_decode(b64.data(), int64_t(b64.size()), buf, int64_t(need), BASEX_ALPHABET_BASE64);
    int64_t r = n;
    // The limit applies to the decoded count, not to `need`. A negative decoder result is mapped
    // here too, so that it can't be mistaken for kDecodeNoMemory.
    if (n < 0 || uint64_t(n) > SDP_H264_PARAM_SET_MAX)
        r = kDecodeTooLong;
    else if (n > 0)
        std::memcpy(out, buf, size_t(n));
    if (buf != local) sdp__free(buf);
    return r;
}

// Any other character counts as 0; latm_audio_config rules such characters out before it calls.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

bool list_has(std::string_view set, char c) {
    return set.find(c) != std::string_view::npos;
}

}  // namespace

int64_t sdp_h264_create(const sdp_h264_desc *desc, char **text, uint64_t *text_len) {
    if (!desc || !text || !text_len) {
        MLOG(1, "err: sdp_h264_create() failed. %s, %d\n", MLOG_AT);
        return -2;
    }
    // A section is written only when its data is complete: an SPS without a PPS, or the reverse,
    // leaves the video section out without an error.
    const bool video = desc->sps && desc->sps_len && desc->pps && desc->pps_len;
    const bool audio = desc->config && desc->config_len;
    // Bytes 1 to 3 of the SPS are read below for profile-level-id.
    if (video && desc->sps_len < 4) {
        MLOG(1, "err: sdp_h264_create() failed with sps_len[%lu] shorter than 4. %s:%d\n",
             static_cast<unsigned long>(desc->sps_len), MLOG_AT);
        return -2;
    }
    if ((video && (desc->sps_len > kLenMax || desc->pps_len > kLenMax)) ||
        (audio && desc->config_len > kLenMax)) {
        MLOG(1, "err: sdp_h264_create() failed. %s, %d\n", MLOG_AT);
        return -2;
    }
    // Stops at the given length or at an earlier NUL, so no NUL gets inside the text and
    // `*text_len` agrees with strlen.
    const uint64_t origin_len = desc->origin ? strnlen(desc->origin, desc->origin_len) : 0;
    const uint64_t name_len = desc->name ? strnlen(desc->name, desc->name_len) : 0;

    // The fixed characters of the "v", "o" and "s" lines come to 13, and the NUL makes 14, so 32
    // leaves slack. Any part added to the text must be added to this sum as well.
    uint64_t size = 32 + origin_len + name_len;
    if (video) size += kSectionRoom + base64_len(desc->sps_len) + base64_len(desc->pps_len);
    if (audio) size += kSectionRoom + 2 * desc->config_len;
    auto *out = static_cast<char *>(sdp__alloc(size));
    if (!out) {
        MLOG(1, "err: sdp_h264_create() alloc memory failed. %s:%d\n", MLOG_AT);
        return -1;
    }
    char *o = out;
    uint64_t left = size;
    // The chain stops at the first append that doesn't fit, and `ok` then skips the sections
    // below.
    bool ok = put(o, left, "v=0\r\no=") && put_bytes(o, left, desc->origin, origin_len) &&
              put(o, left, "\r\ns=") && put_bytes(o, left, desc->name, name_len) && put(o, left, "\r\n");
    if (ok && video) {
        const long pt = long(desc->video_payload_type);
        const uint8_t *s = desc->sps;
        // Byte 0 is the NAL header, so the profile starts at byte 1: an SPS beginning 67 42 00 1E
        // is announced as 42001E.
        ok = put(o, left,
                 "m=video 0 RTP/AVP %ld\r\na=rtpmap:%ld H264/90000\r\na=framerate:%ld\r\na=fmtp:%ld "
                 "profile-level-id=%02X%02X%02X; packetization-mode=1; sprop-parameter-sets=",
                 pt, pt, long(desc->frame_rate), pt, unsigned(s[1]), unsigned(s[2]), unsigned(s[3]));
        // Handled apart from the common failure exit because the result here is -2, not -1; the
        // buffer has to be freed on this path too.
        if (ok && !(put_base64(o, left, desc->sps, desc->sps_len) && put(o, left, ",") &&
                    put_base64(o, left, desc->pps, desc->pps_len))) {
            MLOG(1, "err: sdp_h264_create() encode base64 failed. %s:%d", MLOG_AT);
            sdp__free(out);
            return -2;
        }
        ok = ok && put(o, left, "\r\na=control:trackID=1\r\n");
    }
    if (ok && audio) {
        const long pt = long(desc->audio_payload_type);
        ok = put(o, left,
                 "m=audio 0 RTP/AVP %ld\r\na=rtpmap:%ld mpeg4-generic/16000/1\r\na=fmtp:%ld "
                 "profile-level-id=15;mode=AAC-lbr;sizelength=13;indexlength=3;indexdeltalength=3;config=",
                 pt, pt, pt);
        // Two digits a byte with a leading zero, as the sizing assumes: bytes 14 and 08
        // (hexadecimal) become "1408".
        for (uint64_t i = 0; ok && i < desc->config_len; ++i)
            ok = put(o, left, "%02x", unsigned(desc->config[i]));
        ok = ok && put(o, left, "\r\na=control:trackID=2\r\n");
    }
    if (!ok) {
        // The size above covers every part: this is a sizing fault, never the caller's.
        MLOG(1, "err: sdp_h264_create() alloc memory failed. %s:%d\n", MLOG_AT);
        sdp__free(out);
        return -1;
    }
    *text = out;
    *text_len = uint64_t(o - out);
    return 0;
}

int64_t sdp_h264_destroy(char *text) {
    sdp__free(text);
    return 0;
}

int64_t get_sps_pps(const char *text, uint64_t len, uint64_t *sps_len, uint8_t *sps, uint64_t *pps_len,
                    uint8_t *pps) {
    if (!text || !sps_len || !sps || !pps_len || !pps) {
        MLOG(1, "err: get_sps_pps() failed because parse str or video_h264_fmt is null. %s:%d.\n", MLOG_AT);
        return -2;
    }
    static constexpr std::string_view key = "sprop-parameter-sets=";
    const std::string_view all(text, len);
    // The search covers the raw text, so the key is found in whichever line or media section it
    // first stands.
    const size_t at = all.find(key);
    if (at == std::string_view::npos) {
        MLOG(1, "err: get_sps_pps() failed not found. %s:%d.\n", MLOG_AT);
        return -1;
    }
    const size_t sps_at = at + key.size();
    const size_t sps_end = all.find_first_of("\n\r,", sps_at);
    if (sps_end == std::string_view::npos) {
        MLOG(1, "err: get_sps_pps() failed because the value is not ended. %s:%d.\n", MLOG_AT);
        return -2;
    }
    // A line end after the SPS ends the value: there is no PPS on the next line.
    size_t pps_at = sps_end, pps_end = sps_end;
    // For "AAAA, BBBB" and a line end after the key, the SPS text is "AAAA" and the PPS text
    // "BBBB". Without the comma both PPS positions stay equal and its text is empty.
    if (all[sps_end] == ',') {
        pps_at = sps_end + 1;
        while (pps_at < all.size() && all[pps_at] == ' ') ++pps_at;
        pps_end = all.find_first_of("\n\r;", pps_at);
        if (pps_end == std::string_view::npos) {
            MLOG(1, "err: get_sps_pps() failed because the value is not ended. %s:%d.\n", MLOG_AT);
            return -2;
        }
    }
    const std::string_view sps_text = all.substr(sps_at, sps_end - sps_at);
    const std::string_view pps_text = all.substr(pps_at, pps_end - pps_at);

    // Decoding goes to local buffers so that a bad PPS can't leave the caller with a new SPS
    // beside an old PPS.
    uint8_t sps_buf[SDP_H264_PARAM_SET_MAX], pps_buf[SDP_H264_PARAM_SET_MAX];
    int64_t sn = 0, pn = 0;
    if (!sps_text.empty()) sn = decode_set(sps_text, sps_buf);
    // The PPS is not decoded once the SPS has failed, so `pn` is then still 0 and the SPS error is
    // the one reported.
    if (sn >= 0 && !pps_text.empty()) pn = decode_set(pps_text, pps_buf);
    // Must come before the sign tests below, which would turn this -1 into -2.
    if (sn == kDecodeNoMemory || pn == kDecodeNoMemory) {
        MLOG(1, "err: get_sps_pps() failed because memory is not enough. %s:%d.\n", MLOG_AT);
        return -1;
    }
    if (sn < 0) {
        MLOG(1, "err: get_sps_pps() failed with overflow sps. %s:%d.\n", MLOG_AT);
        return -2;
    }
    if (pn < 0) {
        MLOG(1, "err: get_sps_pps() failed with overflow pps. %s:%d.\n", MLOG_AT);
        return -2;
    }
    // The test is on the text, not on the decoded count, so only a set that was empty in the
    // description leaves the caller's length alone.
    if (!sps_text.empty()) {
        std::memcpy(sps, sps_buf, size_t(sn));
        *sps_len = uint64_t(sn);
    }
    if (!pps_text.empty()) {
        std::memcpy(pps, pps_buf, size_t(pn));
        *pps_len = uint64_t(pn);
    }
    return 0;
}

sdp_attr *sdp_get_media_attr(sdp_media *media, const char *name, uint64_t name_len) {
    if (!media || !name) {
        MLOG_T(2, "invalid parameter when get the media attribe. %s:%d\r\n", MLOG_AT);
        return nullptr;
    }
    const std::string_view want(name, name_len);
    sdp_attr *a = media->attrs.list;
    // The list is circular, so the count ends the walk; the null test only serves an empty list.
    for (uint64_t i = 0; a && i < media->attrs.counts; ++i, a = a->next)
        if (len_str_view(a->name) == want) return a;
    return nullptr;
}

namespace {

// Whether the audio media line carries MP4A-LATM: the encoding name of the rtpmap of its first
// payload type.
bool is_latm(sdp_media *m) {
    const std::string_view fmt = len_str_view(m->fmt);
    const std::string_view pt = fmt.substr(0, fmt.find(' '));
    sdp_attr *a = m->attrs.list;
    for (uint64_t i = 0; a && i < m->attrs.counts; ++i, a = a->next) {
        if (len_str_view(a->name) != "rtpmap") continue;
        std::string_view v = len_str_view(a->value);
        // The blank after the number is required so that payload type "9" does not match "96
        // MP4A-LATM/16000".
        if (v.substr(0, pt.size()) != pt || v.size() <= pt.size() || v[pt.size()] != ' ') continue;
        v.remove_prefix(pt.size() + 1);
        while (!v.empty() && v[0] == ' ') v.remove_prefix(1);
        static const char k_latm[] = "MP4A-LATM/";
        // The first rtpmap for this payload type decides; later ones are not looked at.
        if (v.size() < sizeof k_latm - 1) return false;
        // Lower-case letters are raised by subtracting 32 ('m', 109, becomes 'M', 77). The slash
        // in the pattern keeps longer encoding names from matching.
        for (size_t k = 0; k < sizeof k_latm - 1; ++k)
            if ((v[k] >= 'a' && v[k] <= 'z' ? char(v[k] - 32) : v[k]) != k_latm[k]) return false;
        return true;
    }
    return false;
}

// The value of a "key=value" parameter of an fmtp, exactly that key (letter case ignored).
bool fmtp_param(std::string_view value, std::string_view key, std::string_view *out) {
    // Takes one ";"-separated item at a time. The caller strips the payload type first, or the
    // first key would read "97 cpresent" and match nothing.
    while (!value.empty()) {
        const size_t end = value.find(';');
        std::string_view item = value.substr(0, end);
        while (!item.empty() && list_has(" \t", item[0])) item.remove_prefix(1);
        const size_t eq = item.find('=');
        std::string_view k = item.substr(0, eq);
        while (!k.empty() && list_has(" \t", k.back())) k.remove_suffix(1);
        bool same = eq != std::string_view::npos && k.size() == key.size();
        // Setting bit 0x20 on both sides folds letter case: 'C' (0x43) and 'c' (0x63) both give
        // 0x63.
        for (size_t i = 0; same && i < k.size(); ++i) same = (k[i] | 0x20) == (key[i] | 0x20);
        if (same) {
            std::string_view v = item.substr(eq + 1);
            while (!v.empty() && list_has(" \t", v[0])) v.remove_prefix(1);
            size_t n = 0;
            while (n < v.size() && !list_has("\n\r \t", v[n])) ++n;
            *out = v.substr(0, n);
            return true;
        }
        // Needed to end the loop: npos + 1 wraps to 0, so the line below would remove nothing and
        // the last item would be read again for ever.
        if (end == std::string_view::npos) break;
        value.remove_prefix(end + 1);
    }
    return false;
}

// LATM with its StreamMuxConfig out of band (cpresent=0): the AudioSpecificConfig inside it.
int64_t latm_audio_config(std::string_view fmtp, uint64_t *config_len, uint8_t *config) {
    // The parameters follow the payload type.
    while (!fmtp.empty() && fmtp[0] >= '0' && fmtp[0] <= '9') fmtp.remove_prefix(1);
    std::string_view cpresent, hex;
    // Without cpresent the configuration travels in the stream (its default is 1).
    if (!fmtp_param(fmtp, "cpresent", &cpresent) || cpresent != "0") return -1;
    // 128 digits are what the 64-byte buffer below holds. An odd count is an error here, unlike in
    // get_audio_config.
    if (!fmtp_param(fmtp, "config", &hex) || hex.empty() || hex.size() > 128 || hex.size() % 2) return -1;
    uint8_t smc[64];
    for (size_t k = 0; k < hex.size() / 2; ++k) {
        if (!std::isxdigit(static_cast<unsigned char>(hex[2 * k])) ||
            !std::isxdigit(static_cast<unsigned char>(hex[2 * k + 1])))
            return -1;
        smc[k] = uint8_t(hex_digit(hex[2 * k]) << 4 | hex_digit(hex[2 * k + 1]));
    }
    aac_latm_config latm{};
    // The length is checked before the copy, so a config that is too long leaves the caller's
    // buffer untouched.
    if (mfmt_audio_latm_config_decode(smc, hex.size() / 2, &latm) != 0 || latm.asc_len > SDP_AAC_CONFIG_MAX)
        return -1;
    std::memcpy(config, latm.asc, latm.asc_len);
    *config_len = latm.asc_len;
    return 0;
}

}  // namespace

int64_t get_audio_config(const char *text, uint64_t len, uint64_t *config_len, uint8_t *config) {
    if (!text || !config_len || !config) return -1;
    // The digits of the largest config that fits, plus one to tell a longer one.
    constexpr uint64_t digits_max = 2 * SDP_AAC_CONFIG_MAX;
    sdp_session *sdp = sdp_create(text, len);
    if (!sdp) return -1;
    int64_t r = -1;
    sdp_media *m = sdp->medias.list;
    // With no audio entry the walk comes round to the first media and leaves `m` non-null, which
    // is why the next statement tests the media name again.
    for (uint64_t i = 0; m && i < sdp->medias.counts; ++i, m = m->next)
        if (len_str_view(m->media) == "audio") break;
    sdp_attr *fmtp = m && len_str_view(m->media) == "audio" ? sdp_get_media_attr(m, "fmtp", 4) : nullptr;
    // The value is a slice of `text`, but `fmtp` and `m` belong to the session and must not be
    // used after sdp_destroy.
    const std::string_view value = fmtp ? len_str_view(fmtp->value) : std::string_view();
    if (fmtp && is_latm(m)) {
        r = latm_audio_config(value, config_len, config);
        sdp_destroy(sdp);
        return r;
    }
    // The 7 skips the six letters of "config" and the one character after them: "97 config=1408"
    // leaves "1408". At least one character must follow.
    const size_t at = value.find("config");
    if (at != std::string_view::npos && at + 7 < value.size()) {
        const std::string_view rest = value.substr(at + 7);
        size_t n = 0;
        while (n < rest.size() && !list_has("\n\r ;", rest[n])) ++n;
        // At most 32 digits pass, so `buf` can't overflow; none, or more than 32, leaves the
        // result at -1.
        if (n > 0 && n <= digits_max) {
            uint8_t buf[SDP_AAC_CONFIG_MAX];
            const uint64_t bytes = (n + 1) / 2;
            size_t d = 0;
            // `d` advances apart from `k` because an odd count uses only one digit for the first
            // byte: "408" gives 2 bytes, 04 and 08.
            for (uint64_t k = 0; k < bytes; ++k) {
                // An odd count reads as if a "0" led.
                const int hi = (k == 0 && (n & 1)) ? 0 : hex_digit(rest[d++]);
                const int lo = hex_digit(rest[d++]);
                buf[k] = uint8_t(hi << 4 | lo);
            }
            std::memcpy(config, buf, bytes);
            *config_len = bytes;
            r = 0;
        }
    }
    sdp_destroy(sdp);
    return r;
}
