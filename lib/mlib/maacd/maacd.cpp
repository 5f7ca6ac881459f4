// The AAC-LC decoder behind the codec descriptor "maacd".
#include "maacd/maacd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "mcore/printf_ex.h"
#include "mmedia_format/audio_aac.h"

// Turns AAC input into 16-bit PCM and hands out the function table through which callers reach it.
// Creation counts the instance, makes the underlying decoder and gives it parameters read from the
// description; decoding then cuts each input into raw blocks and appends their PCM to the output.
// A tag at the head of each record tells live instances from others and is tested before destroy,
// decode or the channel switch does anything. The instance count, shared under a mutex, ties the
// lifetime of the common tables to the first and last decoder.
PRINTF_EX_MODULE("lib.mlib.maacd.maacd")

namespace {

// The tags are compared and copied as eight raw bytes; the live and dead ones have no terminating
// zero, so string functions must not be used on them.
constexpr char kDescTag[8] = {'m', 'a', 'd', 'c', ' ', ' ', ' ', '\0'};
constexpr char kLiveTag[8] = {'a', 'a', 'c', 'd', ' ', ' ', ' ', ' '};
constexpr char kDeadTag[8] = {'A', 'A', 'C', 'D', ' ', ' ', ' ', ' '};
constexpr uint64_t kBlockSamples = AACDEC_BLOCK_SAMPLES;
constexpr uint64_t kAdtsHeader = 7;

// The instance count and the table set-up it guards: decoders are made and destroyed on the
// queue threads of different channels.
std::mutex g_count_mutex;
uint64_t g_instances;
uint64_t g_table_builds;
uint64_t g_table_frees;

// The tables are built with the lock held, so a second thread creating a decoder waits here until
// they are complete.
void count_up() {
    std::lock_guard<std::mutex> g(g_count_mutex);
    if (g_instances++ == 0) {
        aacdec_tables_init();
        ++g_table_builds;
    }
}

void count_down() {
    std::lock_guard<std::mutex> g(g_count_mutex);
    // The test for zero keeps an unmatched call from wrapping the unsigned count.
    if (g_instances && --g_instances == 0) {
        aacdec_tables_free();
        ++g_table_frees;
    }
}

// Reads the tag through the pointer, so anything but null must point to readable memory.
bool live(const maacd_decoder *d) {
    return d && std::memcmp(d->tag, kLiveTag, sizeof kLiveTag) == 0;
}

void *create_op(const void *desc, void *info) {
    return maacd_create(static_cast<const maacd_desc *>(desc), static_cast<maacd_info *>(info));
}
int64_t destroy_op(void *instance) {
    return maacd_destroy(static_cast<maacd_decoder *>(instance));
}
int64_t transcode_op(void *instance, maac_buf *in, maac_buf *out) {
    return maacd_decode(static_cast<maacd_decoder *>(instance), in, out);
}

// One ADTS frame header at the start of `p` (`left` bytes from there): its whole length, the
// bytes before its first raw block (with the CRC words when protection is on) and its block
// count. False when no header starts there or its length cannot hold it.
struct adts_frame {
    // Whole frame in bytes, header included.
    uint64_t length;
    uint64_t header;
    uint64_t blocks;
    bool crc;
};
bool adts_frame_at(const uint8_t *p, uint64_t left, adts_frame *f) {
    if (left < kAdtsHeader || p[0] != 0xFF || (p[1] & 0xF0) != 0xF0) return false;
    f->crc = (p[1] & 1) == 0;
    // The length is a 13-bit field spread over three bytes. With the low bits of p[3] = 1, p[4] =
    // 0x20 and p[5] = 0x40 it is 2048 + 256 + 2 = 2306.
    f->length = (uint64_t{p[3] & 3u} << 11) | (uint64_t{p[4]} << 3) | (p[5] >> 5);
    f->blocks = (p[6] & 3u) + 1;
    // With protection: the positions of blocks 2.. and the header's CRC (one block: its CRC).
    f->header = kAdtsHeader + (f->crc ? 2 * f->blocks : 0);
    // For example, one protected block needs 7 + 2 = 9 header bytes and three need 7 + 6 = 13.
    // Because a length below the header is refused, an accepted frame moves the caller's position
    // on by at least 7 bytes.
    return f->length >= f->header;
}

}  // namespace

