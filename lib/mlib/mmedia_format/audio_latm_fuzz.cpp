// The StreamMuxConfig reader and the AudioMuxElement splitter over arbitrary bytes: the first byte
// gives the length of the configuration that follows (modulo 32), the rest is the elements. What
// is taken must be a configuration an ADTS stream can describe, and every payload handed out must
// lie inside the data, in order, without overlap.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mcore/fuzz_support.h"
#include "mmedia_format/audio_latm.h"

namespace {

struct walk {
    const uint8_t *begin, *end;
    const uint8_t *next;  // payloads come in order
    int64_t counts = 0;
};

int on_payload(void *ctx, const uint8_t *p, uint64_t len) {
    auto *w = static_cast<walk *>(ctx);
    if (p < w->next || p > w->end || len > uint64_t(w->end - p)) std::abort();
    w->next = p + len;
    ++w->counts;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::quiet_log();
    if (size == 0) return 0;
    const size_t n = data[0] % 32 < size - 1 ? data[0] % 32 : size - 1;
    std::vector<uint8_t> config(data + 1, data + 1 + n), rest(data + 1 + n, data + size);
    aac_latm_config cfg{};
    const int64_t r = mfmt_audio_latm_config_decode(config.data(), config.size(), &cfg);
    if (r != 0 && r != -1 && r != -2) std::abort();
    if (r != 0) return 0;
    if (cfg.asc_len == 0 || cfg.asc_len > MFMT_LATM_ASC_MAX || cfg.sub_frames == 0 || cfg.sub_frames > 64 ||
        cfg.info.channels == 0 || cfg.info.sample_rate == 0)
        std::abort();
    // The plain reader of an AudioSpecificConfig agrees where it reads the standard's layout: the
    // rates of the table (it takes an explicit rate from whole bytes).
    aac_config_info again{};
    if (cfg.info.object_type < 31 && cfg.info.freq_index < MFMT_AAC_FREQ_COUNT) {
        if (mfmt_audio_aac_config_decode(cfg.asc, cfg.asc_len, &again) != 0) std::abort();
        if (again.object_type != cfg.info.object_type || again.sample_rate != cfg.info.sample_rate ||
            again.channels != cfg.info.channels)
            std::abort();
    }
    walk w{rest.data(), rest.data() + rest.size(), rest.data()};
    const int64_t k = mfmt_audio_latm_payloads(&cfg, rest.data(), rest.size(), on_payload, &w);
    if (k >= 0 && k != w.counts) std::abort();
    if (k < -1) std::abort();
    return 0;
}
