// The family's factory data, the capture write path (mea_write_sample and its routine) and the
// helpers the classes share.
#include <strings.h>

#include <cstring>
#include <mutex>
#include <unordered_set>

#include "mcore/byte_order.h"
#include "mcore/printf_ex.h"
#include "mmec/fmea/fmea.h"
#include "mmec/mec.h"
#include "mmec/mec_chl.h"
#include "mmec/mec_internal.h"
#include "mmec/mec_module.h"
#include "mmedia/media_format.h"
#include "mmedia/media_internal.h"
#include "mmedia_format/audio_aac.h"
#include "mmedia_format/video_h264.h"

// Turns packs handed over by the app into samples on a capture channel's output stream, and keeps
// the per-channel records and factory data that this relies on. A write first finds the channel's
// class under the global lock, then runs write_routine through media_channel_call; the first
// acceptable pack opens the stream, and later packs must match its type. The channel's data record
// carries H.264 parameter sets or the AAC format from one pack to the next, so the create event
// must have allocated it before a write and the destroy event frees it. Streams and engine
// channels are held while in use and released afterwards.
PRINTF_EX_MODULE("lib.mlib.mmec.fmea.fmea_init")

namespace {

// The channel data blocks this family allocated.
std::mutex g_data_mutex;
// Membership decides whether the destroy event may free a channel's data pointer; guarded by
// g_data_mutex.
std::unordered_set<void *> g_data;

// Clamps a length for the "%.*s" precision, which printf reads as an int: 0x80000000 becomes
// 0x7fffffff instead of turning negative.
int as_int(uint64_t n) {
    return n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n);
}

// Same length and text, case ignored.
bool same_text(const len_str &a, const len_str &b) {
    return a.len == b.len && (a.len == 0 || strncasecmp(a.data, b.data, a.len) == 0);
}

// Case-sensitive prefix test, unlike same_text: "aac/adts" starts with "aac", "AAC" does not. Null
// text never matches, even for an empty word.
bool starts(const len_str &s, const char *word) {
    const size_t n = std::strlen(word);
    return s.data && s.len >= n && std::memcmp(s.data, word, n) == 0;
}

// Returns the text by value, so the result can be printed after the global guard is dropped.
media__obj_text chan_str(const media_channel *c) {
    media__global_guard g(MLOG_AT);
    return media__channel_str(c);
}

// The cast holds only for a factory of this family, which is not checked here; write_sample
// compares the factory's entry first. Null when the channel has no class or the class no factory.
fmea_factory_data *factory_data_of(const media_channel *c) {
    if (!c->channel_class || !c->channel_class->factory) return nullptr;
    return static_cast<fmea_factory_data *>(c->channel_class->factory->obj.data);
}

// The channel's first output stream, held, or null (the channel's destruction may free its streams
// while the routine is in a graph call: they are found again under the global lock).
media_ostream *ostream_held(media_channel *c) {
    media__global_guard g(MLOG_AT);
    media_ostream *s = c->ostreams;
    if (!s || !media__ostream_live(s)) return nullptr;
    media___object_hold(s);
    return s;
}

// Gives back the hold taken by ostream_held. Every path of write_routine that got a stream has to
// end here once.
void ostream_release(media_ostream *s) {
    media__global_guard g(MLOG_AT);
    media___object_release(s);
}

// Lives on write_sample's stack, so the routine may use it only during that call. The member order
// matters, as it is filled by position.
struct write_args {
    int index;  // fmea_class_index
    const mec_pack *pack;
    mea_fill_fn fill = nullptr;  // writes the payload instead of a copy of the pack's data
    void *fill_ref = nullptr;
};

// Uses the names c and p of the function it is expanded in, and takes the global guard through
// chan_str. The tail's arguments may be left out, since __VA_OPT__ then drops the comma.
#define WR_ERR(level, word, tail, ...)                                                                   \
    MLOG_T(level, word ": mea__write_routine(channel[%s], pack[%p{%.*s/%.*s, len[%ld]}]) " tail,         \
           chan_str(c).s, static_cast<const void *>(p), as_int(p->type->major.len), p->type->major.data, \
           as_int(p->type->minor.len), p->type->minor.data,                                              \
           static_cast<long>(p->data_len) __VA_OPT__(, ) __VA_ARGS__)

