// The AAC-LC encoder behind the codec descriptor "maace", on vo-aacenc.
#include "maace/maace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mcore/printf_ex.h"
#include "mmedia_format/audio_aac.h"

// Turns 16-bit PCM into AAC one frame a call, by driving the vo-aacenc function table through an
// encoder record that the caller holds. Creation checks the description, writes the
// AudioSpecificConfig, then opens the library with the memory callbacks defined here; encoding
// hands over input and asks for output in the same call; destruction closes the library before the
// record goes. The record's tag gates encoding and destruction, and its count of held bytes
// carries an unfinished frame from one call to the next. The codec descriptor reaches the same
// three functions through untyped adapters.
PRINTF_EX_MODULE("lib.mlib.maace.maace")

namespace {

constexpr char kDescTag[8] = {'m', 'a', 'e', 'c', ' ', ' ', ' ', '\0'};
// The live and dead tags differ only in letter case, so they must be compared as exact bytes.
constexpr char kLiveTag[8] = {'a', 'a', 'c', 'e', ' ', ' ', ' ', ' '};
constexpr char kDeadTag[8] = {'A', 'A', 'C', 'E', ' ', ' ', ' ', ' '};
constexpr int64_t kObjectTypeLc = 2;
constexpr VO_U32 kInvalidArg = 0x80000004;
constexpr VO_U32 kInputSmall = 0x80000005;  // less than a frame so far: the library keeps it
constexpr uint64_t kFrameSamples = 1024;    // per channel, the library's fixed frame

// Null is tested first because the tag is read through the pointer; a record with any other tag,
// such as a decoder's, is refused too.
bool live(const maace_encoder *e) {
    return e && std::memcmp(e->tag, kLiveTag, sizeof kLiveTag) == 0;
}

// The casts are unchecked: a caller going through the descriptor must pass this encoder's own
// description and info types.
void *create_op(const void *desc, void *info) {
    return maace_create(static_cast<const maace_desc *>(desc), static_cast<maace_info *>(info));
}
int64_t destroy_op(void *instance) {
    return maace_destroy(static_cast<maace_encoder *>(instance));
}
int64_t transcode_op(void *instance, maac_buf *in, maac_buf *out) {
    return maace_encode(static_cast<maace_encoder *>(instance), in, out);
}

}  // namespace

// The memory operator handed to the library (the codec id is not used).
VO_U32 VO_API maace__mem_alloc(VO_S32, VO_MEM_INFO *info) {
    if (!info) return kInvalidArg;
    // malloc(0) may return null, which would look like a failure, so an empty request takes one
    // byte. When malloc fails the result is still 0 and only a null VBuffer tells.
    info->VBuffer = std::malloc(info->Size > 0 ? static_cast<size_t>(info->Size) : 1);
    return 0;
}
VO_U32 VO_API maace__mem_free(VO_S32, VO_PTR buffer) {
    std::free(buffer);
    return 0;
}
VO_U32 VO_API maace__mem_set(VO_S32, VO_PTR buffer, VO_U8 value, VO_U32 size) {
    if (buffer && size) std::memset(buffer, value, size);
    return 0;
}
VO_U32 VO_API maace__mem_copy(VO_S32, VO_PTR dst, VO_PTR src, VO_U32 size) {
    if (dst && src && size) std::memcpy(dst, src, size);
    return 0;
}
VO_U32 VO_API maace__mem_check(VO_S32, VO_PTR, VO_U32) {
    return 0;
}
// Two more slots of the library's operator record, filled so that no call finds them empty.
VO_S32 VO_API maace__mem_compare(VO_S32, VO_PTR a, VO_PTR b, VO_U32 size) {
    // A null pointer or zero size counts as equal.
    return a && b && size ? std::memcmp(a, b, size) : 0;
}
VO_U32 VO_API maace__mem_move(VO_S32, VO_PTR dst, VO_PTR src, VO_U32 size) {
    // memmove, unlike the copy callback's memcpy, allows the two ranges to overlap.
    if (dst && src && size) std::memmove(dst, src, size);
    return 0;
}

