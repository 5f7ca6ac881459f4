// Stream-link messages as a receiver reads them: the record's reader, and the writer of a live
// output stream that turns them into samples.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fmutp/fmutp_fuzz_support.h"
#include "mcore/fuzz_support.h"

namespace {

volatile uint64_t g_sink;

struct input {
    media_ostream *os;
    const uint8_t *data;
    size_t size;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    static fmutp_fuzz::live_family fam;
    if (!fam.ok()) std::abort();
    fmutp_sample_view v{};
    const bool parsed = fmutp_sample_parse(data, size, &v) == 0;
    if (parsed) {
        uint64_t x = v.flags ^ v.time_stamp ^ v.id;
        for (uint64_t i = 0; i < v.size; ++i) x += v.payload[i];
        uint8_t head[fmutp_sample_head_size];
        fmutp_sample_head(v.flags, v.time_stamp, v.id, head);
        if (head[0] & 0xF8) std::abort();  // a sender never writes extension words
        g_sink = x + head[0];
    }
    input in{fam.video, data, size};
    const int64_t r = media_channel_call(
        fam.recv,
        [](media_channel *, void *param, media_event *ev) -> int64_t {
            auto *i = static_cast<input *>(param);
            return fmutp_stream_write_sample(i->os, nullptr, i->data, i->size, i->size & 1, ev);
        },
        &in, nullptr);
    if ((r == 0) != parsed) std::abort();
    return 0;
}