// Asks the app's encoder for a key frame with its parameter sets ("ctrl" "idr"), the channel's
// lock released meanwhile. 0, or -1 when there is no engine channel or raising failed.
int64_t raise_idr(media_channel *c, media_event *ev) {
    const int64_t r = fmea__call_chl(c, ev, [](mec_chl *chl) {
        return mec_chl_raise_event(chl->engine, chl, 4, "ctrl", 3, "idr", nullptr);
    });
    // A chl that has already gone away leaves nobody to ask, so it counts as success and the
    // caller logs no error.
    return r == mec_chl_gone ? 0 : r;
}

// Runs as the channel's call with a write_args whose pack, type and data write_sample has already
// checked. Returns 0 when the pack was passed on or dropped on purpose, and -1 when it was refused
// or could not be converted.
int64_t write_routine(media_channel *c, void *param, media_event *ev) {
    const auto *a = static_cast<const write_args *>(param);
    const mec_pack *p = a->pack;
    const mec_pack_type *pt = p->type;
    const int cls = a->index;
    void *data = c->obj.data;
    // The destroy event clears this pointer, so a late write ends here as a warning and not as an
    // error.
    if (!data) {
        WR_ERR(2, "warn", "failed with invalid channel. %s:%d\n", MLOG_AT);
        return 0;
    }
    const auto *bytes = static_cast<const uint8_t *>(p->data);
    // 2. The minor type and the H.264 units.
    len_str minor = pt->minor;
    h264_nal *units = nullptr;
    uint64_t unit_counts = 0;
    bool key = false;
    bool adts = false;
    // Refers to the variable itself, not to its value at this point, so the list assigned further
    // down is freed on every return. For the other classes the destroy call gets null.
    struct units_guard {
        h264_nal *&u;
        ~units_guard() { mfmt_video_h264_nal_list_destroy(u); }
    } guard{units};
    if (cls == fmea_vid_h264_capture) {
        // Whatever minor type the pack names, the units leave in length-prefixed form, so the pack
        // is matched and the stream opened as "h264/nal".
        minor = MEDIA_LSTR("h264/nal");
        // Only the four-byte start code 00 00 00 01 at the very beginning selects the first
        // parser; other input goes to the second one, which takes length-prefixed units.
        const bool annex_b =
            p->data_len >= 4 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 1;
        units = annex_b ? mfmt_video_h264_nal_list_create(bytes, p->data_len, &unit_counts)
                        : mfmt_video_h264_nal_list_create2(bytes, p->data_len, &unit_counts);
        if (!units || !unit_counts) {
            WR_ERR(1, "err", "failed when get h264 nal list. %s:%d\n", MLOG_AT);
            return -1;
        }
        // The low five bits of a unit's first byte are its type, and 5 is a slice of an IDR
        // picture: 0x65 & 0x1f = 5, while 0x41 gives 1. At most the first 64 units are looked at.
        for (uint64_t i = 0; i < unit_counts && i < 64; ++i)
            if (units[i].len && (units[i].data[0] & 0x1f) == 5) key = true;
    } else if (cls == fmea_aud_aac_capture) {
        adts = minor.len == 8 && std::memcmp(minor.data, "aac/adts", 8) == 0;
    }
    // 3. The sample size.
    uint64_t size = p->data_len;
    if (cls == fmea_vid_h264_capture) {
        size = 0;
        // Four length bytes go before each unit, so units of 6, 4 and 5 bytes need 10 + 8 + 9 =
        // 27. The copy loop in step 6 writes exactly this many bytes, so the two must change
        // together.
        for (uint64_t i = 0; i < unit_counts; ++i) size += 4 + units[i].len;
    } else if (cls == fmea_aud_aac_capture && !adts) {
        // Room for the ADTS header without a checksum, 7 bytes: a raw frame of 9 bytes makes a
        // sample of 16.
        size = p->data_len + 7;
    }
    // 4. The output stream, opened by the first acceptable pack.
    media_ostream *os = ostream_held(c);
    if (!os) {
        len_str stream_minor = minor;
        // These records are declared outside the switch because fmt points at one of them until
        // media_ostream_create has read it.
        video_yuv_fmt yuv{};
        audio_pcm_fmt pcm{};
        audio_aac_fmt aac{};
        video_h264_fmt h264{};
        const void *fmt = nullptr;
        uint64_t fmt_len = 0;
        switch (cls) {
            case fmea_vid_capture:
                yuv.width = pt->width;
                yuv.height = pt->height;
                fmt = &yuv;
                fmt_len = sizeof yuv;
                break;
            case fmea_aud_capture:
                pcm.sample_rate = pt->sample_rate;
                fmt = &pcm;
                fmt_len = sizeof pcm;
                break;
            case fmea_aud_aac_capture: {
                aac.sample_bits = 16;
                if (adts) {
                    // An ADTS pack brings no separate configuration, so one is built from the
                    // sample rate and channel count in this frame's header.
                    aac_adts_info info{};
                    if (mfmt_audio_aac_adts_header_decode(bytes, p->data_len, &info)) {
                        WR_ERR(1, "err", "failed when mfmt_audio_aac_adts_header_decode(). %s:%d\n", MLOG_AT);
                        return -1;
                    }
                    const int64_t n =
                        mfmt_audio_aac_config_encode(aac.config, sizeof aac.config, 2,
                                                     static_cast<int64_t>(info.sample_rate), info.channels);
                    if (n <= 0) {
                        WR_ERR(1, "err", "failed when mfmt_audio_aac_config_encode(). %s:%d\n", MLOG_AT);
                        return -1;
                    }
                    aac.sample_rate = info.sample_rate;
                    aac.config_len = static_cast<uint64_t>(n);
                } else {
                    const len_str &cfg = pt->aac.config;
                    // The length is checked against the array in the record before the copy below,
                    // and an empty configuration is refused because the sample rate comes from it.
                    if (!pt->aac.counts || cfg.len < 1 || cfg.len > sizeof aac.config || !cfg.data) {
                        WR_ERR(1, "err", "invalid aac format data. %s:%d\n", MLOG_AT);
                        return -1;
                    }
                    // Decoded only for the sample rate and as a check that it is readable; the
                    // stream gets the configuration bytes as the app gave them.
                    aac_config_info info{};
                    if (mfmt_audio_aac_config_decode(cfg.data, cfg.len, &info)) {
                        WR_ERR(1, "err", "failed when mfmt_audio_aac_config_decode(). %s:%d\n", MLOG_AT);
                        return -1;
                    }
                    aac.sample_rate = info.sample_rate;
                    aac.config_len = cfg.len;
                    std::memcpy(aac.config, cfg.data, cfg.len);
                    // Raw frames get ADTS headers: the stream is the class's ADTS stream.
                    stream_minor = MEDIA_LSTR("aac/adts");
                }
                // Kept in the channel's record because step 6 needs the rate and configuration to
                // build a header for each raw frame, long after the pack that opened the stream.
                std::memcpy(data, &aac, sizeof aac);
                fmt = &aac;
                fmt_len = sizeof aac;
                break;
            }
            case fmea_vid_h264_capture: {
                // Written in place in the channel's record, so an SPS from one pack and a PPS from
                // a later one add up to a pair.
                auto *d = static_cast<video_h264_fmt *>(data);
                const mec_pack_h264_sets &sets = pt->h264.sets;
                if (sets.counts < 2) {
                    for (uint64_t i = 0; i < unit_counts; ++i) {
                        const h264_nal &u = units[i];
                        const int type = u.len ? u.data[0] & 0x1f : 0;
                        // 7 is a sequence and 8 a picture parameter set (0x67 & 0x1f = 7, 0x68 &
                        // 0x1f = 8). Units above 128 bytes are passed over, the same limit as for
                        // sets from the pack type. A repeated set replaces the earlier one until
                        // the stream opens.
                        if ((type != 7 && type != 8) || u.len > 128) continue;
                        uint64_t &len = type == 7 ? d->sps_len : d->pps_len;
                        std::memcpy(type == 7 ? d->sps : d->pps, u.data, u.len);
                        len = u.len;
                    }
                } else {
                    // Both sets are checked before either is copied, so a refused pack leaves the
                    // record as it was.
                    if (!sets.sps.data || sets.sps.len < 1 || sets.sps.len > 128) {
                        WR_ERR(1, "err", "with invalid h264.sps. %s:%d\n", MLOG_AT);
                        return -1;
                    }
                    if (!sets.pps.data || sets.pps.len < 1 || sets.pps.len > 128) {
                        WR_ERR(1, "err", "with invalid h264.pps. %s:%d\n", MLOG_AT);
                        return -1;
                    }
                    // Only sets given in the pack type come with a picture size; the path that
                    // collects them from the units does not write these two fields.
                    d->width = pt->width;
                    d->height = pt->height;
                    std::memcpy(d->sps, sets.sps.data, sets.sps.len);
                    d->sps_len = sets.sps.len;
                    std::memcpy(d->pps, sets.pps.data, sets.pps.len);
                    d->pps_len = sets.pps.len;
                }
                // While one length is still zero fmt stays null, which leads to the key frame
                // request below.
                if (d->sps_len && d->pps_len) {
                    h264 = *d;
                    fmt = &h264;
                    fmt_len = sizeof h264;
                }
                break;
            }
            default:
                break;
        }
        if (!fmt) {
            // Without both parameter sets no decoder could read the stream: the app's encoder is
            // asked for a key frame that carries them, and this pack is dropped.
            if (cls == fmea_vid_h264_capture && raise_idr(c, ev))
                WR_ERR(1, "err", "failed when raise mec.ctrl.idr event. %s:%d\n", MLOG_AT);
            // The drop is not an error for the writer, even when the request could not be raised.
            // Returning at once also matters because the channel's lock was released during the
            // request, so data is not used after it.
            return 0;
        }
        // The type and its format point at locals of this block and at the pack, so they are good
        // only for the create call.
        media_type t{};
        t.major = pt->major;
        t.minor = stream_minor;
        t.format = const_cast<void *>(fmt);
        t.format_len = fmt_len;
        t.format_capacity = fmt_len;
        // The new stream is looked up again through ostream_held, so that it is used only if still
        // live and only with a hold on it.
        if (!media_ostream_create(c, &t, nullptr, ev) || !(os = ostream_held(c))) {
            WR_ERR(1, "err", "failed when media_ostream_create(). %s:%d\n", MLOG_AT);
            return -1;
        }
    }
    // 5. The pack must be of the stream's type.
    const media_type *st = os->type;
    // An AAC capture takes raw and ADTS packs on the same stream, so "aac" fits "aac/adts"
    // although the texts differ. The other classes need the whole minor type to match, ignoring
    // case.
    const bool minor_fits = cls == fmea_aud_aac_capture && starts(st->minor, "aac")
                                ? starts(minor, "aac")
                                : same_text(minor, st->minor);
    // A null sample stands for a type mismatch as well as for a failed creation, and both give the
    // one message below.
    media_sample *s =
        same_text(pt->major, st->major) && minor_fits ? media_sample_create(os->type, size) : nullptr;
    if (!s) {
        // The stream's text is copied in a scope of its own because WR_ERR takes the global guard
        // again for the channel's text.
        media__obj_text ot;
        {
            media__global_guard g(MLOG_AT);
            ot = media__ostream_str(os);
        }
        WR_ERR(1, "err", "failed when media_sample_create(ostream[%s], %ld). %s:%d\n", ot.s,
               static_cast<long>(size), MLOG_AT);
        ostream_release(os);
        return -1;
    }
    // 6. The payload.
    s->flags |= p->flags & media_sample_flag_key;
    if (cls == fmea_vid_h264_capture) {
        uint8_t *out = s->data;
        for (uint64_t i = 0; i < unit_counts; ++i) {
            be_put32(out, static_cast<uint32_t>(units[i].len));
            std::memcpy(out + 4, units[i].data, units[i].len);
            out += 4 + units[i].len;
        }
        // For H.264 the units decide and not the app's flag: a pack marked as key without a type 5
        // unit goes out unmarked, and the reverse is corrected too.
        s->flags = (s->flags & ~static_cast<uint64_t>(media_sample_flag_key)) |
                   (key ? static_cast<uint64_t>(media_sample_flag_key) : 0u);
    } else if (cls == fmea_aud_aac_capture && !adts) {
        const auto *f = static_cast<const audio_aac_fmt *>(data);
        aac_config_info info{};
        // One channel is assumed when the stored configuration cannot be decoded or reports a
        // count of zero.
        int64_t channels = 1;
        if (mfmt_audio_aac_config_decode(f->config, f->config_len, &info) == 0 && info.channels)
            channels = info.channels;
        // Gets the length of the bare frame; the length written in the header counts its own 7
        // bytes too, so 9 bytes of data give 16.
        if (mfmt_audio_aac_adts_header_encode(s->data, 1, 0, 1, static_cast<int64_t>(f->sample_rate),
                                              channels, p->data_len)) {
            WR_ERR(1, "err", "failed when mfmt_audio_aac_adts_header_encode(). %s:%d\n", MLOG_AT);
            // From here on a failing path has two things to give back, the sample and the hold on
            // the stream.
            media_sample_destroy(s);
            ostream_release(os);
            return -1;
        }
        std::memcpy(s->data + 7, bytes, p->data_len);
    } else if (a->fill) {
        // write_sample lets a fill function through only for the raw video class, so the branches
        // above never bypass one. It must write data_len bytes into the sample; the pack's own
        // data is not read on this path.
        if (a->fill(a->fill_ref, s->data, p->data_len) != 0) {
            WR_ERR(1, "err", "failed when filling the sample. %s:%d\n", MLOG_AT);
            media_sample_destroy(s);
            ostream_release(os);
            return -1;
        }
    } else {
        std::memcpy(s->data, bytes, p->data_len);
    }
    s->sample_id = p->sample_id;
    s->time_stamp = static_cast<int64_t>(p->time_stamp);
    // 7. Out.
    if (const int64_t r = media_sample_write(os, s, ev); r < 0)
        WR_ERR(1, "err", "failed when media_sample_write(%ld). %s:%d\n", static_cast<long>(r), MLOG_AT);
    media_sample_destroy(s);
    ostream_release(os);
    return 0;
}