int64_t maace_init(maac_codec *codec) {
    if (!codec) {
        MLOG_T(1, "err: maace_init(codec[%p]) failed with invalid param. %s:%d\n", static_cast<void *>(codec),
               MLOG_AT);
        return -1;
    }
    std::memcpy(codec->tag, kDescTag, sizeof kDescTag);
    codec->name_len = 5;
    // A string literal, so nothing has to be freed when the descriptor is cleared.
    codec->name = "maace";
    codec->create = create_op;
    codec->destroy = destroy_op;
    codec->transcode = transcode_op;
    return 0;
}

int64_t maace_uninit(maac_codec *codec) {
    if (!codec) {
        MLOG_T(1, "err: maace_uninit(codec[%p]) failed with invalid param. %s:%d\n",
               static_cast<void *>(codec), MLOG_AT);
        return -1;
    }
    // Only the descriptor is cleared; encoders already created keep no pointer to it and go on
    // working.
    std::memset(codec->tag, 0, sizeof codec->tag);
    codec->name_len = 0;
    codec->name = nullptr;
    codec->create = nullptr;
    codec->destroy = nullptr;
    codec->transcode = nullptr;
    return 0;
}

maace_encoder *maace_create(const maace_desc *desc, maace_info *info) {
    auto line = [&](const char *what) {
        MLOG_T(1, "err: maace_create(desc[%p], info[%p]) %s. %s:%d\n", static_cast<const void *>(desc),
               static_cast<void *>(info), what, MLOG_AT);
    };
    // The upper bounds keep the later narrowing casts exact. For the bit rate, 2147483 kbps times
    // 1000 is 2147483000 and fits an int, while 2147484 would not.
    if (!desc || !desc->sample_rate || !desc->kbps || !desc->channels || !desc->frame_samples || !info ||
        desc->sample_rate > INT32_MAX || desc->kbps > INT32_MAX / 1000 || desc->channels > INT16_MAX) {
        line("failed with invalid param");
        return nullptr;
    }
    // Zeroed memory matters: the held count starts at 0, and the null handle and function table
    // let the failure path tell what was opened.
    auto *e = static_cast<maace_encoder *>(std::calloc(1, sizeof(maace_encoder)));
    if (!e) {
        line("failed when encoder alloc");
        return nullptr;
    }
    // Done before the library is opened, so a refusal here has only the record to free.
    const int64_t n = mfmt_audio_aac_config_encode(e->config, sizeof e->config, kObjectTypeLc,
                                                   static_cast<int64_t>(desc->sample_rate),
                                                   static_cast<int64_t>(desc->channels));
    if (n <= 0) {
        line("failed when mfmt_audio_aac_config_encode()");
        std::free(e);
        return nullptr;
    }
    e->config_len = static_cast<uint64_t>(n);
    std::memcpy(e->tag, kLiveTag, sizeof kLiveTag);
    e->mem.Alloc = maace__mem_alloc;
    e->mem.Free = maace__mem_free;
    e->mem.Set = maace__mem_set;
    e->mem.Copy = maace__mem_copy;
    e->mem.Check = maace__mem_check;
    e->mem.Compare = maace__mem_compare;
    e->mem.Move = maace__mem_move;
    e->user.memflag = VO_IMF_USERMEMOPERATOR;
    // The library gets a pointer into the record itself, so the record must stay in place and
    // outlive the handle.
    e->user.memData = &e->mem;
    e->params.sampleRate = static_cast<int>(desc->sample_rate);
    e->params.bitRate = static_cast<int>(desc->kbps * 1000);
    e->params.nChannels = static_cast<short>(desc->channels);
    e->params.adtsUsed = desc->adts ? 1 : 0;
    e->desc = *desc;
    if (voGetAACEncAPI(&e->api) != 0 || !e->api.Init ||
        e->api.Init(&e->handle, VO_AUDIO_CodingAAC, &e->user) != 0 || !e->handle ||
        e->api.SetParam(e->handle, VO_PID_AAC_ENCPARAM, &e->params) != 0) {
        line("failed when init codec");
        // The handle exists when Init worked but SetParam refused the parameters; if Init left it
        // null there is nothing to close.
        if (e->handle && e->api.Uninit) e->api.Uninit(e->handle);
        e->handle = nullptr;
        std::memcpy(e->tag, kDeadTag, sizeof kDeadTag);
        std::free(e);
        return nullptr;
    }
    info->config_len = e->config_len;
    // The caller gets a pointer into the encoder, valid only until maace_destroy.
    info->config = e->config;
    return e;
}