uint64_t maacd__instances() {
    std::lock_guard<std::mutex> g(g_count_mutex);
    return g_instances;
}
uint64_t maacd__table_builds() {
    std::lock_guard<std::mutex> g(g_count_mutex);
    return g_table_builds;
}
uint64_t maacd__table_frees() {
    std::lock_guard<std::mutex> g(g_count_mutex);
    return g_table_frees;
}

int64_t maacd_init(maac_codec *codec) {
    if (!codec) {
        MLOG_T(1, "err: maacd_init(codec[%p]) failed with invalid param. %s:%d\n", static_cast<void *>(codec),
               MLOG_AT);
        return -1;
    }
    std::memcpy(codec->tag, kDescTag, sizeof kDescTag);
    // Length without the terminating zero. The name is a string literal, so nobody frees it.
    codec->name_len = 5;
    codec->name = "maacd";
    codec->create = create_op;
    codec->destroy = destroy_op;
    codec->transcode = transcode_op;
    return 0;
}

// Touches the descriptor alone: instances made through it stay alive and still count, and must be
// destroyed through a saved pointer or maacd_destroy.
int64_t maacd_uninit(maac_codec *codec) {
    if (!codec) {
        MLOG_T(1, "err: maacd_uninit(codec[%p]) failed with invalid param. %s:%d\n",
               static_cast<void *>(codec), MLOG_AT);
        return -1;
    }
    std::memset(codec->tag, 0, sizeof codec->tag);
    codec->name_len = 0;
    codec->name = nullptr;
    codec->create = nullptr;
    codec->destroy = nullptr;
    codec->transcode = nullptr;
    return 0;
}

int64_t maacd__set_param(maacd_decoder *d, int64_t adts, uint64_t len, const void *data, maacd_info *info) {
    auto fail = [&](const char *step) {
        MLOG_T(1,
               "err: maacd__set_param(desc[%p], adts[%ld], len[%ld], data[%p], info[%p]) failed when %s. "
               "%s:%d\n",
               static_cast<void *>(d), static_cast<long>(adts), static_cast<long>(len), data,
               static_cast<void *>(info), step, MLOG_AT);
        return -1;
    };
    if (!d || !info || !data) return fail("check param");
    uint64_t channels = 0;
    uint64_t sample_rate = 0;
    if (adts) {
        aac_adts_info h{};
        if (mfmt_audio_aac_adts_header_decode(data, len, &h) != 0)
            return fail("mfmt_audio_aac_adts_header_decode()");
        channels = h.channels;
        // A frequency index beyond the table gives rate 0 here and is not itself an error; the
        // decoder's answer to the parameters below decides.
        sample_rate = h.freq_index < MFMT_AAC_FREQ_COUNT ? h.sample_rate : 0;
    } else {
        aac_config_info c{};
        if (mfmt_audio_aac_config_decode(data, len, &c) != 0) return fail("mfmt_audio_aac_config_decode()");
        channels = c.channels;
        sample_rate = c.sample_rate;
    }
    // Filled before the decoder has accepted the parameters, so `info` may hold values even when
    // the result is -1.
    info->sample_bits = 16;
    info->channels = static_cast<uint8_t>(channels);
    info->sample_rate = sample_rate;
    d->params = aacdec_frame_info{};
    d->params.channels = static_cast<int32_t>(channels);
    d->params.core_sample_rate = static_cast<int32_t>(sample_rate);
    d->params.out_sample_rate = static_cast<int32_t>(sample_rate);
    d->params.bits_per_sample = 16;
    d->params.profile = 1;
    if (aacdec_set_raw_params(d->decoder, 0, &d->params) != 0) return fail("set params()");
    return 0;
}