#undef WR_ERR

}  // namespace

// Finds the class by pointer in the factory's table, so the result is the fmea_class_index slot.
// -1 for a null channel, one without a factory, or a class not in the table.
int fmea__class_index(const media_channel *c) {
    const fmea_factory_data *fd = c ? factory_data_of(c) : nullptr;
    if (!fd) return -1;
    for (int i = 0; i < fmea_class_counts; ++i)
        if (fd->classes[i] && fd->classes[i] == c->channel_class) return i;
    return -1;
}

namespace {

int64_t write_sample(media_channel *c, const mec_pack *p, mea_fill_fn fill, void *ref, const char *what) {
    int index = -1;
    {
        // The channel is checked to be live before its fields are read, and the entry comparison
        // makes sure the factory data really has this family's layout. The guard is dropped before
        // the channel call.
        media__global_guard g(MLOG_AT);
        if (c && media__channel_live(c) && c->channel_class && c->channel_class->factory &&
            c->channel_class->factory->entry == fmea_factory_entry)
            index = fmea__class_index(c);
    }
    // A fill function is accepted for raw video alone; without one all the capture classes are.
    // Play classes and an index of -1 fail here.
    const bool capture = fill ? index == fmea_vid_capture
                              : index == fmea_vid_capture || index == fmea_vid_h264_capture ||
                                    index == fmea_aud_capture || index == fmea_aud_aac_capture;
    // An empty pack is refused as well, so the routine can count on at least one byte. With a fill
    // function the data pointer must still not be null.
    if (!capture || !p || !p->type || !p->data_len || !p->data) {
        MLOG_T(1, "err: %s(channel[%p], pack[%p]) failed with invalid param. %s:%d\n", what,
               static_cast<void *>(c), static_cast<const void *>(p), MLOG_AT);
        return -1;
    }
    write_args a{index, p, fill, ref};
    return media_channel_call(c, write_routine, &a, nullptr);
}

}  // namespace