int64_t maace_destroy(maace_encoder *e) {
    if (!live(e)) {
        MLOG_T(1, "err: maace_destroy(encoder[%p]) failed with invalid param. %s:%d\n",
               static_cast<void *>(e), MLOG_AT);
        return -1;
    }
    std::memcpy(e->tag, kDeadTag, sizeof kDeadTag);
    // Must come before the free, since the library may still call the memory callbacks kept in the
    // record.
    if (e->handle) e->api.Uninit(e->handle);
    e->handle = nullptr;
    std::free(e);
    return 0;
}

int64_t maace_encode(maace_encoder *e, maac_buf *in, maac_buf *out) {
    auto line = [&](const char *what) {
        MLOG_T(1, "err: maace_encode(encoder[%p], in[%p{%ld}], out[%p{%ld}]) %s. %s:%d\n",
               static_cast<void *>(e), static_cast<void *>(in), in ? static_cast<long>(in->len) : 0L,
               static_cast<void *>(out), out ? static_cast<long>(out->len) : 0L, what, MLOG_AT);
    };
    // Lengths above UINT32_MAX would be cut by the casts to VO_U32 below.
    if (!live(e) || !e->handle || !in || !in->data || !in->len || !out || !out->data || !out->len ||
        in->len > UINT32_MAX || out->len > UINT32_MAX) {
        line("failed with invalid param");
        return -1;
    }
    // The library encodes one frame a call and would keep a pointer to the rest of the input, which
    // is the caller's memory: more than the frame needs is refused.
    // (The library counts whole 16-bit values: it passes over an odd last byte.)
    const uint64_t frame = kFrameSamples * e->desc.channels * 2;
    const uint64_t whole = in->len / 2 * 2;
    // The held count never exceeds a frame, so the subtraction cannot wrap. Stereo has a frame of
    // 1024 * 2 * 2 = 4096 bytes: with 1000 held, 3096 more are accepted, and so are 3097, whose
    // odd byte is not counted, but 3098 are refused.
    if (whole > frame - e->held) {
        char what[96];
        std::snprintf(what, sizeof what, "failed with input beyond the frame (%lu bytes wanted)",
                      static_cast<unsigned long>(frame - e->held));
        line(what);
        return -1;
    }
    VO_CODECBUFFER input{static_cast<VO_PBYTE>(in->data), static_cast<VO_U32>(in->len), 0};
    e->api.SetInputData(e->handle, &input);
    VO_CODECBUFFER output{static_cast<VO_PBYTE>(out->data), static_cast<VO_U32>(out->len), 0};
    VO_AUDIO_OUTPUTINFO output_info{};
    const VO_U32 r = e->api.GetOutputData(e->handle, &output, &output_info);
    if (r == kInputSmall) e->held += whole;  // kept towards the next frame
    // An input that only part-fills the frame also ends here with -2, though its bytes count as
    // held; out->len keeps the caller's capacity.
    if (r != 0 || !output.Length) {
        line("encode failed");
        return -2;
    }
    e->held = 0;
    // On success the length changes meaning, from the room offered to the bytes written.
    out->len = output.Length;
    return 0;
}