maacd_decoder *maacd_create(const maacd_desc *desc, maacd_info *info) {
    if (!desc || !desc->data || !desc->len || !info) {
        MLOG_T(1, "err: maacd_create(desc[%p], info[%p]) failed with invalid param. %s:%d\n",
               static_cast<const void *>(desc), static_cast<void *>(info), MLOG_AT);
        return nullptr;
    }
    // Zeroed memory matters: the failure path below may reach maacd_destroy with `decoder` still
    // null, and `first_channel` must start at 0.
    auto *d = static_cast<maacd_decoder *>(std::calloc(1, sizeof(maacd_decoder)));
    if (!d) {
        MLOG_T(1, "err: maacd_create(desc[%p], info[%p]) failed when encoder alloc. %s:%d\n",
               static_cast<const void *>(desc), static_cast<void *>(info), MLOG_AT);
        return nullptr;
    }
    // Counted before the decoder is made, so the tables exist by then. From here on each failure
    // must go through maacd_destroy, which accepts the record only once its tag is set and gives
    // the count back.
    count_up();
    std::memcpy(d->tag, kLiveTag, sizeof kLiveTag);
    d->adts = desc->adts;
    d->decoder = aacdec_create();
    if (!d->decoder || maacd__set_param(d, desc->adts, desc->len, desc->data, info) != 0) {
        MLOG_T(1, "err: maacd_create(desc[%p], info[%p]) failed when init aac codec. %s:%d\n",
               static_cast<const void *>(desc), static_cast<void *>(info), MLOG_AT);
        maacd_destroy(d);
        return nullptr;
    }
    return d;
}

int64_t maacd_destroy(maacd_decoder *d) {
    if (!live(d)) {
        MLOG_T(1, "err: maacd_destroy(decoder[%p]) failed with invalid param. %s:%d\n",
               static_cast<void *>(d), MLOG_AT);
        return -1;
    }
    std::memcpy(d->tag, kDeadTag, sizeof kDeadTag);
    if (d->decoder) aacdec_destroy(d->decoder);
    d->decoder = nullptr;
    // The count drops last: the tables may go with it, and they must outlast the decoder released
    // above.
    std::free(d);
    count_down();
    return 0;
}

int64_t maacd_first_channel_only(maacd_decoder *d) {
    if (!live(d) || !d->decoder || aacdec_set_first_channel_only(d->decoder) != 0) {
        MLOG_T(1, "err: maacd_first_channel_only(decoder[%p]) failed with invalid param. %s:%d\n",
               static_cast<void *>(d), MLOG_AT);
        return -1;
    }
    // Set only after the decoder has agreed, because maacd_decode sizes its blocks by this flag
    // and both must match.
    d->first_channel = 1;
    return 0;
}

