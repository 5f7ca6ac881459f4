// Sample records as they arrive on a stream link, into the writer of a live output stream.
#include <cstdint>
#include <cstdlib>

#include "mcore/fuzz_support.h"
#include "frtdp/frtdp_fuzz_support.h"

namespace {

struct input {
    media_ostream *os;
    frtdp_stream_link_data *record;
    const uint8_t *data;
    size_t size;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    static frtdp_fuzz::live_family fam;
    static frtdp_stream_link_data record{};  // time stamps unwrap across inputs
    if (!fam.ok()) std::abort();
    input in{fam.video, &record, data, size};
    media_channel_call(
        fam.recv,
        [](media_channel *, void *param, media_event *ev) -> int64_t {
            auto *i = static_cast<input *>(param);
            const int64_t r = frtdp_stream_write_sample(i->os, i->record, i->data, i->size, i->size & 1, ev);
            const int64_t ext = i->size ? int64_t(i->data[0] >> 3) * 4 : 0;
            if ((r == 0) != (int64_t(i->size) - 12 - ext > 0)) std::abort();
            return 0;
        },
        &in, nullptr);
    return 0;
}