int64_t mea_write_sample(media_channel *c, const mec_pack *p) {
    return write_sample(c, p, nullptr, nullptr, "mea_write_sample");
}

int64_t mea_write_sample_filled(media_channel *c, const mec_pack *p, mea_fill_fn fill, void *ref) {
    // Checked here because write_sample takes a null fill as "copy the pack's data" and would go
    // on without complaint.
    if (!fill) {
        MLOG_T(1, "err: mea_write_sample_filled(channel[%p], pack[%p]) failed with invalid param. %s:%d\n",
               static_cast<void *>(c), static_cast<const void *>(p), MLOG_AT);
        return -1;
    }
    return write_sample(c, p, fill, ref, "mea_write_sample_filled");
}

// Acts only on events aimed at this very channel; others return 0 untouched. The size must cover
// the format record that write_routine stores for the class.
int64_t fmea__channel_data_event(media_channel *c, media_event *ev, uint64_t size) {
    if (media_object_kind_of(ev->target) != media_kind_channel || ev->target != c) return 0;
    if (media_event_is(ev->type, media_ev_create)) {
        // Whatever "channel.data" the creator gave is replaced by the family's own record.
        void *d = mec__alloc(size);
        if (!d) return -1;
        c->obj.data = d;
        std::lock_guard<std::mutex> g(g_data_mutex);
        g_data.insert(d);
    } else if (media_event_is(ev->type, media_ev_destroy)) {
        void *d = c->obj.data;
        // Cleared before the block is freed, so a later write finds null, and a repeated destroy
        // event finds nothing to free.
        c->obj.data = nullptr;
        // Only what this family allocated is freed: a creation refused before the class's
        // "create" leaves the creator's value.
        bool ours = false;
        {
            std::lock_guard<std::mutex> g(g_data_mutex);
            // Looking up and removing in one step under the lock means a block is freed at most
            // once.
            ours = g_data.erase(d) != 0;
        }
        if (ours) mec__free(d);
    }
    return 0;
}