int64_t maacd_decode(maacd_decoder *d, maac_buf *in, maac_buf *out) {
    auto line = [&](const char *what) {
        MLOG_T(1, "err: maacd_decode(encoder[%p], in[%p{%ld}], out[%p{%ld}]) %s. %s:%d\n",
               static_cast<void *>(d), static_cast<void *>(in), in ? static_cast<long>(in->len) : 0L,
               static_cast<void *>(out), out ? static_cast<long>(out->len) : 0L, what, MLOG_AT);
    };
    // The upper limit on the input exists because the decoder takes the remaining bytes as an
    // int32_t.
    if (!live(d) || !d->decoder || !in || !in->data || !in->len || !out || !out->data || !out->len ||
        in->len > INT32_MAX) {
        line("failed with invalid param");
        return -1;
    }
    const auto *p = static_cast<const uint8_t *>(in->data);
    const uint64_t len = in->len;
    const uint64_t capacity = out->len;
    const uint64_t channels =
        d->params.channels > 0 && !d->first_channel ? static_cast<uint64_t>(d->params.channels) : 1;
    // Room demanded before each block: 2 * 1024 * 2 = 4096 bytes for stereo, 2048 when only the
    // first channel is given.
    const uint64_t frame_bytes = channels * kBlockSamples * 2;
    uint64_t produced = 0;
    char err_text[64];
    // Decodes raw blocks from `*at` while bytes are left before `end`, at most `blocks` of them;
    // after each block (`crc_after`) a CRC word is passed over. 0, -3 or -4.
    auto decode_blocks = [&](uint64_t *at, uint64_t end, uint64_t blocks, bool crc_after) -> int64_t {
        for (uint64_t b = 0; b < blocks && *at < end; ++b) {
            // Checked before decoding, so a block that might not fit is never started. Earlier
            // blocks of the call may already be in the output buffer, though `out->len` still
            // holds the capacity.
            if (capacity - produced < frame_bytes) {
                line("buffer overflow");
                return -4;
            }
            const uint8_t *q = p + *at;
            auto left = static_cast<int32_t>(end - *at);
            const int r =
                aacdec_decode(d->decoder, &q, &left,
                              reinterpret_cast<int16_t *>(static_cast<uint8_t *>(out->data) + produced));
            if (r != 0) {
                std::snprintf(err_text, sizeof err_text, "decode aac failed with err[%d]", r);
                line(err_text);
                return -3;
            }
            aacdec_frame_info fi{};
            aacdec_get_frame_info(d->decoder, &fi);
            // `output_samples` counts the samples of all channels together: 2048 samples of 16
            // bits make 4096 bytes.
            produced +=
                static_cast<uint64_t>(fi.output_samples) * static_cast<uint64_t>(fi.bits_per_sample) / 8;
            *at = static_cast<uint64_t>(q - p);
            // Clamped to `end`, so a cut-off CRC word ends the loop instead of making the
            // remaining size wrap.
            if (crc_after) *at = *at + 2 < end ? *at + 2 : end;
        }
        return 0;
    };
    if (!d->adts) {
        uint64_t at = 0;
        // Raw input carries no block count, so the loop runs until the bytes are used up, a block
        // fails or the output is full.
        const int64_t r = decode_blocks(&at, len, UINT64_MAX, false);
        if (r) return r;
        out->len = produced;
        return 0;
    }
    // ADTS: frame after frame, each bounded by its own length and block count.
    uint64_t at = 0;
    while (at < len) {
        adts_frame f{};
        const uint64_t left = len - at;
        const bool header = adts_frame_at(p + at, left, &f);
        // Only the start of the input counts as a bad argument (-1): 5 bytes in all, or 8 bytes
        // opening a protected frame whose header takes 9. Seven or more bytes without a header
        // fall through to -3 below.
        if (at == 0 && (left < kAdtsHeader || (header && left < f.header))) {
            line("failed with invalid param");
            return -1;
        }
        if (at > 0 && left < kAdtsHeader) {
            // Bytes behind the last whole frame that cannot even hold a header.
            MLOG_T(2,
                   "warn: maacd_decode(encoder[%p], in[%p{%ld}], out[%p{%ld}]) %ld bytes after frames "
                   "ignored. %s:%d\n",
                   static_cast<void *>(d), static_cast<void *>(in), static_cast<long>(in->len),
                   static_cast<void *>(out), static_cast<long>(out->len), static_cast<long>(left), MLOG_AT);
            break;
        }
        // Later frames land here too: a damaged header in mid-input fails the whole call, with no
        // search for the next one.
        if (!header || left < f.header) {
            std::snprintf(err_text, sizeof err_text, "decode aac failed with err[%d]",
                          AACDEC_ERR_ADTS_HEADER);
            line(err_text);
            return -3;
        }
        // A last frame cut short is still tried with the bytes present.
        const uint64_t end = at + (f.length < left ? f.length : left);
        uint64_t pos = at + f.header;
        const uint64_t before = produced;
        // With a single block the CRC word was already counted in `f.header`; only frames of
        // several blocks have one after each block.
        const int64_t r = decode_blocks(&pos, end, f.blocks, f.crc && f.blocks > 1);
        if (r) return r;
        if (produced == before) {
            // A frame whose length leaves no room for a block.
            std::snprintf(err_text, sizeof err_text, "decode aac failed with err[%d]", AACDEC_ERR_UNDERFLOW);
            line(err_text);
            return -3;
        }
        // Continues at the frame's stated end, not where the last block stopped, so unused bytes
        // inside a frame are skipped.
        at = end;
    }
    out->len = produced;
    return 0;
}
