// Media-event texts from the peer into the receiving routine of a live receiving channel.
#include <cstdint>
#include <cstdlib>

#include "mcore/fuzz_support.h"
#include "fmutp/fmutp_fuzz_support.h"

namespace {

// Carries one fuzz input through the untyped parameter of the channel call, since the captureless
// callback cannot hold it.
struct input {
    const uint8_t *data;
    size_t size;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    // Built once and reused, so channel state left by one input is present for the next.
    static fmutp_fuzz::live_family fam;
    // A failed setup aborts, as otherwise the run would pass without exercising anything.
    if (!fam.ok()) std::abort();
    input in{data, size};
    media_channel_call(
        fam.recv,
        [](media_channel *c, void *param, media_event *ev) -> int64_t {
            auto *i = static_cast<input *>(param);
            media_params *p = media_params_create(i->size, reinterpret_cast<const char *>(i->data));
            fmutp_channel_data *cd = fmutp_channel_data_of(c);
            if (p && cd) fmutp_factory_on_media_event(c, cd->ctrl_link, p, ev);
            if (p) media_params_destroy(p);
            return 0;
        },
        &in, nullptr);
    return 0;
}