// Three outcomes: a held chl with gone false; null with gone false when the channel has no
// reference at all; null with gone true when there is one but its chl or engine can no longer be
// used. A non-null result must be given back with fmea__chl_release.
mec_chl *fmea__chl_hold(media_channel *c, bool *gone) {
    mec__lock_guard g(MLOG_AT);
    // The control word is written under E only (the chl's handlers and its destruction).
    auto *ref = static_cast<channel_ref *>(c->obj.ctl_data);
    if (gone) *gone = ref != nullptr;
    // The order matters: the chl is validated before its engine field is read.
    if (!ref || !ref->linked || !mec__chl_valid(ref->chl) || !mec__engine_valid(ref->chl->engine))
        return nullptr;
    if (gone) *gone = false;
    mec__chl_hold(ref->chl);
    return ref->chl;
}

// Takes the engine lock itself, like fmea__chl_hold, so the caller need not hold it between the
// two.
void fmea__chl_release(mec_chl *chl) {
    mec__lock_guard g(MLOG_AT);
    mec__chl_release(chl);
}

// On failure returns -1 and leaves the factory's data pointer alone; fmea__factory_destroy frees
// what is allocated here.
int64_t fmea__factory_create(media_factory *factory) {
    void *d = mec__alloc(sizeof(fmea_factory_data));
    if (!d) {
        MLOG_T(1, "err: fmea__factory_create(factory[%p]) failed when malloc(%d) factory data. %s:%d\n",
               static_cast<void *>(factory), static_cast<int>(sizeof(fmea_factory_data)), MLOG_AT);
        return -1;
    }
    factory->obj.data = d;
    return 0;
}

void fmea__factory_destroy(media_factory *factory) {
    mec__free(factory->obj.data);
    factory->obj.data = nullptr;
}
